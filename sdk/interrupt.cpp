#include "sdk/interrupt.h"

namespace veltor::detail {
namespace {

// The check of this thread's blocking call; none unless one is installed.
thread_local InterruptCheck t_check = nullptr;
thread_local void* t_user = nullptr;

}  // namespace

InterruptScope::InterruptScope(InterruptCheck check, void* user) noexcept
    : previousCheck_(t_check), previousUser_(t_user) {
  t_check = check;
  t_user = user;
}

InterruptScope::~InterruptScope() {
  t_check = previousCheck_;
  t_user = previousUser_;
}

bool s_interruptWatched() noexcept { return t_check != nullptr; }

bool s_interruptRequested() { return t_check != nullptr && t_check(t_user); }

void s_throwIfInterrupted() {
  if (s_interruptRequested()) throw Interrupted{};
}

}  // namespace veltor::detail
