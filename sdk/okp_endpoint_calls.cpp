// Remote calls through the endpoint's eight operation slots: submission and the result
// operations on the callers' threads; start, progress and completion on the executor thread.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "link/qn_rpc.h"
#include "protocol/okp_arm_rpc_stubs.h"
#include "sdk/okp_endpoint.h"
#include "sdk/okp_endpoint_internal.h"

namespace veltor::detail {

namespace {

using Status = OkpEndpointStatus;
using State = OkpOperationState;

// The ordinary calls' slots are indices 0 to 6; s_allocateSlot hands one of these to any call, and
// only a renewal may use the separate kRenewalSlot.
constexpr size_t kOrdinarySlots = 7;

// How a call whose answer has not come is asked again (s_resendWaiting).
constexpr uint32_t kResendsPerTimeout = 5;
constexpr uint32_t kMinResendGapMs = 100;  // the controller resends a lost answer within 40 ms
// Upper bound on the resends of one call; s_resend also sets a call's count to this to stop
// further resends once its request no longer goes out.
constexpr uint8_t kMaxResends = 4;

// The gap is a fifth of the call's timeout but never below kMinResendGapMs. For a 10000 ms timeout
// it is max(2000, 100) = 2000 ms; for 300 ms it is max(60, 100) = 100 ms.
uint32_t s_resendGap(uint32_t timeout_ms) {
  return std::max(timeout_ms / kResendsPerTimeout, kMinResendGapMs);
}

// A stub's frame the link could not take just then (its single transmit slot busy, an overflow,
// no room): nothing went out, and trying again later may work.
bool s_linkTaken(const okp_arm_runtime_result& r) {
  // Only a core error carrying one of these three link codes counts as a passing refusal; every
  // other result, including other core errors and RPC errors, is treated by the callers as final.
  return r.kind == OKP_ARM_RUNTIME_CORE_ERROR &&
         (r.link_status == QN_ERR_NO_ROOM || r.link_status == QN_ERR_BUSY ||
          r.link_status == QN_ERR_DEST_SMALL);
}

// Relaxed ordering is enough because the counters are plain tallies; no other data is published
// through them.
inline void bump(std::atomic<uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

// Copies a received string of at most 31 bytes and terminates it.
bool copyBoundedString(const okp_arm_str_view& view, char (&buffer)[32], uint8_t& length) {
  // A length of 31 leaves index 31 for the terminator. A non-empty view without data is rejected
  // rather than copied; an empty view yields an empty string of length 0.
  if (view.len > 31 || (view.len != 0 && view.data == nullptr)) return false;
  if (view.len != 0) std::memcpy(buffer, view.data, view.len);
  buffer[view.len] = '\0';
  length = static_cast<uint8_t>(view.len);
  return true;
}

// Fills a cleared view and marks all eight fields present, so the controller always receives the
// whole record; the loops follow the DeviceSettings arrays, six gravity scales and joint limits
// and seven torque fold entries.
void encodeSettings(const DeviceSettings& s, device_settings_view& v) {
  device_settings_clear(&v);
  v.has_firmware_period_us = v.has_gravity_scale = 1;
  v.has_torque_fold_continuous_torque = v.has_torque_fold_peak_torque = 1;
  v.has_torque_fold_thermal_capacity = v.has_torque_fold_torque_ramp_rate = 1;
  v.has_joint_limit_min = v.has_joint_limit_max = 1;
  v.firmware_period_us = s.firmware_period_us;
  for (size_t i = 0; i < 6; ++i) v.gravity_scale[i] = s.gravity_scale[i];
  for (size_t i = 0; i < 7; ++i) {
    v.torque_fold_continuous_torque[i] = s.torque_fold[i].continuous_torque;
    v.torque_fold_peak_torque[i] = s.torque_fold[i].peak_torque;
    v.torque_fold_thermal_capacity[i] = s.torque_fold[i].thermal_capacity;
    v.torque_fold_torque_ramp_rate[i] = s.torque_fold[i].torque_ramp_rate;
  }
  for (size_t i = 0; i < 6; ++i) {
    v.joint_limit_min[i] = s.joint_limits[i].min;
    v.joint_limit_max[i] = s.joint_limits[i].max;
  }
}

// All eight fields present and the assembled record valid; only then is `out` written.
bool decodeDeviceSettings(const device_settings_view& v, DeviceSettings& out) {
  // Any absent field rejects the whole record, so a partial answer never half-overwrites a
  // caller's settings.
  if (!v.has_firmware_period_us || !v.has_gravity_scale || !v.has_torque_fold_continuous_torque ||
      !v.has_torque_fold_peak_torque || !v.has_torque_fold_thermal_capacity ||
      !v.has_torque_fold_torque_ramp_rate || !v.has_joint_limit_min || !v.has_joint_limit_max) {
    return false;
  }
  // Assembled in a local first, so `out` stays untouched when the validation below fails.
  DeviceSettings s;
  s.firmware_period_us = v.firmware_period_us;
  for (size_t i = 0; i < 6; ++i) s.gravity_scale[i] = v.gravity_scale[i];
  for (size_t i = 0; i < 7; ++i) {
    s.torque_fold[i].continuous_torque = v.torque_fold_continuous_torque[i];
    s.torque_fold[i].peak_torque = v.torque_fold_peak_torque[i];
    s.torque_fold[i].thermal_capacity = v.torque_fold_thermal_capacity[i];
    s.torque_fold[i].torque_ramp_rate = v.torque_fold_torque_ramp_rate[i];
  }
  for (size_t i = 0; i < 6; ++i) {
    s.joint_limits[i].min = v.joint_limit_min[i];
    s.joint_limits[i].max = v.joint_limit_max[i];
  }
  if (!isValidDeviceSettings(s)) return false;
  out = s;
  return true;
}

// Writes `out` only when all three parts are present; a partial version leaves it unchanged and
// returns false.
bool decodeVersion(const semantic_version_view& v, Version& out) {
  if (!v.has_major || !v.has_minor || !v.has_patch) return false;
  out.major = v.major;
  out.minor = v.minor;
  out.patch = v.patch;
  return true;
}

template <class View>
using StartFn = okp_arm_runtime_result (*)(qn_ctx*, okp_arm_runtime*, const View*, int32_t,
                                           uint32_t);
template <class View>
using DecodeFn = okp_arm_runtime_result (*)(const qn_rpc_client_result*, View*);

}  // namespace

// Rejects a firmware period outside 100 to 1000000 microseconds, any non-finite value, negative
// torque-fold values, a continuous torque above the peak, and any joint whose min is not strictly
// below its max; min 0.5 with max 0.5 fails.
bool isValidDeviceSettings(const DeviceSettings& s) {
  if (s.firmware_period_us < 100 || s.firmware_period_us > 1000000) return false;
  if (!s_allFinite(s.gravity_scale)) return false;
  for (const TorqueFoldParameters& t : s.torque_fold) {
    if (!std::isfinite(t.continuous_torque) || !std::isfinite(t.peak_torque) ||
        !std::isfinite(t.thermal_capacity) || !std::isfinite(t.torque_ramp_rate)) {
      return false;
    }
    // Written as negated comparisons so that a NaN also fails, since every comparison with NaN is
    // false.
    if (!(t.continuous_torque >= 0.0f) || !(t.continuous_torque <= t.peak_torque) ||
        !(t.thermal_capacity >= 0.0f) || !(t.torque_ramp_rate >= 0.0f)) {
      return false;
    }
  }
  for (const JointLimits& l : s.joint_limits) {
    if (!std::isfinite(l.min) || !std::isfinite(l.max) || !(l.min < l.max)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- small helpers

bool OkpQuillnetEndpoint::s_terminal(OkpOperationState state) {
  // Every state ordered from Succeeded to Rejected counts as final; waitOperation, takeOperation,
  // abandonOperation and s_finalize all rely on this to decide whether a call has ended.
  return state >= State::Succeeded && state <= State::Rejected;
}

// Maps the RPC client's operation states onto the endpoint's; any value not listed becomes None,
// which is not final.
OkpOperationState OkpQuillnetEndpoint::s_operationState(uint32_t rpc_state) {
  switch (rpc_state) {
    case QN_RPC_OP_BEGUN: return State::Queued;
    case QN_RPC_OP_BOUND: return State::Sending;
    case QN_RPC_OP_SENT: return State::Delivered;
    case QN_RPC_OP_OK: return State::Succeeded;
    case QN_RPC_OP_FAILED: return State::Failed;
    case QN_RPC_OP_TIMED_OUT: return State::TimedOut;
    case QN_RPC_OP_CANCELLED: return State::Cancelled;
    case QN_RPC_OP_ERROR: return State::Rejected;
    default: return State::None;
  }
}

// A snapshot of a slot's public fields only; decoded payloads stay in the slot until a typed take
// copies them out.
OkpOperationResult OkpQuillnetEndpoint::s_result(const OperationSlot& slot) {
  OkpOperationResult r;
  r.id = slot.id;
  r.runtime_operation_id = slot.runtime_operation_id;
  r.state = slot.state;
  r.status = slot.status;
  r.domain = slot.domain;
  r.link = slot.link;
  return r;
}

// Zero is refused, so every accepted call has at least 1 ms; the upper bound is kMaxTimeoutMs.
bool OkpQuillnetEndpoint::s_validTimeout(uint32_t timeout_ms) {
  return timeout_ms >= 1 && timeout_ms <= kMaxTimeoutMs;
}

// A renewal prefers the reserved slot and otherwise competes for the ordinary ones; an ordinary
// call never takes the renewal slot. Returns kNoSlot when every slot the call may use is taken.
size_t OkpQuillnetEndpoint::s_allocateSlot(bool renewal) const {
  if (renewal && !slots_[kRenewalSlot].in_use) return kRenewalSlot;
  for (size_t i = 0; i < kOrdinarySlots; ++i) {
    if (!slots_[i].in_use) return i;
  }
  return kNoSlot;
}

// Abandoned slots are skipped, so once abandonOperation returns Busy every later lookup of that id
// reports UnknownOperation while the executor still runs the call to its end.
size_t OkpQuillnetEndpoint::s_findSlot(uint64_t id) const {
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (slots_[i].in_use && !slots_[i].abandoned && slots_[i].id == id) return i;
  }
  return kNoSlot;
}

// The lease is the connection's life: a queued acquire (the automatic renewal, a caller's
// re-acquire, homing's extension or restore) starts before every ordinary call waiting beside
// it. Otherwise calls start in the order they were submitted, whatever slots they sit in.
size_t OkpQuillnetEndpoint::s_findQueuedSlot() const {
  // Example: queued slots holding ids 12 (ordinary) and 15 (acquire) start 15 first; with ids 7
  // and 3, both ordinary, 3 starts first whatever slots they sit in.
  size_t best = kNoSlot;
  bool bestLease = false;
  for (size_t i = 0; i < kSlotCount; ++i) {
    const OperationSlot& s = slots_[i];
    if (!s.in_use || s.state != State::Queued) continue;
    const bool lease = s.kind == RpcKind::AcquireControlLease;
    // A lease beats a non-lease; between two of the same class the lower id wins.
    if (best == kNoSlot || (lease && !bestLease) ||
        (lease == bestLease && s.id < slots_[best].id)) {
      best = i;
      bestLease = lease;
    }
  }
  return best;
}

// Resetting to a default slot clears in_use, abandoned and any decoded payload in one step.
void OkpQuillnetEndpoint::s_freeSlot(size_t index) { slots_[index] = OperationSlot{}; }

void OkpQuillnetEndpoint::s_releaseRuntimeOperation(uint32_t runtime_operation_id) {
  // Id 0 means the runtime never held the call, so there is nothing to release.
  if (runtime_operation_id != 0) qn_rpc_client_release(runtime_.rpc_client, runtime_operation_id);
}

// ---------------------------------------------------------------- submission

OkpSubmitResult OkpQuillnetEndpoint::s_submitLocked(RpcKind kind, uint32_t timeout_ms,
                                                    const OperationRequest& request,
                                                    bool renewal) {
  // Runs with mutex_ held. Before the endpoint has started nothing is queued and the returned id
  // is 0.
  if (!started_) return {Status::NotReady, 0};
  const size_t index = s_allocateSlot(renewal);
  if (index == kNoSlot) return {Status::NoCapacity, 0};
  const uint64_t id = nextId_;
  // Ids wrap from UINT64_MAX to 1, skipping 0, which the refused submissions return as their id.
  nextId_ = nextId_ == UINT64_MAX ? 1 : nextId_ + 1;
  OperationSlot& slot = slots_[index];
  // Reset first so nothing of the slot's previous call leaks into the new one.
  slot = OperationSlot{};
  slot.id = id;
  slot.timeout_ms = timeout_ms;
  slot.request = request;
  slot.kind = kind;
  slot.state = State::Queued;
  slot.status = Status::Ok;
  slot.renewal = renewal;
  slot.in_use = true;
  if (kind == RpcKind::AcquireControlLease || kind == RpcKind::ReleaseControlLease) {
    // Lease acquires and releases go through s_leaseQueued on each entry into the queue;
    // s_startNext calls it again when a busy link puts one back.
    s_leaseQueued(slot);
  }
  return {Status::Ok, id};
}

OkpSubmitResult OkpQuillnetEndpoint::s_submit(RpcKind kind, uint32_t timeout_ms,
                                              const OperationRequest& request, bool renewal) {
  OkpSubmitResult r;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    r = s_submitLocked(kind, timeout_ms, request, renewal);
  }
  // The executor is woken after the lock is dropped, and only when a call was actually queued.
  if (r.status == Status::Ok) executor_.notify();
  return r;
}

// Calls without parameters submit an empty request.
OkpSubmitResult OkpQuillnetEndpoint::getDeviceInfo(uint32_t timeout_ms) {
  if (!s_validTimeout(timeout_ms)) return {Status::InvalidArgument, 0};
  return s_submit(RpcKind::GetDeviceInfo, timeout_ms, OperationRequest{}, false);
}

OkpSubmitResult OkpQuillnetEndpoint::setDeviceInfo(std::string_view custom_name,
                                                   uint32_t timeout_ms) {
  // Names are held to 31 bytes, the same bound copyBoundedString applies to names received from
  // the controller.
  if (!s_validTimeout(timeout_ms) || custom_name.size() > 31) return {Status::InvalidArgument, 0};
  OperationRequest rq;
  // No terminator is written here; the length travels separately and is what the request view
  // uses.
  if (!custom_name.empty()) std::memcpy(rq.custom_name, custom_name.data(), custom_name.size());
  rq.custom_name_length = static_cast<uint8_t>(custom_name.size());
  return s_submit(RpcKind::SetDeviceInfo, timeout_ms, rq, false);
}

OkpSubmitResult OkpQuillnetEndpoint::getDeviceSettings(uint32_t timeout_ms) {
  if (!s_validTimeout(timeout_ms)) return {Status::InvalidArgument, 0};
  return s_submit(RpcKind::GetDeviceSettings, timeout_ms, OperationRequest{}, false);
}

OkpSubmitResult OkpQuillnetEndpoint::setDeviceSettings(const DeviceSettings& settings,
                                                       uint32_t timeout_ms) {
  // Checked with the same rules applied to received settings, so an invalid record fails at
  // submission and never reaches the controller.
  if (!s_validTimeout(timeout_ms) || !isValidDeviceSettings(settings)) {
    return {Status::InvalidArgument, 0};
  }
  OperationRequest rq;
  rq.settings = settings;
  return s_submit(RpcKind::SetDeviceSettings, timeout_ms, rq, false);
}

OkpSubmitResult OkpQuillnetEndpoint::setArmControlMode(OkpMotorControlMode mode,
                                                       uint32_t timeout_ms) {
  const auto m = static_cast<uint8_t>(mode);
  // Only modes 1 to 4 are accepted; s_sendRequest additionally sends anything outside 2..4 as 1.
  if (!s_validTimeout(timeout_ms) || m < 1 || m > 4) return {Status::InvalidArgument, 0};
  OperationRequest rq;
  rq.control_mode = m;
  return s_submit(RpcKind::SetArmControlMode, timeout_ms, rq, false);
}

OkpSubmitResult OkpQuillnetEndpoint::setGripperControlMode(OkpMotorControlMode mode,
                                                           uint32_t timeout_ms) {
  const auto m = static_cast<uint8_t>(mode);
  if (!s_validTimeout(timeout_ms) || m < 1 || m > 4) return {Status::InvalidArgument, 0};
  OperationRequest rq;
  rq.control_mode = m;
  return s_submit(RpcKind::SetGripperControlMode, timeout_ms, rq, false);
}

OkpSubmitResult OkpQuillnetEndpoint::setArmMode(OkpArmMode mode, uint32_t timeout_ms) {
  const auto m = static_cast<uint8_t>(mode);
  // Unlike the control modes, 0 is accepted here; s_sendRequest sends 1..4 as given and any other
  // value as 0.
  if (!s_validTimeout(timeout_ms) || m > 4) return {Status::InvalidArgument, 0};
  OperationRequest rq;
  rq.arm_mode = m;
  return s_submit(RpcKind::SetArmMode, timeout_ms, rq, false);
}

OkpSubmitResult OkpQuillnetEndpoint::home(uint32_t timeout_ms) {
  if (!s_validTimeout(timeout_ms)) return {Status::InvalidArgument, 0};
  return s_submit(RpcKind::Home, timeout_ms, OperationRequest{}, false);
}

// The arm's joints are 0 to 5 on the wire; the motor calls also reach the gripper's motor, 6.
OkpSubmitResult OkpQuillnetEndpoint::setZero(uint8_t joint, uint32_t timeout_ms) {
  if (!s_validTimeout(timeout_ms) || joint > 5) return {Status::InvalidArgument, 0};
  OperationRequest rq;
  rq.motor = joint;
  return s_submit(RpcKind::SetZero, timeout_ms, rq, false);
}

OkpSubmitResult OkpQuillnetEndpoint::clearError(uint8_t joint, uint32_t timeout_ms) {
  if (!s_validTimeout(timeout_ms) || joint > 5) return {Status::InvalidArgument, 0};
  OperationRequest rq;
  rq.motor = joint;
  return s_submit(RpcKind::ClearError, timeout_ms, rq, false);
}

OkpSubmitResult OkpQuillnetEndpoint::clearFaults(uint32_t timeout_ms) {
  if (!s_validTimeout(timeout_ms)) return {Status::InvalidArgument, 0};
  return s_submit(RpcKind::ClearFaults, timeout_ms, OperationRequest{}, false);
}

OkpSubmitResult OkpQuillnetEndpoint::emergencyStop(uint32_t timeout_ms) {
  if (!s_validTimeout(timeout_ms)) return {Status::InvalidArgument, 0};
  return s_submit(RpcKind::EmergencyStop, timeout_ms, OperationRequest{}, false);
}

OkpSubmitResult OkpQuillnetEndpoint::readMotorRegister(uint8_t motor, uint8_t register_id,
                                                       uint32_t timeout_ms) {
  // Motors 0 to 6 are accepted, one more than the joint calls above; the register id goes through
  // unchecked.
  if (!s_validTimeout(timeout_ms) || motor > 6) return {Status::InvalidArgument, 0};
  OperationRequest rq;
  rq.motor = motor;
  rq.register_id = register_id;
  return s_submit(RpcKind::MotorRegisterRead, timeout_ms, rq, false);
}

OkpSubmitResult OkpQuillnetEndpoint::writeMotorRegister(uint8_t motor, uint8_t register_id,
                                                        float value, uint32_t timeout_ms) {
  // A non-finite value is refused at submission, as the register read's answer is checked for
  // finiteness on decode.
  if (!s_validTimeout(timeout_ms) || motor > 6 || !std::isfinite(value)) {
    return {Status::InvalidArgument, 0};
  }
  OperationRequest rq;
  rq.motor = motor;
  rq.register_id = register_id;
  rq.value = value;
  return s_submit(RpcKind::MotorRegisterWrite, timeout_ms, rq, false);
}

OkpSubmitResult OkpQuillnetEndpoint::storeMotorParameters(uint8_t motor, uint32_t timeout_ms) {
  if (!s_validTimeout(timeout_ms) || motor > 6) return {Status::InvalidArgument, 0};
  OperationRequest rq;
  rq.motor = motor;
  return s_submit(RpcKind::MotorStoreParameters, timeout_ms, rq, false);
}

OkpSubmitResult OkpQuillnetEndpoint::setMotorZero(uint8_t motor, uint32_t timeout_ms) {
  if (!s_validTimeout(timeout_ms) || motor > 6) return {Status::InvalidArgument, 0};
  OperationRequest rq;
  rq.motor = motor;
  return s_submit(RpcKind::MotorSetZero, timeout_ms, rq, false);
}

// ---------------------------------------------------------------- results

OkpEndpointStatus OkpQuillnetEndpoint::inspectOperation(uint64_t id,
                                                        OkpOperationResult& result) const {
  // A call still on its way reports the status its slot carries, which is Ok from submission until
  // it ends; result.state tells whether it has finished.
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t i = s_findSlot(id);
  if (i == kNoSlot) return Status::UnknownOperation;
  result = s_result(slots_[i]);
  return slots_[i].status;
}

OkpEndpointStatus OkpQuillnetEndpoint::waitOperation(uint64_t id, std::chrono::milliseconds wait,
                                                     OkpOperationResult& result) const {
  // Negative waits are refused; a zero wait checks once and returns at once.
  if (wait.count() < 0) return Status::InvalidArgument;
  using Clock = std::chrono::steady_clock;
  // Waits longer than a year are a year: the deadline must stay inside the clock's range.
  const auto limit = std::min<std::chrono::milliseconds>(wait, std::chrono::hours(24 * 366));
  // Example: a 500 ms wait on an unfinished call returns Busy with the current snapshot about 500
  // ms later unless the call ends first and notify_all wakes the loop.
  const Clock::time_point deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const size_t i = s_findSlot(id);
    if (i == kNoSlot) return Status::UnknownOperation;
    // The lookup is repeated each turn, so a slot freed or abandoned meanwhile ends the wait with
    // UnknownOperation.
    if (s_terminal(slots_[i].state)) {
      result = s_result(slots_[i]);
      return slots_[i].status;
    }
    if (Clock::now() >= deadline) {
      result = s_result(slots_[i]);
      return Status::Busy;
    }
    // Woken by every changed_.notify_all and also spuriously; the loop rechecks the slot and the
    // deadline each time.
    changed_.wait_until(lock, deadline);
  }
}

OkpEndpointStatus OkpQuillnetEndpoint::takeOperation(uint64_t id, OkpOperationResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t i = s_findSlot(id);
  if (i == kNoSlot) return Status::UnknownOperation;
  result = s_result(slots_[i]);
  // The snapshot is returned even when Busy, and the slot is kept for a later take.
  if (!s_terminal(slots_[i].state)) return Status::Busy;
  const Status status = slots_[i].status;
  // After a terminal take the id is unknown to every later call.
  s_freeSlot(i);
  return status;
}

template <class Fill>
OkpEndpointStatus OkpQuillnetEndpoint::s_takeTyped(uint64_t id, RpcKind a, RpcKind b,
                                                   OkpOperationResult& result, Fill&& fill) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t i = s_findSlot(id);
  // A slot of another kind is reported as unknown and left as it is, so the matching take can
  // still claim it.
  if (i == kNoSlot || (slots_[i].kind != a && slots_[i].kind != b)) {
    return Status::UnknownOperation;
  }
  OperationSlot& slot = slots_[i];
  result = s_result(slot);
  if (!s_terminal(slot.state)) return Status::Busy;
  const Status status = slot.status;
  // The payload is copied only for an Ok result; any other end state frees the slot without
  // touching the caller's output.
  if (status == Status::Ok) fill(slot);
  s_freeSlot(i);
  return status;
}

OkpEndpointStatus OkpQuillnetEndpoint::takeDeviceInfo(uint64_t id, OkpOperationResult& result,
                                                      DeviceInfo& info) {
  return s_takeTyped(id, RpcKind::GetDeviceInfo, RpcKind::GetDeviceInfo, result,
                     [&](const OperationSlot& slot) {
                       const DecodedDeviceInfo& d = slot.device_info;
                       // s_finalize sets valid together with an Ok status; the check leaves info
                       // untouched otherwise.
                       if (!d.valid) return;
                       info.protocol_version = d.protocol_version;
                       info.fw_version = d.fw_version;
                       info.board_name.assign(d.board_name, d.board_name_length);
                       info.custom_name.assign(d.custom_name, d.custom_name_length);
                       info.serial_number.assign(d.serial_number, d.serial_number_length);
                       // Unknown firmware types arrive as 0xFF from s_finalize and are cast as
                       // they are.
                       info.fw_type = static_cast<FirmwareType>(d.fw_type);
                       info.command_capabilities = d.command_capabilities;
                     });
}

OkpEndpointStatus OkpQuillnetEndpoint::takeDeviceSettings(uint64_t id, OkpOperationResult& result,
                                                          DeviceSettings& settings) {
  // Both a read and a write of settings can be taken here, because s_finalize decodes the settings
  // the controller returns for either.
  return s_takeTyped(id, RpcKind::GetDeviceSettings, RpcKind::SetDeviceSettings, result,
                     [&](const OperationSlot& slot) {
                       if (slot.settings_valid) settings = slot.device_settings;
                     });
}

OkpEndpointStatus OkpQuillnetEndpoint::takeMotorRegister(uint64_t id, OkpOperationResult& result,
                                                         float& value) {
  return s_takeTyped(id, RpcKind::MotorRegisterRead, RpcKind::MotorRegisterRead, result,
                     [&](const OperationSlot& slot) {
                       if (slot.register_value_valid) value = slot.register_value;
                     });
}

// Gives up on a call: an ended one is taken and freed, a queued one is cancelled and freed at
// once, and one on its way is marked abandoned for the executor to free when it ends.
OkpEndpointStatus OkpQuillnetEndpoint::abandonOperation(uint64_t id, OkpOperationResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t i = s_findSlot(id);
  if (i == kNoSlot) return Status::UnknownOperation;
  OperationSlot& slot = slots_[i];
  // An ended call is taken and freed as takeOperation would, returning its final status.
  if (s_terminal(slot.state)) {
    result = s_result(slot);
    const Status status = slot.status;
    s_freeSlot(i);
    return status;
  }
  if (slot.state == State::Queued) {
    // Not yet taken by the executor (a queued call is never the active one): it is never sent.
    slot.state = State::Cancelled;
    slot.status = Status::Cancelled;
    result = s_result(slot);
    // The lease bookkeeping is told the call left the queue before the slot is cleared, while its
    // fields are still readable.
    s_leaseWithdrawn(slot);
    s_freeSlot(i);
    changed_.notify_all();
    return Status::Cancelled;
  }
  // On its way: the executor frees the slot when the call ends.
  slot.abandoned = true;
  result = s_result(slot);
  // Waiters on this id are woken so they see UnknownOperation at once.
  changed_.notify_all();
  return Status::Busy;
}

// For callers that do not need the snapshot.
OkpEndpointStatus OkpQuillnetEndpoint::abandonOperation(uint64_t id) {
  OkpOperationResult ignored;
  return abandonOperation(id, ignored);
}

void OkpQuillnetEndpoint::cancelAbandoned() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before start there is no executor to act on the flag, so the request is dropped.
    if (!started_) return;
    // Consumed by the next s_finishActive, which cancels the active call only if that call is
    // abandoned at that moment.
    cancelAbandoned_ = true;
  }
  executor_.notify();
}

