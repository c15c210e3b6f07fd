// The streaming half of the connection core: host control and motor control modes, the blocking
// control loops, the command senders, stopping, and ArmControl's view of the receive timing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include "sdk/arm_impl.h"
#include "sdk/arm_operations.h"

namespace veltor {

namespace {

using detail::OkpEndpointStatus;
using detail::OkpMotorControlMode;
using Status = OkpEndpointStatus;
using namespace std::chrono_literals;

// kModeTimeoutMs is handed to the endpoint with each mode request, while kModeWait is how long
// this side waits for the call to settle, 250 ms longer.
constexpr uint32_t kModeTimeoutMs = 500;
constexpr auto kModeWait = 750ms;

// A controller that stops streaming states while the lease is still being renewed looks alive
// but is not: a loop that waited for ever would hold the caller with the arm under a command it
// can no longer correct. Allow a generous multiple of the firmware period, never less than
// half a second.
constexpr auto kMinimumSilence = 500ms;
// Multiplied by the firmware period in silenceLimit; kMinimumSilence is the floor under the
// product.
constexpr uint64_t kSilencePeriods = 50;

// Two loops on one connection would share the flags and the wake-ups and end each other.
constexpr const char* kLoopRunning = "a control loop is already running on this connection";

// A loop's hold on the connection's one loop, given back however the loop leaves.
class LoopClaim {
public:
  // The exchange tests and sets the flag in one atomic step, so of two loops starting together
  // only one reads false. The other throws from its constructor, so its destructor never runs and
  // it cannot clear the winner's claim.
  explicit LoopClaim(std::atomic<bool>& claimed) : claimed_(claimed) {
    if (claimed_.exchange(true)) throw InvalidOperationException(kLoopRunning);
  }
  // Runs on every exit from s_runLoop, including the exceptions for silence, a failed mode
  // request, a failed send or an empty control function.
  ~LoopClaim() { claimed_.store(false); }
  // Copying is deleted so that exactly one object clears a given claim.
  LoopClaim(const LoopClaim&) = delete;
  LoopClaim& operator=(const LoopClaim&) = delete;

private:
  std::atomic<bool>& claimed_;
};

}  // namespace

// ---------------------------------------------------------------- modes

void ArmImpl::s_requireCommand(OkpEndpointStatus status, const char* label) {
  // Any status other than Ok becomes a CommandException whose text comes from s_failureText with
  // the label and the status.
  if (status != Status::Ok) throw CommandException(detail::s_failureText(label, status));
}

// Puts the arm in host (Pc) control before each loop sets its motor mode; the request is settled
// through s_requireOperation with kModeWait.
void ArmImpl::s_requestPcMode() {
  s_requireOperation(endpoint_.setArmMode(detail::OkpArmMode::Pc, kModeTimeoutMs), kModeWait,
                     "SetArmMode(Pc)");
}

// The mutex is held across the remote request, so concurrent mode changes on one connection run
// one after the other.
void ArmImpl::s_ensure(OkpMotorControlMode mode, bool gripper) {
  std::lock_guard<std::mutex> lock(modeMutex_);
  OkpMotorControlMode& cached = gripper ? gripperMode_ : armMode_;
  bool& valid = gripper ? gripperModeValid_ : armModeValid_;
  // The arm and the gripper keep separate caches, so a gripper change never forces the arm mode to
  // be sent again. A request that throws leaves the cache as it was, so the next call retries it.
  if (valid && cached == mode) return;
  if (gripper) {
    s_requireOperation(endpoint_.setGripperControlMode(mode, kModeTimeoutMs), kModeWait,
                       "SetGripperControlMode");
  } else {
    s_requireOperation(endpoint_.setArmControlMode(mode, kModeTimeoutMs), kModeWait,
                       "SetArmControlMode");
  }
  cached = mode;
  valid = true;
}

void ArmImpl::s_ensureMode(OkpMotorControlMode mode) { s_ensure(mode, false); }
void ArmImpl::s_ensureGripperMode(OkpMotorControlMode mode) { s_ensure(mode, true); }

// ---------------------------------------------------------------- stopping

void ArmImpl::stop() {
  // Both flags are set before wake_ is released, so a loop woken here fails its check right after
  // the wake-up and leaves without calling the control function again.
  stopRequested_.store(true);
  running_.store(false);
  wake_.release();
}

std::chrono::milliseconds ArmImpl::silenceLimit() const {
  // Example: a 2000 µs period gives 50 × 2000 / 1000 = 100 ms, below the floor, so the limit is
  // 500 ms; a 20000 µs period gives 1000 ms.
  const uint64_t periods_ms = kSilencePeriods * firmwarePeriodUs() / 1000u;
  return std::max<std::chrono::milliseconds>(kMinimumSilence,
                                             std::chrono::milliseconds(periods_ms));
}

// Another reader of the same connection may take every state before the loop does; the loop then
// finds nothing new, but the controller has not fallen silent.
std::chrono::steady_clock::time_point ArmImpl::s_silenceDeadline(
    std::chrono::steady_clock::time_point started) const {
  // latestArrival_ holds a steady_clock tick count, rebuilt here as a time point.
  const std::chrono::steady_clock::time_point arrived{
      std::chrono::steady_clock::duration(latestArrival_.load(std::memory_order_relaxed))};
  // The later of the loop's start and the last arrival counts. Example: start at t, last state at
  // t+300 ms and a 500 ms limit give a deadline of t+800 ms. Before any arrival after the start,
  // the deadline is the start plus the limit.
  return std::max(started, arrived) + silenceLimit();
}

// ---------------------------------------------------------------- the loop

template <class Command, class ModeCall, class Send>
void ArmImpl::s_runLoop(ControlFunction<Command>& fn, ModeCall mode_call, Send send) {
  using Clock = std::chrono::steady_clock;
  const LoopClaim claim(loopClaimed_);  // refused, with nothing sent, while another loop runs
  // running_ is set and stopRequested_ cleared here, so a stop() issued before this loop does not
  // end it.
  running_.store(true);
  stopRequested_.store(false);
  s_requestPcMode();
  mode_call();
  // Silence is counted from after both mode requests, so their settling time is not taken as
  // silence.
  const Clock::time_point started = Clock::now();
  while (running_.load() && !stopRequested_.load()) {
    // The deadline is recomputed on every pass, so each arrival pushes it later; false means it
    // passed with no wake-up.
    if (!wake_.acquireUntil(s_silenceDeadline(started))) {
      if (!running_.load() || stopRequested_.load()) break;
      // A state that arrived just before the timeout moved the deadline on, so the wait simply
      // resumes.
      if (Clock::now() < s_silenceDeadline(started)) continue;  // a state arrived meanwhile
      const auto limit = silenceLimit();
      // Cleared here because throwing skips the store at the end of the loop.
      running_.store(false);
      throw NetworkException("control loop ended: no arm state received for " +
                                 std::to_string(limit.count()) + " ms",
                             std::make_error_code(std::errc::timed_out));
    }
    // Cleared on every wake-up that is not a timeout, including one that then finds no new state.
    statusPending_.store(false);
    if (!running_.load() || stopRequested_.load()) break;
    ArmState state{};
    // With no new state (another reader took it), the loop waits again without calling fn or
    // sending anything.
    if (!s_takeLatestState(state)) continue;
    // An empty control function is only caught once the first state arrives, after both mode
    // requests have gone out.
    if (!fn) throw std::bad_function_call();
    // fn receives control_, through which it can call finishMotion or stopControl during the loop.
    const Command command = fn(state, control_);
    send(command);
    // A command with motion_finished set is still sent before the loop leaves.
    if (command.motion_finished) break;
  }
  running_.store(false);
}

#define VELTOR_ARM_LOOP(Command, Mode)                                            \
  void ArmImpl::s_controlLoop(ControlFunction<Command> fn) {                      \
    s_runLoop(                                                                    \
        fn, [this] { s_ensureMode(OkpMotorControlMode::Mode); },                  \
        [this](const Command& c) { s_sendCommand(c); });                          \
  }
// Both Cartesian command types run in Mit mode, like JointMIT.
VELTOR_ARM_LOOP(JointMIT, Mit)
VELTOR_ARM_LOOP(JointPosVel, PositionVelocity)
VELTOR_ARM_LOOP(JointVel, Velocity)
VELTOR_ARM_LOOP(JointPVT, Pvt)
VELTOR_ARM_LOOP(CartesianPose, Mit)
VELTOR_ARM_LOOP(CartesianVelocities, Mit)
#undef VELTOR_ARM_LOOP

#define VELTOR_GRIPPER_LOOP(Command, Mode)                                        \
  void ArmImpl::s_gripperLoop(ControlFunction<Command> fn) {                      \
    s_runLoop(                                                                    \
        fn, [this] { s_ensureGripperMode(OkpMotorControlMode::Mode); },           \
        [this](const Command& c) { s_sendGripperCommand(c); });                   \
  }
VELTOR_GRIPPER_LOOP(JointMIT, Mit)
VELTOR_GRIPPER_LOOP(JointPosVel, PositionVelocity)
VELTOR_GRIPPER_LOOP(JointVel, Velocity)
VELTOR_GRIPPER_LOOP(JointPVT, Pvt)
#undef VELTOR_GRIPPER_LOOP

// ---------------------------------------------------------------- senders

void ArmImpl::s_sendCommand(const JointMIT& c) {
  // MIT and Cartesian senders also pass the firmware period, while the others pass only the
  // timestamp. Any failing status throws CommandException, which ends s_runLoop with the claim
  // released.
  s_requireCommand(endpoint_.sendJointMit(c, firmwarePeriodUs(), detail::s_nowUs()),
                   "JointMitCommand");
}
void ArmImpl::s_sendCommand(const JointPosVel& c) {
  s_requireCommand(endpoint_.sendJointPositionVelocity(c, detail::s_nowUs()),
                   "JointPositionVelocityCommand");
}
void ArmImpl::s_sendCommand(const JointVel& c) {
  s_requireCommand(endpoint_.sendJointVelocity(c, detail::s_nowUs()), "JointVelocityCommand");
}
void ArmImpl::s_sendCommand(const JointPVT& c) {
  s_requireCommand(endpoint_.sendJointPvt(c, detail::s_nowUs()), "JointPvtCommand");
}
void ArmImpl::s_sendCommand(const CartesianPose& c) {
  s_requireCommand(endpoint_.sendCartesianPose(c, firmwarePeriodUs(), detail::s_nowUs()),
                   "CartesianPoseCommand");
}
void ArmImpl::s_sendCommand(const CartesianVelocities& c) {
  s_requireCommand(endpoint_.sendCartesianVelocity(c, firmwarePeriodUs(), detail::s_nowUs()),
                   "CartesianVelocityCommand");
}
void ArmImpl::s_sendGripperCommand(const JointMIT& c) {
  s_requireCommand(endpoint_.sendGripperMit(c, firmwarePeriodUs(), detail::s_nowUs()),
                   "GripperMitCommand");
}
void ArmImpl::s_sendGripperCommand(const JointPosVel& c) {
  s_requireCommand(endpoint_.sendGripperPositionVelocity(c, detail::s_nowUs()),
                   "GripperPositionVelocityCommand");
}
void ArmImpl::s_sendGripperCommand(const JointVel& c) {
  s_requireCommand(endpoint_.sendGripperVelocity(c, detail::s_nowUs()), "GripperVelocityCommand");
}
void ArmImpl::s_sendGripperCommand(const JointPVT& c) {
  s_requireCommand(endpoint_.sendGripperPvt(c, detail::s_nowUs()), "GripperPvtCommand");
}

// ---------------------------------------------------------------- ArmControl

Duration ArmControl::firmwarePeriod() const {
  // Without an impl this reports 2000 µs, while the other getters report zero.
  if (impl_ == nullptr) return Duration::fromMicroseconds(2000);
  return Duration::fromMicroseconds(impl_->firmwarePeriodUs());
}

Duration ArmControl::stateAge() const {
  if (impl_ == nullptr) return {};
  std::lock_guard<std::mutex> lock(impl_->latencyMutex_);
  const uint64_t last = impl_->estimator_.lastReceiveUs();
  // A last receive time of zero means no state has arrived, so the age is the empty Duration.
  if (last == 0) return {};
  const uint64_t now = detail::s_nowUs();
  // A receive time later than now gives an age of zero rather than a wrapped value.
  return Duration::fromMicroseconds(now > last ? now - last : 0);
}

Duration ArmControl::estimatedLatency() const {
  if (impl_ == nullptr) return {};
  std::lock_guard<std::mutex> lock(impl_->latencyMutex_);
  return Duration::fromMicroseconds(impl_->estimator_.latencyUs());
}

double ArmControl::receiveJitterUs() const {
  if (impl_ == nullptr) return 0.0;
  std::lock_guard<std::mutex> lock(impl_->latencyMutex_);
  return impl_->estimator_.jitterUs();
}

double ArmControl::receiveHz() const {
  if (impl_ == nullptr) return 0.0;
  std::lock_guard<std::mutex> lock(impl_->latencyMutex_);
  return impl_->estimator_.receiveHz().hz;
}

void ArmControl::finishMotion() {
  // Only stopRequested_ is set and wake_ is not released. Called from the control function, the
  // current command is still sent and the loop ends at its while check; otherwise it ends at the
  // next wake-up or timeout.
  if (impl_ != nullptr) impl_->stopRequested_.store(true);
}

void ArmControl::stopControl() {
  // stop() also clears running_ and releases wake_, so a waiting loop leaves at once.
  if (impl_ != nullptr) impl_->stop();
}

}  // namespace veltor
