// Stopping the SDK's blocking calls while they wait. Internal.
//
// Whoever runs blocking calls in a thread may install a check there for as long as it likes: the
// Python module installs one for each blocking call, which asks the interpreter for a pending
// signal, so that Ctrl-C ends a call that waits for a controller.
//
//   detail::InterruptScope watch(&pendingSignal, nullptr);  // this thread, until `watch` goes
//   arm->enable();                                          // may throw detail::Interrupted
//
// Every wait of the SDK that can last (a remote call's result, a lease renewal in flight, the
// passes of waitUntilReady and waitForDevice, a probe's answer) asks the installed check at least
// every kInterruptSlice. When the check says stop, the wait gives its operation up as one that
// ran out of time does (a remote call is abandoned, a connection being made is closed by the
// constructor's own cleanup), and Interrupted is thrown in place of the call's outcome. With no
// check installed, every wait runs in one piece, as if this file did not exist.
#pragma once

#include <algorithm>
#include <chrono>

namespace veltor::detail {

// Asked with its user pointer in the waiting thread; true: stop the call.
using InterruptCheck = bool (*)(void* user);

// Thrown by a wait that the installed check stopped. Deliberately not a std::exception: the
// handlers that turn a std::exception into a failure value (Arm::create's message and empty
// result, Arm::connect's error codes, setCustomName's false) must let it through, so that the
// caller sees the interruption itself and no failure that did not happen.
struct Interrupted {};

// The longest a wait runs between two looks at the installed check.
inline constexpr std::chrono::milliseconds kInterruptSlice{50};

// Installs a check in this thread for its lifetime and puts back the one it replaced. A null
// check suspends the installed one: a destructor, which must not throw, waits undisturbed.
class InterruptScope {
 public:
  InterruptScope(InterruptCheck check, void* user) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptCheck previousCheck_;
  void* previousUser_;
};

// Whether a check is installed in this thread.
bool s_interruptWatched() noexcept;

// Asks the installed check; false when none is installed.
bool s_interruptRequested();

// Throws Interrupted when the installed check says stop.
void s_throwIfInterrupted();

// Waits up to `wait` through `wait_for(span)`, one bounded wait that returns true when there is
// nothing left to wait for. Without a check that is one call for the whole of `wait`. With one,
// each span is at most kInterruptSlice, and after a span that ended with time left and nothing
// finished the check is asked; when it says stop, `give_up()` runs and Interrupted is thrown.
template <class WaitFor, class GiveUp>
void s_interruptibleWait(std::chrono::milliseconds wait, WaitFor&& wait_for, GiveUp&& give_up) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  if (!s_interruptWatched() || wait.count() < 0) {
    wait_for(wait);
    return;
  }
  // Waits longer than a year are a year: the deadline stays inside the clock's range.
  const Clock::time_point deadline =
      Clock::now() + std::min<milliseconds>(wait, std::chrono::hours(24 * 366));
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    const milliseconds span = std::clamp<milliseconds>(left, milliseconds(0), kInterruptSlice);
    if (wait_for(span) || left <= span) return;
    if (s_interruptRequested()) {
      give_up();
      throw Interrupted{};
    }
  }
}

}  // namespace veltor::detail