// ---------------------------------------------------------------- the executor's side

// The stubs of one RPC, for the request builder below.
#define OKP_ARM_RPC_FNS(name) \
  name##_request_clear, okp_arm_##name##_client_start, okp_arm_##name##_client_resend

// Builds the request of a call from its slot and starts the call (resend_id 0) or sends the
// request of the running call resend_id again; r is the stub's result. False for a call of no
// kind, which no stub sends.
bool OkpQuillnetEndpoint::s_sendRequest(const OperationSlot& call, qn_ctx& ctx, uint32_t now,
                                        uint32_t resend_id, okp_arm_runtime_result& r) {
  const OperationRequest& rq = call.request;
  // The stub takes the timeout as a signed 32-bit value; it was checked against s_validTimeout at
  // submission.
  const auto timeout = static_cast<int32_t>(call.timeout_ms);
  // Fills a cleared request view of the call's RPC and hands it to the RPC's stub: the one that
  // starts the call, or the one that sends a running call's request again.
  auto start = [&](auto& view, auto clear, auto begin, auto again, auto&& fill) {
    clear(&view);
    fill(view);
    // resend_id 0 selects the start stub; any other value selects the resend stub for that running
    // operation id.
    r = resend_id == 0 ? begin(&ctx, &runtime_, &view, timeout, now)
                       : again(&ctx, &runtime_, &view, resend_id, now);
  };
  switch (call.kind) {
    case RpcKind::AcquireControlLease: {
      acquire_control_lease_request_view v;
      start(v, OKP_ARM_RPC_FNS(acquire_control_lease),
            [&](auto& q) {
              q.has_lease_duration_ms = 1;
              q.lease_duration_ms = rq.lease_duration_ms;
              // A zero token asks for a fresh lease; a non-zero one is sent as the token to renew.
              if (rq.lease_token != 0) {
                q.has_renew_token = 1;
                q.renew_token = rq.lease_token;
              }
            });
      break;
    }
    case RpcKind::ReleaseControlLease: {
      release_control_lease_request_view v;
      start(v, OKP_ARM_RPC_FNS(release_control_lease),
            [&](auto& q) {
              q.has_lease_token = 1;
              q.lease_token = rq.lease_token;
            });
      break;
    }
    case RpcKind::GetDeviceInfo: {
      get_device_info_request_view v;
      start(v, OKP_ARM_RPC_FNS(get_device_info), [](auto&) {});
      break;
    }
    case RpcKind::SetDeviceInfo: {
      set_device_info_request_view v;
      start(v, OKP_ARM_RPC_FNS(set_device_info),
            [&](auto& q) {
              q.has_custom_name = 1;
              // The view points into the call's own request buffer, so `call` must stay alive
              // until the stub returns; both callers pass a copy that outlives the call.
              q.custom_name.data = rq.custom_name;
              q.custom_name.len = rq.custom_name_length;
            });
      break;
    }
    case RpcKind::GetDeviceSettings: {
      get_device_settings_request_view v;
      start(v, OKP_ARM_RPC_FNS(get_device_settings),
            [](auto&) {});
      break;
    }
    case RpcKind::SetDeviceSettings: {
      set_device_settings_request_view v;
      start(v, OKP_ARM_RPC_FNS(set_device_settings),
            [&](auto& q) {
              q.has_device_settings = 1;
              encodeSettings(rq.settings, q.device_settings);
            });
      break;
    }
    case RpcKind::SetArmControlMode: {
      set_arm_control_mode_request_view v;
      start(v, OKP_ARM_RPC_FNS(set_arm_control_mode),
            [&](auto& q) {
              q.has_control_mode = 1;
              // Values outside 2..4 go out as 1.
              q.control_mode = rq.control_mode >= 2 && rq.control_mode <= 4 ? rq.control_mode : 1;
            });
      break;
    }
    case RpcKind::SetGripperControlMode: {
      set_gripper_control_mode_request_view v;
      start(v, OKP_ARM_RPC_FNS(set_gripper_control_mode), [&](auto& q) {
              q.has_control_mode = 1;
              q.control_mode = rq.control_mode >= 2 && rq.control_mode <= 4 ? rq.control_mode : 1;
            });
      break;
    }
    case RpcKind::SetArmMode: {
      set_arm_mode_request_view v;
      start(v, OKP_ARM_RPC_FNS(set_arm_mode), [&](auto& q) {
        q.has_arm_mode = 1;
        // Values outside 1..4 go out as 0.
        q.arm_mode = rq.arm_mode >= 1 && rq.arm_mode <= 4 ? rq.arm_mode : 0;
      });
      break;
    }
    case RpcKind::Home: {
      home_request_view v;
      start(v, OKP_ARM_RPC_FNS(home), [](auto&) {});
      break;
    }
    case RpcKind::SetZero: {
      set_zero_request_view v;
      start(v, OKP_ARM_RPC_FNS(set_zero), [&](auto& q) {
        q.has_joint = 1;
        q.joint = rq.motor;
      });
      break;
    }
    case RpcKind::ClearError: {
      clear_error_request_view v;
      start(v, OKP_ARM_RPC_FNS(clear_error), [&](auto& q) {
        q.has_joint = 1;
        q.joint = rq.motor;
      });
      break;
    }
    case RpcKind::ClearFaults: {
      clear_faults_request_view v;
      start(v, OKP_ARM_RPC_FNS(clear_faults), [](auto&) {});
      break;
    }
    case RpcKind::EmergencyStop: {
      emergency_stop_request_view v;
      start(v, OKP_ARM_RPC_FNS(emergency_stop), [](auto&) {});
      break;
    }
    case RpcKind::MotorRegisterRead: {
      motor_register_read_request_view v;
      start(v, OKP_ARM_RPC_FNS(motor_register_read),
            [&](auto& q) {
              q.has_motor = q.has_register_id = 1;
              q.motor = rq.motor;
              q.register_id = rq.register_id;
            });
      break;
    }
    case RpcKind::MotorRegisterWrite: {
      motor_register_write_request_view v;
      start(v, OKP_ARM_RPC_FNS(motor_register_write),
            [&](auto& q) {
              q.has_motor = q.has_register_id = q.has_value = 1;
              q.motor = rq.motor;
              q.register_id = rq.register_id;
              q.value = rq.value;
            });
      break;
    }
    case RpcKind::MotorStoreParameters: {
      motor_store_parameters_request_view v;
      start(v, OKP_ARM_RPC_FNS(motor_store_parameters), [&](auto& q) {
              q.has_motor = 1;
              q.motor = rq.motor;
            });
      break;
    }
    case RpcKind::MotorSetZero: {
      motor_set_zero_request_view v;
      start(v, OKP_ARM_RPC_FNS(motor_set_zero), [&](auto& q) {
        q.has_motor = 1;
        q.motor = rq.motor;
      });
      break;
    }
    // Nothing is sent and r keeps the caller's zeroed value; s_startNext then ends the call as
    // Failed with link 0.
    case RpcKind::None:
    default:
      return false;
  }
  return true;
}

