// Streamed commands (the callers' threads: check, encode, send or queue in the outbox) and the telemetry
// intake (the executor thread: newest arm state and diagnostics to the callbacks).
#include <algorithm>
#include <chrono>
#include <cmath>

#include "sdk/okp_endpoint.h"
#include "sdk/okp_endpoint_internal.h"

namespace veltor::detail {

namespace {

using Status = OkpEndpointStatus;

// The low six bits are set, one per joint index 0 to 5 (the bit order the diagnostics masks use
// below), so every arm command here addresses all joints at once.
constexpr uint8_t kAllJoints = 0x3F;

// Relaxed ordering: only the count itself is atomic, and no other data is published through these
// increments.
inline void bump(std::atomic<uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

// The two overloads copy between the codec views' fixed C arrays and the SDK's std::array fields.
// N must match on both sides, so a size mismatch fails to compile instead of truncating.
template <size_t N>
void copyArray(float (&to)[N], const std::array<float, N>& from) {
  std::copy(from.begin(), from.end(), to);
}

template <size_t N>
void copyArray(std::array<float, N>& to, const float (&from)[N]) {
  std::copy(from, from + N, to.begin());
}

template <class View>
using EncodeFn = okp_arm_codec_status (*)(const View*, uint8_t*, uint64_t, uint64_t*);

// Every command carries its sequence number, the caller's timestamp and the lease token.
template <class View>
void stamp(View& v, uint32_t sequence, uint64_t timestamp_us, uint64_t token) {
  v.has_command_sequence = v.has_timestamp_us = v.has_command_token = 1;
  v.command_sequence = sequence;
  v.timestamp_us = timestamp_us;
  v.command_token = token;
}

}  // namespace

OkpEndpointStatus OkpQuillnetEndpoint::s_submitLatestPayload(uint16_t message_id,
                                                            const uint8_t* data, size_t length) {
  // Sent from this thread when the link is free, else queued for the executor (newest wins).
  return s_endpointStatus(executor_.sendLatest(message_id, data, length));
}

// Encodes the filled view into a zeroed buffer of `capacity` bytes (on the stack) and queues it.
template <class View, class Encode>
OkpEndpointStatus OkpQuillnetEndpoint::s_sendView(uint16_t message_id, View& view, Encode encode,
                                                  size_t capacity) {
  uint8_t buffer[512] = {};
  uint64_t length = 0;
  // The min keeps the encoder inside the 512-byte buffer whatever capacity a caller passes; the
  // joint MIT command is the only one given 512, the rest pass 256. Any codec status other than
  // OK, including lack of room, becomes EncodeFailed and nothing is queued.
  if (encode(&view, buffer, std::min<size_t>(capacity, sizeof buffer), &length) !=
      OKP_ARM_CODEC_OK) {
    return Status::EncodeFailed;
  }
  // Only the encoder-reported length is queued, not the whole buffer.
  return s_submitLatestPayload(message_id, buffer, static_cast<size_t>(length));
}

OkpEndpointStatus OkpQuillnetEndpoint::sendJointMit(const JointMIT& c, uint32_t period_us,
                                                    uint64_t timestamp_us) {
  // Checks run in a fixed order: period, then finiteness of every target and gain, then the lease
  // token. All of them return before the sequence counter moves, so a rejected command consumes no
  // sequence number, while an encode or queue failure after the counter moves does consume one.
  if (period_us == 0) return Status::InvalidArgument;
  if (!s_allFinite(c.q) || !s_allFinite(c.dq) || !s_allFinite(c.tau) || !s_allFinite(c.kp) ||
      !s_allFinite(c.kd)) {
    return Status::InvalidArgument;
  }
  uint64_t token = 0;
  // A non-Ok status from s_commandToken is returned to the caller unchanged, and nothing is built.
  if (const Status s = s_commandToken(token); s != Status::Ok) return s;
  joint_mit_command_view v;
  joint_mit_command_clear(&v);
  v.has_q = v.has_dq = v.has_tau = v.has_kp = v.has_kd = 1;
  copyArray(v.q, c.q);
  copyArray(v.dq, c.dq);
  copyArray(v.tau, c.tau);
  copyArray(v.kp, c.kp);
  copyArray(v.kd, c.kd);
  v.has_firmware_period_us = v.has_command_sequence = v.has_firmware_gravity = 1;
  v.firmware_period_us = period_us;
  // The caller's bool goes out as 0 or 1.
  v.firmware_gravity = c.firmware_gravity ? 1 : 0;
  // fetch_add returns the previous value, so adding 1 gives the number this command takes: with
  // the counter at 0 the first command carries 1. Concurrent callers each get a distinct number.
  stamp(v, commandSequence_.fetch_add(1) + 1, timestamp_us, token);
  return s_sendView(OKP_ARM_ID_joint_mit_command, v, joint_mit_command_encode, 512);
}

OkpEndpointStatus OkpQuillnetEndpoint::sendGripperMit(const JointMIT& c, uint32_t period_us,
                                                      uint64_t timestamp_us) {
  if (period_us == 0) return Status::InvalidArgument;
  // Gripper commands reuse the joint structs but read only element 0 of each array; the other
  // elements are neither checked for finiteness nor sent.
  if (!std::isfinite(c.q[0]) || !std::isfinite(c.dq[0]) || !std::isfinite(c.tau[0]) ||
      !std::isfinite(c.kp[0]) || !std::isfinite(c.kd[0])) {
    return Status::InvalidArgument;
  }
  uint64_t token = 0;
  if (const Status s = s_commandToken(token); s != Status::Ok) return s;
  gripper_mit_command_view v;
  gripper_mit_command_clear(&v);
  v.has_q = v.has_dq = v.has_tau = v.has_kp = v.has_kd = 1;
  v.q = c.q[0];
  v.dq = c.dq[0];
  v.tau = c.tau[0];
  v.kp = c.kp[0];
  v.kd = c.kd[0];
  v.has_firmware_period_us = v.has_command_sequence = v.has_firmware_gravity = 1;
  v.firmware_period_us = period_us;
  v.firmware_gravity = c.firmware_gravity ? 1 : 0;
  stamp(v, commandSequence_.fetch_add(1) + 1, timestamp_us, token);
  return s_sendView(OKP_ARM_ID_gripper_mit_command, v, gripper_mit_command_encode, 256);
}

OkpEndpointStatus OkpQuillnetEndpoint::sendJointPositionVelocity(const JointPosVel& c,
                                                                 uint64_t timestamp_us) {
  if (!s_allFinite(c.q) || !s_allFinite(c.dq)) return Status::InvalidArgument;
  uint64_t token = 0;
  if (const Status s = s_commandToken(token); s != Status::Ok) return s;
  joint_position_velocity_command_view v;
  joint_position_velocity_command_clear(&v);
  v.has_q = v.has_dq = v.has_joint_mask = v.has_command_sequence = 1;
  copyArray(v.q, c.q);
  copyArray(v.dq, c.dq);
  // All six joint bits; this call gives the caller no way to select a subset.
  v.joint_mask = kAllJoints;
  stamp(v, commandSequence_.fetch_add(1) + 1, timestamp_us, token);
  return s_sendView(OKP_ARM_ID_joint_position_velocity_command, v,
                    joint_position_velocity_command_encode, 256);
}

OkpEndpointStatus OkpQuillnetEndpoint::sendJointVelocity(const JointVel& c,
                                                         uint64_t timestamp_us) {
  if (!s_allFinite(c.dq)) return Status::InvalidArgument;
  uint64_t token = 0;
  if (const Status s = s_commandToken(token); s != Status::Ok) return s;
  joint_velocity_command_view v;
  joint_velocity_command_clear(&v);
  v.has_dq = v.has_joint_mask = v.has_command_sequence = 1;
  copyArray(v.dq, c.dq);
  v.joint_mask = kAllJoints;
  stamp(v, commandSequence_.fetch_add(1) + 1, timestamp_us, token);
  return s_sendView(OKP_ARM_ID_joint_velocity_command, v, joint_velocity_command_encode, 256);
}

OkpEndpointStatus OkpQuillnetEndpoint::sendJointPvt(const JointPVT& c, uint64_t timestamp_us) {
  // There is no period here, unlike the MIT and Cartesian commands; only the targets and limits
  // are checked.
  if (!s_allFinite(c.q) || !s_allFinite(c.dq_limit) || !s_allFinite(c.current_limit_norm)) {
    return Status::InvalidArgument;
  }
  uint64_t token = 0;
  if (const Status s = s_commandToken(token); s != Status::Ok) return s;
  joint_pvt_command_view v;
  joint_pvt_command_clear(&v);
  v.has_q = v.has_dq_limit = v.has_current_limit_norm = 1;
  copyArray(v.q, c.q);
  copyArray(v.dq_limit, c.dq_limit);
  copyArray(v.current_limit_norm, c.current_limit_norm);
  v.has_joint_mask = v.has_command_sequence = 1;
  v.joint_mask = kAllJoints;
  stamp(v, commandSequence_.fetch_add(1) + 1, timestamp_us, token);
  return s_sendView(OKP_ARM_ID_joint_pvt_command, v, joint_pvt_command_encode, 256);
}

OkpEndpointStatus OkpQuillnetEndpoint::sendCartesianPose(const CartesianPose& c,
                                                         uint32_t period_us,
                                                         uint64_t timestamp_us) {
  // The capability bit is tested before the arguments, so an endpoint without Cartesian pose
  // support answers Unsupported even for invalid input.
  if ((capabilities_.load() & kCapabilityCartesianPose) == 0) return Status::Unsupported;
  if (period_us == 0) return Status::InvalidArgument;
  if (!s_allFinite(c.T) || !s_allFinite(c.kp) || !s_allFinite(c.kd)) {
    return Status::InvalidArgument;
  }
  uint64_t token = 0;
  if (const Status s = s_commandToken(token); s != Status::Ok) return s;
  cartesian_pose_command_view v;
  cartesian_pose_command_clear(&v);
  v.has_T = v.has_kp = v.has_kd = 1;
  copyArray(v.T, c.T);
  copyArray(v.kp, c.kp);
  copyArray(v.kd, c.kd);
  v.has_firmware_period_us = v.has_command_sequence = v.has_firmware_gravity = 1;
  v.firmware_period_us = period_us;
  v.firmware_gravity = 0;
  stamp(v, commandSequence_.fetch_add(1) + 1, timestamp_us, token);
  return s_sendView(OKP_ARM_ID_cartesian_pose_command, v, cartesian_pose_command_encode, 256);
}

OkpEndpointStatus OkpQuillnetEndpoint::sendCartesianVelocity(const CartesianVelocities& c,
                                                             uint32_t period_us,
                                                             uint64_t timestamp_us) {
  // Same order as the pose command: capability, then period, then finiteness.
  if ((capabilities_.load() & kCapabilityCartesianVelocities) == 0) return Status::Unsupported;
  if (period_us == 0) return Status::InvalidArgument;
  if (!s_allFinite(c.v) || !s_allFinite(c.kp) || !s_allFinite(c.kd)) {
    return Status::InvalidArgument;
  }
  uint64_t token = 0;
  if (const Status s = s_commandToken(token); s != Status::Ok) return s;
  cartesian_velocity_command_view v;
  cartesian_velocity_command_clear(&v);
  v.has_v = v.has_kp = v.has_kd = 1;
  copyArray(v.v, c.v);
  copyArray(v.kp, c.kp);
  copyArray(v.kd, c.kd);
  v.has_firmware_period_us = v.has_command_sequence = v.has_firmware_gravity = 1;
  v.firmware_period_us = period_us;
  v.firmware_gravity = 0;
  stamp(v, commandSequence_.fetch_add(1) + 1, timestamp_us, token);
  return s_sendView(OKP_ARM_ID_cartesian_velocity_command, v, cartesian_velocity_command_encode,
                    256);
}

OkpEndpointStatus OkpQuillnetEndpoint::sendGripperPositionVelocity(const JointPosVel& c,
                                                                   uint64_t timestamp_us) {
  // Only q[0] and dq[0] are used; the gripper commands carry no joint mask and no period.
  if (!std::isfinite(c.q[0]) || !std::isfinite(c.dq[0])) return Status::InvalidArgument;
  uint64_t token = 0;
  if (const Status s = s_commandToken(token); s != Status::Ok) return s;
  gripper_position_velocity_command_view v;
  gripper_position_velocity_command_clear(&v);
  v.has_q = v.has_dq = v.has_command_sequence = 1;
  v.q = c.q[0];
  v.dq = c.dq[0];
  stamp(v, commandSequence_.fetch_add(1) + 1, timestamp_us, token);
  return s_sendView(OKP_ARM_ID_gripper_position_velocity_command, v,
                    gripper_position_velocity_command_encode, 256);
}

OkpEndpointStatus OkpQuillnetEndpoint::sendGripperVelocity(const JointVel& c,
                                                           uint64_t timestamp_us) {
  if (!std::isfinite(c.dq[0])) return Status::InvalidArgument;
  uint64_t token = 0;
  if (const Status s = s_commandToken(token); s != Status::Ok) return s;
  gripper_velocity_command_view v;
  gripper_velocity_command_clear(&v);
  v.has_dq = v.has_command_sequence = 1;
  v.dq = c.dq[0];
  stamp(v, commandSequence_.fetch_add(1) + 1, timestamp_us, token);
  return s_sendView(OKP_ARM_ID_gripper_velocity_command, v, gripper_velocity_command_encode, 256);
}

OkpEndpointStatus OkpQuillnetEndpoint::sendGripperPvt(const JointPVT& c, uint64_t timestamp_us) {
  if (!std::isfinite(c.q[0]) || !std::isfinite(c.dq_limit[0]) ||
      !std::isfinite(c.current_limit_norm[0])) {
    return Status::InvalidArgument;
  }
  uint64_t token = 0;
  if (const Status s = s_commandToken(token); s != Status::Ok) return s;
  gripper_pvt_command_view v;
  gripper_pvt_command_clear(&v);
  v.has_q = v.has_dq_limit = v.has_current_limit_norm = v.has_command_sequence = 1;
  v.q = c.q[0];
  v.dq_limit = c.dq_limit[0];
  v.current_limit_norm = c.current_limit_norm[0];
  stamp(v, commandSequence_.fetch_add(1) + 1, timestamp_us, token);
  return s_sendView(OKP_ARM_ID_gripper_pvt_command, v, gripper_pvt_command_encode, 256);
}

// ---------------------------------------------------------------- telemetry intake

bool OkpQuillnetEndpoint::s_drainLatest() {
  // took is set whenever either slot was acquired, even if its content is then dropped as
  // incomplete or non-finite.
  bool took = false;

  okp_arm_latest_read read{};
  // The view behind read.value is read only between acquire and release; the callback receives a
  // snapshot copy, so nothing it keeps points into the slot.
  if (okp_arm_arm_status_latest_acquire(&runtime_, &read) == 0) {
    took = true;
    bump(counters_.latest_acquired);
    const auto* v = static_cast<const arm_status_view*>(read.value);
    // The mode is signed on the wire: a negative one is as far out of range as one above 4.
    const bool complete =
        v != nullptr && v->has_mode && v->mode >= 0 && v->mode <= 4 && v->has_seq &&
        v->has_source_timestamp_us && v->has_q && v->has_dq && v->has_tau &&
        v->has_base_gravity && v->has_gripper_q && v->has_gripper_dq && v->has_gripper_tau &&
        v->has_O_T_EE && v->has_F_ext && v->has_errors && v->has_latency_reference_us;
    // finite is false whenever complete is false, so the arrays of a partial status are never
    // read.
    const bool finite = complete && s_allFinite(v->q) && s_allFinite(v->dq) &&
                        s_allFinite(v->tau) && s_allFinite(v->base_gravity) &&
                        s_allFinite(v->O_T_EE) && s_allFinite(v->F_ext) &&
                        std::isfinite(v->gripper_q) && std::isfinite(v->gripper_dq) &&
                        std::isfinite(v->gripper_tau);
    if (finite) {
      OkpArmStatusSnapshot s;
      // s.time is steady-clock milliseconds as a double, truncated by the integer division before
      // the conversion: 1,234,567,891 ns gives 1234.0.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
      s.time = static_cast<double>(ns / 1000000);
      s.seq = v->seq;
      // The range check above guarantees 0 to 4 before the cast to unsigned.
      s.mode = static_cast<uint32_t>(v->mode);
      s.source_timestamp_us = v->source_timestamp_us;
      s.errors = v->errors;
      copyArray(s.q, v->q);
      copyArray(s.dq, v->dq);
      copyArray(s.tau, v->tau);
      copyArray(s.base_gravity, v->base_gravity);
      copyArray(s.O_T_EE, v->O_T_EE);
      copyArray(s.F_ext, v->F_ext);
      s.gripper_q = v->gripper_q;
      s.gripper_dq = v->gripper_dq;
      s.gripper_tau = v->gripper_tau;
      s.latency_reference_us = v->latency_reference_us;
      // The slot's stamp is 32 bits; widened across its wrap so that a consumer never sees 0
      // (which means "no state yet") nor a number it has seen before.
      if (read.sequence <= lastStatusStamp_) ++statusStampEpoch_;
      lastStatusStamp_ = read.sequence;
      // Example: last stamp 0xFFFFFFFE, new stamp 5, so the epoch rises by one; with the epoch now
      // 1, slot_sequence is (1 << 32) | 5 = 4294967301. A repeated equal stamp also advances the
      // epoch.
      s.slot_sequence = (statusStampEpoch_ << 32) | read.sequence;
      // The callback runs on this thread with the slot still acquired; with no callback set the
      // snapshot is simply dropped.
      if (onStatus_ != nullptr) onStatus_(callbackUser_, s);
    }
    // Release is attempted for every acquired status, valid or not. The released counter moves
    // only when release succeeds, so acquired minus released counts failed releases.
    if (okp_arm_arm_status_latest_release(&runtime_, &read) == 0) {
      bump(counters_.latest_released);
    }
  }

  // Reset so that nothing left from the status read carries into the diagnostics acquire.
  read = okp_arm_latest_read{};
  if (okp_arm_arm_diagnostics_latest_acquire(&runtime_, &read) == 0) {
    took = true;
    bump(counters_.latest_acquired);
    const auto* v = static_cast<const arm_diagnostics_view*>(read.value);
    // Diagnostics have no mode field to range-check, so completeness means every has_ flag is set.
    const bool complete =
        v != nullptr && v->has_uptime_s && v->has_tick_count && v->has_mode_entry_ms &&
        v->has_bus_healthy && v->has_bus_state && v->has_tx_err_count && v->has_rx_err_count &&
        v->has_joint_healthy_mask && v->has_joint_temp_c && v->has_gripper_healthy &&
        v->has_gripper_temp_c && v->has_joint_aux_mask;
    if (complete && s_allFinite(v->joint_temp_c) && std::isfinite(v->gripper_temp_c)) {
      ArmDiagnostics d;
      d.uptime_s = v->uptime_s;
      d.tick_count = v->tick_count;
      d.mode_entry_ms = v->mode_entry_ms;
      d.bus_healthy = v->bus_healthy != 0;
      // Wire values above 4 map to BusState::Unknown instead of being cast to a value with no
      // enumerator.
      d.bus_state = v->bus_state <= 4 ? static_cast<BusState>(v->bus_state) : BusState::Unknown;
      d.tx_err_count = v->tx_err_count;
      d.rx_err_count = v->rx_err_count;
      // Bit i of each mask belongs to joint i, for i from 0 to 5. For example, joint_healthy_mask
      // 0x2D (binary 101101) marks joints 0, 2, 3 and 5 healthy.
      for (size_t i = 0; i < 6; ++i) {
        d.joints[i].healthy = ((v->joint_healthy_mask >> i) & 1u) != 0;
        d.joints[i].temp_c = v->joint_temp_c[i];
        d.joints[i].aux_flag = ((v->joint_aux_mask >> i) & 1u) != 0;
      }
      d.gripper.healthy = v->gripper_healthy != 0;
      d.gripper.temp_c = v->gripper_temp_c;
      // The aux mask carries the gripper at bit 6, just past the six joints; gripper health comes
      // from its own field instead.
      d.gripper.aux_flag = ((v->joint_aux_mask >> 6) & 1u) != 0;
      if (onDiagnostics_ != nullptr) onDiagnostics_(callbackUser_, d);
    }
    // As with the status, release runs whether or not the content was delivered.
    if (okp_arm_arm_diagnostics_latest_release(&runtime_, &read) == 0) {
      bump(counters_.latest_released);
    }
  }
  return took;
}

}  // namespace veltor::detail