#undef OKP_ARM_RPC_FNS

// Picks the next queued call and marks it active under the lock, then sends it from a copy without
// the lock so callers are not held up by the stub. Returns true when a call started or ended
// refused, false when none was taken or the link sent it back to the queue.
bool OkpQuillnetEndpoint::s_startNext(qn_ctx& ctx, uint32_t now) {
  OperationSlot call;
  size_t index;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_ != kNoSlot) return false;
    index = s_renewAheadOf(s_findQueuedSlot(), now);
    if (index == kNoSlot) return false;
    active_ = index;
    // Marked Sending before the lock is dropped, so abandonOperation treats it as on its way and
    // only flags it rather than freeing a slot the executor is using.
    slots_[index].state = State::Sending;
    // The copy lets the send below run without the lock while callers keep reading the slot.
    call = slots_[index];
    if (call.kind == RpcKind::AcquireControlLease || call.kind == RpcKind::ReleaseControlLease) {
      s_leaseStarted(call);
    }
  }

  okp_arm_runtime_result r{};
  const bool started = s_sendRequest(call, ctx, now, 0, r);

  // Success needs a runtime operation id; an OK result without one falls through to the refusal
  // path.
  if (started && r.kind == OKP_ARM_RUNTIME_OK && r.operation_id != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    OperationSlot& slot = slots_[index];
    slot.runtime_operation_id = r.operation_id;
    slot.started_ms = now;
    // The first resend is due one gap after the start: a 10000 ms call started at 1000 gets
    // next_send_ms 3000.
    slot.next_send_ms = now + s_resendGap(slot.timeout_ms);
    bump(counters_.operations_started);
    return true;
  }

  // Only a frame that left no runtime operation counts as a busy link; if the runtime kept an
  // operation, the refusal path below cancels it.
  const bool linkBusy = started && r.operation_id == 0 && s_linkTaken(r);
  if (linkBusy) {
    // The link could not take the frame just now: the call goes back to the queue as it was.
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = kNoSlot;
    OperationSlot& slot = slots_[index];
    slot.runtime_operation_id = 0;
    if (slot.abandoned) {
      // Given up while it was being started, and never sent: cancelled like a queued call.
      s_leaseWithdrawn(slot);
      s_freeSlot(index);
    } else {
      // Back to Queued with its original id, so it keeps its place in s_findQueuedSlot's order.
      slot.state = State::Queued;
      if (slot.kind == RpcKind::AcquireControlLease || slot.kind == RpcKind::ReleaseControlLease) {
        s_leaseQueued(slot);
      }
    }
    changed_.notify_all();
    return false;
  }

  // Refused. A call the runtime still holds (a stub that could not undo its begin) is ended
  // here, so that its client slot is not lost.
  if (started && r.operation_id != 0) {
    // Cancelled and then released, so the client's slot is returned.
    qn_rpc_client_cancel(runtime_.rpc_client, r.operation_id);
    s_releaseRuntimeOperation(r.operation_id);
  }
  // Example: a refusal with QN_RPC_ERR_NO_SLOT ends the call as NoCapacity; every other refusal,
  // including a kind no stub sends (started false), ends as Failed.
  const Status status =
      started && r.kind == OKP_ARM_RUNTIME_RPC_ERROR && r.rpc_code == QN_RPC_ERR_NO_SLOT
          ? Status::NoCapacity
          : Status::Failed;
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = kNoSlot;
  OperationSlot& slot = slots_[index];
  slot.state = State::Failed;
  slot.status = status;
  slot.link = started ? r.link_status : 0;
  if (slot.kind == RpcKind::AcquireControlLease || slot.kind == RpcKind::ReleaseControlLease) {
    s_leaseRefused(slot, status, now);
  }
  // A renewal or abandoned call has nobody to take it, so its slot is freed here; other refused
  // calls wait for a take.
  if (slot.renewal || slot.abandoned) s_freeSlot(index);
  changed_.notify_all();
  // True because a queued call was consumed, even though nothing went out.
  return true;
}

// A request or its answer lost on the way (every transmission of it) would leave the call to
// time out although the controller may have executed it. So a call whose answer has not come is
// asked again, with the very same request under the same operation id: a controller that
// answered it replays its cached answer instead of executing it twice, and one still executing
// it takes no notice. Only once the earlier transmission has ended (the transmit slot is the
// link's one), spaced kResendsPerTimeout to a timeout, kMinResendGapMs apart at least and
// kMaxResends times at most, so that a 10 s home adds a handful of requests.
bool OkpQuillnetEndpoint::s_resendWaiting(const OperationSlot& slot) const {
  // Example: timeout 10000 gives a 2000 ms gap; resends 0 to 3 pass as 2000, 4000, 6000 and 8000
  // are below 10000, and kMaxResends stops a fifth. Timeout 300 gives 100: 100 and 200 pass, 300
  // does not, so two resends.
  return slot.in_use && slot.runtime_operation_id != 0 && slot.state == State::Delivered &&
         slot.resends < kMaxResends &&
         s_resendGap(slot.timeout_ms) * (slot.resends + 1u) < slot.timeout_ms;
}

// Polls the active call once: ends it through s_finalize when the runtime reports a final state or
// no longer knows it, otherwise records its progress and resends when due. Returns false when
// nothing changed this turn.
bool OkpQuillnetEndpoint::s_finishActive(qn_ctx& ctx, uint32_t now) {
  size_t index;
  uint32_t id;
  bool cancel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_ == kNoSlot) return false;
    index = active_;
    id = slots_[index].runtime_operation_id;
    // The flag is cleared whether or not the active call is abandoned, so a cancel request acts
    // only on the call active at this moment.
    cancel = std::exchange(cancelAbandoned_, false) && slots_[index].abandoned;
  }
  // An active slot without a runtime id is still inside s_startNext's send; it is left alone until
  // the id is written.
  if (id == 0) return false;
  // The cancellation cancelAbandoned asked for: the runtime's client is the executor's alone.
  // The call ends as cancelled just below; its transmission, if still on its way, ends by itself
  // and nobody claims its outcome then.
  if (cancel) qn_rpc_client_cancel(runtime_.rpc_client, id);
  qn_rpc_client_result call{};
  const int32_t got = qn_rpc_client_get(runtime_.rpc_client, id, &call);
  if (got != 0) {
    // The runtime no longer knows the call: it can never end there, so it ends here.
    call = qn_rpc_client_result{};
    call.operation_id = id;
    call.state = QN_RPC_OP_FAILED;
    // The runtime's return code becomes the link error recorded for the call.
    call.error = got;
    return s_finalize(index, call, ctx, now);
  }
  const State state = s_operationState(call.state);
  if (s_terminal(state)) return s_finalize(index, call, ctx, now);
  OperationSlot running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    OperationSlot& slot = slots_[index];
    // A slot freed meanwhile is left alone.
    if (!slot.in_use) return false;
    slot.state = state;
    slot.link = call.error;
    // A resend happens only when s_resendWaiting allows it and s_until reports nothing left before
    // next_send_ms.
    if (!s_resendWaiting(slot) || s_until(now, slot.next_send_ms) != 0) return false;
    // Copied so the resend can run without the lock.
    running = slot;
  }
  return s_resend(index, running, ctx, now);
}

// Sends the request of the running call `call` (a copy of slot `index`) again; see
// s_resendWaiting.
bool OkpQuillnetEndpoint::s_resend(size_t index, const OperationSlot& call, qn_ctx& ctx,
                                   uint32_t now) {
  okp_arm_runtime_result r{};
  s_sendRequest(call, ctx, now, call.runtime_operation_id, r);
  std::lock_guard<std::mutex> lock(mutex_);
  OperationSlot& slot = slots_[index];
  // The result is dropped if the slot was freed or now holds another runtime operation.
  if (!slot.in_use || slot.runtime_operation_id != call.runtime_operation_id) return true;
  if (r.kind == OKP_ARM_RUNTIME_OK) {
    ++slot.resends;
    // Back to Sending so s_resendWaiting waits for the runtime to report Delivered again before
    // the next resend.
    slot.state = State::Sending;
    // Anchored to started_ms rather than now, so a late resend does not push the later ones back:
    // started 1000 with a 2000 ms gap, after the first resend next_send_ms is 1000 + 2000 * 2 =
    // 5000.
    slot.next_send_ms = slot.started_ms + s_resendGap(slot.timeout_ms) * (slot.resends + 1u);
    return true;
  }
  if (s_linkTaken(r)) {
    slot.next_send_ms = now + 1;  // the link's transmit slot is taken: soon again
    return false;
  }
  // Its request no longer goes out: it runs on to its end.
  slot.resends = kMaxResends;
  return false;
}

// Turns the runtime's final result into the slot's status and decoded payload, releases the
// runtime operation, then publishes under the lock and wakes waiters. Decoding runs without the
// lock on copies of the kind and request.
bool OkpQuillnetEndpoint::s_finalize(size_t index, const qn_rpc_client_result& call, qn_ctx&,
                                     uint32_t now) {
  const State state = s_operationState(call.state);
  // Starts from the runtime's response status; judge overwrites it with the decoded status when
  // one is present.
  int32_t domain = call.response_status;
  const int32_t link = call.error;
  RpcKind kind;
  OperationRequest rq;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    kind = slots_[index].kind;
    rq = slots_[index].request;
  }

  Decoded d;
  Status status;
  // Decodes the response into a view of the call's RPC and judges it: decoded with a status,
  // the controller's status 0, the kind's own checks.
  auto judge = [&](auto& view, auto decode, auto&& own) {
    const okp_arm_runtime_result r = decode(&call, &view);
    // A response that does not decode or carries no status is a protocol error whatever the
    // runtime's state.
    if (r.kind != OKP_ARM_RUNTIME_OK || !view.has_status) return Status::ProtocolError;
    domain = view.status;
    if (domain != 0) return Status::RemoteError;
    if (!own(view)) return Status::ProtocolError;
    // A Rejected state whose answer says 0 and passes the checks is still a RemoteError; only
    // Succeeded yields Ok.
    return state == State::Rejected ? Status::RemoteError : Status::Ok;
  };
  // For kinds whose answer carries nothing but the status.
  auto none = [](const auto&) { return true; };

  if (state == State::TimedOut) {
    status = Status::TimedOut;
  } else if (state == State::Cancelled) {
    status = Status::Cancelled;
  } else if (state == State::Failed) {
    status = Status::Failed;
  } else if (state != State::Succeeded && state != State::Rejected) {
    status = Status::ProtocolError;
  } else {
    switch (kind) {
      case RpcKind::AcquireControlLease: {
        acquire_control_lease_response_view v;
        status = judge(v, okp_arm_acquire_control_lease_client_decode, [&](const auto& p) {
          // Both the token and the duration must be present and non-zero for the grant to count.
          if (!p.has_lease_token || p.lease_token == 0 || !p.has_lease_duration_ms ||
              p.lease_duration_ms == 0) {
            return false;
          }
          d.lease_token = p.lease_token;
          d.lease_duration_ms = p.lease_duration_ms;
          return true;
        });
        break;
      }
      case RpcKind::ReleaseControlLease: {
        release_control_lease_response_view v;
        status = judge(v, okp_arm_release_control_lease_client_decode, none);
        break;
      }
      case RpcKind::GetDeviceInfo: {
        get_device_info_response_view v;
        status = judge(v, okp_arm_get_device_info_client_decode, [&](const auto& p) {
          if (!p.has_device_info) return false;
          const device_info_view& i = p.device_info;
          DecodedDeviceInfo& o = d.device_info;
          if (!i.has_protocol_version || !i.has_fw_version || !i.has_board_name ||
              !i.has_custom_name || !i.has_fw_type || !i.has_serial_number) {
            return false;
          }
          if (!decodeVersion(i.protocol_version, o.protocol_version) ||
              !decodeVersion(i.fw_version, o.fw_version)) {
            return false;
          }
          // A controller without a serial number reports it empty; the identity check compares
          // serial numbers only when both are known.
          if (!copyBoundedString(i.board_name, o.board_name, o.board_name_length) ||
              !copyBoundedString(i.custom_name, o.custom_name, o.custom_name_length) ||
              !copyBoundedString(i.serial_number, o.serial_number, o.serial_number_length)) {
            return false;
          }
          // The firmware type is signed on the wire: a negative one is as unknown as a large one.
          o.fw_type = i.fw_type >= 0 && i.fw_type <= 2 ? static_cast<uint8_t>(i.fw_type) : 0xFF;
          // Absent capabilities read as 0.
          o.command_capabilities = i.has_command_capabilities ? i.command_capabilities : 0;
          o.valid = true;
          return true;
        });
        break;
      }
      case RpcKind::SetDeviceInfo: {
        set_device_info_response_view v;
        status = judge(v, okp_arm_set_device_info_client_decode, none);
        break;
      }
      case RpcKind::GetDeviceSettings: {
        get_device_settings_response_view v;
        // Received settings pass the same decodeDeviceSettings checks as any record; a failing one
        // makes the call a protocol error.
        status = judge(v, okp_arm_get_device_settings_client_decode, [&](const auto& p) {
          if (!p.has_device_settings || !decodeDeviceSettings(p.device_settings, d.device_settings)) {
            return false;
          }
          d.settings_valid = true;
          return true;
        });
        break;
      }
      case RpcKind::SetDeviceSettings: {
        set_device_settings_response_view v;
        // The settings the controller returns after a set are decoded the same way, so
        // takeDeviceSettings hands back what the controller reports.
        status = judge(v, okp_arm_set_device_settings_client_decode, [&](const auto& p) {
          if (!p.has_device_settings || !decodeDeviceSettings(p.device_settings, d.device_settings)) {
            return false;
          }
          d.settings_valid = true;
          return true;
        });
        break;
      }
      case RpcKind::SetArmControlMode: {
        set_arm_control_mode_response_view v;
        status = judge(v, okp_arm_set_arm_control_mode_client_decode, none);
        break;
      }
      case RpcKind::SetGripperControlMode: {
        set_gripper_control_mode_response_view v;
        status = judge(v, okp_arm_set_gripper_control_mode_client_decode, none);
        break;
      }
      case RpcKind::SetArmMode: {
        set_arm_mode_response_view v;
        status = judge(v, okp_arm_set_arm_mode_client_decode, none);
        break;
      }
      case RpcKind::Home: {
        home_response_view v;
        status = judge(v, okp_arm_home_client_decode, none);
        break;
      }
      case RpcKind::SetZero: {
        set_zero_response_view v;
        status = judge(v, okp_arm_set_zero_client_decode, none);
        break;
      }
      case RpcKind::ClearError: {
        clear_error_response_view v;
        status = judge(v, okp_arm_clear_error_client_decode, none);
        break;
      }
      case RpcKind::ClearFaults: {
        clear_faults_response_view v;
        status = judge(v, okp_arm_clear_faults_client_decode, none);
        break;
      }
      case RpcKind::EmergencyStop: {
        emergency_stop_response_view v;
        status = judge(v, okp_arm_emergency_stop_client_decode, none);
        break;
      }
      case RpcKind::MotorRegisterRead: {
        motor_register_read_response_view v;
        status = judge(v, okp_arm_motor_register_read_client_decode, [&](const auto& p) {
          // The answer must echo the motor and register asked for and carry a finite value; a
          // mismatch is a protocol error, not a value for another register.
          if (!p.has_motor || p.motor != rq.motor || !p.has_register_id ||
              p.register_id != rq.register_id || !p.has_value || !std::isfinite(p.value)) {
            return false;
          }
          d.register_value = p.value;
          d.register_value_valid = true;
          return true;
        });
        break;
      }
      case RpcKind::MotorRegisterWrite: {
        motor_register_write_response_view v;
        status = judge(v, okp_arm_motor_register_write_client_decode, none);
        break;
      }
      case RpcKind::MotorStoreParameters: {
        motor_store_parameters_response_view v;
        status = judge(v, okp_arm_motor_store_parameters_client_decode, none);
        break;
      }
      case RpcKind::MotorSetZero: {
        motor_set_zero_response_view v;
        status = judge(v, okp_arm_motor_set_zero_client_decode, none);
        break;
      }
      case RpcKind::None:
      default:
        status = Status::ProtocolError;
        break;
    }
  }
  // A result that failed its checks keeps the default decoded areas.
  if (status != Status::Ok) d = Decoded{};

  // Released before the lock is retaken, using the operation id from the runtime's result.
  s_releaseRuntimeOperation(call.operation_id);
  bump(counters_.operations_finished);
  if (kind == RpcKind::GetDeviceInfo && status == Status::Ok && d.device_info.valid) {
    // Capabilities from a good device info answer are also stored in capabilities_ outside the
    // slot.
    capabilities_.store(d.device_info.command_capabilities);
  }

  std::lock_guard<std::mutex> lock(mutex_);
  active_ = kNoSlot;
  OperationSlot& slot = slots_[index];
  // If the slot was freed meanwhile the outcome is dropped, but active_ is still cleared so the
  // next call can start.
  if (slot.in_use) {
    slot.state = state;
    slot.status = status;
    slot.domain = domain;
    slot.link = link;
    slot.device_info = d.device_info;
    slot.device_settings = d.device_settings;
    slot.settings_valid = d.settings_valid;
    slot.register_value = d.register_value;
    slot.register_value_valid = d.register_value_valid;
    if (kind == RpcKind::AcquireControlLease || kind == RpcKind::ReleaseControlLease) {
      s_leaseFinished(slot, state, status, domain, d, now);
    }
    // Renewals and abandoned calls have nobody to take them, so they are freed right after the
    // lease bookkeeping has seen the outcome.
    if (slot.renewal || slot.abandoned) s_freeSlot(index);
  }
  changed_.notify_all();
  return true;
}

}  // namespace veltor::detail
