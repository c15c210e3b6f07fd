// The arm SDK's protocol engine for one controller link: the link core's host executor (one link
// context, one worker thread, the outbox of streamed messages) and one arm runtime, with on top
//   - eight operation slots through which callers run remote calls and collect their results,
//     one call at a time, lease acquires ahead of the others; a call whose answer has not come
//     sends its very request again a few times, so that one lost answer is not a failure;
//   - the control lease, renewed by the executor at half its granted duration (ahead of an
//     ordinary call that would hold the renewal back, and again while a renewal goes
//     unanswered), dropped only when it expires without a successful renewal;
//   - the streamed-command senders, which encode a command and send it from the caller's thread
//     when the link's transmit slot is free, else leave it in the outbox for the executor;
//   - the telemetry intake, which hands arm states and diagnostics to two callbacks.
//
//   OkpQuillnetEndpoint ep;
//   ep.initialize(config);                 // link and runtime set-up
//   ep.attachDirectTransport(transport);   // or setSink(...) and feedBytes(...) for bytes
//   ep.setCallbacks(on_status, on_diagnostics, user);
//   ep.start();                            // the executor thread begins
//   auto s = ep.getDeviceInfo(1000);       // queued; the id comes back at once
//   ep.waitOperation(s.id, 1500ms, r);     // sleeps until the call ends or the wait runs out
//   ep.takeDeviceInfo(s.id, r, info);      // the result, and the slot is free again
//   ep.abandonOperation(id, r);            // a waiter that gives up: never leave a slot behind
//   ep.stop();                             // every waiter is answered, the thread joined
//
// Every operation returns an OkpEndpointStatus and never throws (but for std::system_error from a
// failed mutex lock). The object is large (all of its storage is inline) and never copied.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "link/host/executor.h"
#include "link/qn_link.h"
#include "protocol/okp_arm_runtime.h"
#include "sdk/transport.h"
#include "sdk/types.h"

struct qn_rpc_client_result;

namespace veltor::detail {

// The result of every endpoint operation. The numbers appear in the connection's failure texts.
enum class OkpEndpointStatus : uint8_t {
  Ok = 0,
  NotReady = 1,          // not initialised, not started, already started, a forbidding state
  NoCapacity = 2,        // no free operation slot; outbox or buffer full
  Busy = 3,              // still pending: a wait that ran out, a lease call in progress
  InvalidArgument = 4,   // out of range, not finite, a zero period
  Unsupported = 5,       // the transport cannot attach directly; a command kind not advertised
  NoLease = 6,           // no control lease is held
  UnknownOperation = 7,  // no slot holds that operation id
  EncodeFailed = 8,      // a streamed command could not be encoded
  Failed = 9,            // any other link or runtime error; a call that failed on the link
  TimedOut = 10,         // the remote call timed out; the lease expired
  Cancelled = 11,        // cancelled, or the executor is not running
  RemoteError = 12,      // the controller answered with a non-zero status
  ProtocolError = 13     // a response missing fields or not decoding; storage that does not fit
};

// The remote calls, with the request message each sends.
enum class RpcKind : uint8_t {
  None = 0,
  AcquireControlLease = 1,    // 0x6209
  ReleaseControlLease = 2,    // 0x620b
  GetDeviceInfo = 3,          // 0x6215
  SetDeviceInfo = 4,          // 0x6217
  GetDeviceSettings = 5,      // 0x6228
  SetDeviceSettings = 6,      // 0x622a
  SetArmControlMode = 7,      // 0x6219
  SetGripperControlMode = 8,  // 0x621b
  SetArmMode = 9,             // 0x6225
  Home = 10,                  // 0x6201
  SetZero = 11,               // 0x6107
  ClearError = 12,            // 0x6109
  ClearFaults = 13,           // 0x6205
  EmergencyStop = 14,         // 0x6303
  MotorRegisterRead = 15,     // 0x621d
  MotorRegisterWrite = 16,    // 0x621f
  MotorStoreParameters = 17,  // 0x6221
  MotorSetZero = 18           // 0x6223
};

// The controller's arm mode as setArmMode sends it; 3 and 4 are sent unchanged too.
enum class OkpArmMode : uint8_t { Pc = 0, Drag = 1, Disabled = 2 };

// A motor control mode of the arm or the gripper (the Cartesian kinds use Mit).
enum class OkpMotorControlMode : uint8_t { Mit = 1, PositionVelocity = 2, Velocity = 3, Pvt = 4 };

enum class OkpOperationState : uint8_t {
  None = 0,       // a free slot
  Queued = 1,     // submitted (or begun in the runtime but not yet sent)
  Sending = 2,    // taken by the executor; request handed to the link
  Delivered = 3,  // request acknowledged by the link, or given up on by it (link set) while
                  // the response is still awaited until the call's timeout
  Succeeded = 4,
  TimedOut = 5,
  Cancelled = 6,
  Failed = 7,     // link or send failure
  Rejected = 8    // the call completed with an error status
};

enum class OkpLeaseState : uint8_t {
  None = 0,
  AcquireQueued = 1,
  Acquiring = 2,
  Held = 3,
  RenewQueued = 4,
  Renewing = 5,
  ReleaseQueued = 6,
  Releasing = 7,
  Lost = 8,    // an acquire timed out, or the lease expired before a renewal succeeded
  Failed = 9   // an acquire or release failed or was refused
};

struct OkpQuillnetEndpointConfig {
  int (*random)(const void* user, uint64_t* out) = nullptr;  // 0 and a value on success
  void* random_user = nullptr;
  uint16_t max_retransmits = 2;
  int32_t ack_timeout_ms = 20;  // 1 to 0x7FFFFFFE
};

// The configuration of an arm connection's endpoint (and a probe's): the platform's random source
// seeds the link session id and the first operation id; 2 retransmissions, 20 ms acknowledgements.
OkpQuillnetEndpointConfig platformEndpointConfig();

struct OkpSubmitResult {
  OkpEndpointStatus status = OkpEndpointStatus::Ok;
  uint64_t id = 0;  // 0 unless the status is Ok
};

struct OkpOperationResult {
  uint64_t id = 0;
  uint32_t runtime_operation_id = 0;
  OkpOperationState state = OkpOperationState::None;
  OkpEndpointStatus status = OkpEndpointStatus::UnknownOperation;
  int32_t domain = 0;  // status the controller answered
  int32_t link = 0;    // error code of the link and RPC layer
};

struct OkpControlLease {
  OkpLeaseState state = OkpLeaseState::None;
  OkpEndpointStatus status = OkpEndpointStatus::NoLease;  // of the last lease call that ended
  int32_t domain = 0;
  uint64_t token = 0;        // 0: none
  uint32_t duration_ms = 0;  // as granted (and acted on); 0 when none is held
  // What the call that granted the lease held now asked for: a controller may grant less, so
  // this alone tells whether the lease granted last is the one a caller asked for.
  uint32_t asked_ms = 0;
};

// One arm state as the endpoint hands it on: the ArmState, then the controller's latency
// reference (the host microsecond time it echoes; 0 while it has none to echo) and the
// publication number of the arm-status slot it was read from (never 0, never repeated).
struct OkpArmStatusSnapshot : ArmState {
  uint64_t latency_reference_us = 0;
  uint64_t slot_sequence = 0;
};

struct OkpEndpointStats {
  uint64_t events_delivered = 0;
  uint64_t event_errors = 0;
  uint64_t progress_rounds = 0;
  uint64_t rpc_timeouts = 0;
  uint64_t latest_acquired = 0;
  uint64_t latest_released = 0;
  uint64_t operations_started = 0;
  uint64_t operations_finished = 0;
  uint64_t operations_cancelled = 0;
  uint64_t runtime_storage_bytes = 0;
};

// The rules a DeviceSettings must satisfy to be sent or accepted: period 100..1,000,000 us,
// every float finite, each torque-fold set ordered and not negative, each joint's min < max.
bool isValidDeviceSettings(const DeviceSettings& settings);

class OkpQuillnetEndpoint {
public:
  using StatusCallback = void (*)(void* user, const OkpArmStatusSnapshot& status) noexcept;
  using DiagnosticsCallback = void (*)(void* user, const ArmDiagnostics& diagnostics) noexcept;
  using SinkFn = int (*)(void* user, uint32_t token, const uint8_t* frame, size_t length);

  static constexpr size_t kSlotCount = 8;
  static constexpr size_t kRenewalSlot = 7;  // the ordinary calls use slots 0 to 6
  static constexpr size_t kNoSlot = 8;
  static constexpr uint32_t kMaxTimeoutMs = 0x7FFFFFFEu;

  OkpQuillnetEndpoint();
  ~OkpQuillnetEndpoint();
  OkpQuillnetEndpoint(const OkpQuillnetEndpoint&) = delete;
  OkpQuillnetEndpoint& operator=(const OkpQuillnetEndpoint&) = delete;

  // ---- Lifecycle (the owner's thread) ----
  OkpEndpointStatus initialize(const OkpQuillnetEndpointConfig& config);
  OkpEndpointStatus setSink(SinkFn sink, void* user);
  // Any one feeding thread: received COBS bytes (the byte-oriented way).
  OkpEndpointStatus feedBytes(const uint8_t* data, size_t length, size_t& consumed);
  OkpEndpointStatus attachDirectTransport(Transport& transport);
  OkpEndpointStatus setCallbacks(StatusCallback on_status, DiagnosticsCallback on_diagnostics,
                                 void* user);
  OkpEndpointStatus start();
  // Joins the executor; from a callback on the executor thread it only asks it to stop. Every
  // unfinished operation reads Cancelled afterwards and the lease None.
  void stop();
  OkpEndpointStats stats() const;

  // ---- Remote calls (any thread). Timeouts are milliseconds, 1 to 0x7FFFFFFE. ----
  OkpSubmitResult getDeviceInfo(uint32_t timeout_ms);
  OkpSubmitResult setDeviceInfo(std::string_view custom_name, uint32_t timeout_ms);
  OkpSubmitResult getDeviceSettings(uint32_t timeout_ms);
  OkpSubmitResult setDeviceSettings(const DeviceSettings& settings, uint32_t timeout_ms);
  OkpSubmitResult setArmControlMode(OkpMotorControlMode mode, uint32_t timeout_ms);
  OkpSubmitResult setGripperControlMode(OkpMotorControlMode mode, uint32_t timeout_ms);
  OkpSubmitResult setArmMode(OkpArmMode mode, uint32_t timeout_ms);
  OkpSubmitResult home(uint32_t timeout_ms);
  OkpSubmitResult setZero(uint8_t joint, uint32_t timeout_ms);     // joints 0 to 5
  OkpSubmitResult clearError(uint8_t joint, uint32_t timeout_ms);  // joints 0 to 5
  OkpSubmitResult clearFaults(uint32_t timeout_ms);
  OkpSubmitResult emergencyStop(uint32_t timeout_ms);
  OkpSubmitResult readMotorRegister(uint8_t motor, uint8_t register_id, uint32_t timeout_ms);
  OkpSubmitResult writeMotorRegister(uint8_t motor, uint8_t register_id, float value,
                                     uint32_t timeout_ms);
  OkpSubmitResult storeMotorParameters(uint8_t motor, uint32_t timeout_ms);
  OkpSubmitResult setMotorZero(uint8_t motor, uint32_t timeout_ms);  // motors 0 to 6

  // ---- Results (any thread) ----
  // Fills `result` and returns its status: Ok both while the call runs and once it succeeded
  // (read result.state); UnknownOperation for an id no slot holds.
  OkpEndpointStatus inspectOperation(uint64_t id, OkpOperationResult& result) const;
  // Sleeps until the call ends or the wait runs out: its status once ended, Busy while it still
  // runs, InvalidArgument for a negative wait, UnknownOperation when the id is (or goes) unknown.
  // The slot stays occupied: take or abandon it afterwards.
  OkpEndpointStatus waitOperation(uint64_t id, std::chrono::milliseconds wait,
                                  OkpOperationResult& result) const;
  // An ended call: the result, its status, and the slot is freed. A running one: Busy, kept.
  OkpEndpointStatus takeOperation(uint64_t id, OkpOperationResult& result);
  // As takeOperation, for the call's own kind only (UnknownOperation and nothing touched for
  // another kind); the value is copied only when the call succeeded with a valid answer.
  OkpEndpointStatus takeDeviceInfo(uint64_t id, OkpOperationResult& result, DeviceInfo& info);
  OkpEndpointStatus takeDeviceSettings(uint64_t id, OkpOperationResult& result,
                                       DeviceSettings& settings);
  OkpEndpointStatus takeMotorRegister(uint64_t id, OkpOperationResult& result, float& value);
  // Gives the operation up; the id is unknown afterwards and the slot never stays occupied.
  //   ended:   as takeOperation (its status; the slot is freed);
  //   queued:  Cancelled - removed, it is never sent;
  //   running: Busy - it runs to its end (its request is already on its way) and its slot is
  //            freed then; a lease call still updates the lease.
  OkpEndpointStatus abandonOperation(uint64_t id, OkpOperationResult& result);
  OkpEndpointStatus abandonOperation(uint64_t id);
  // Ends the running call, here and now, if its caller has abandoned it (an answer the
  // controller may still send is dropped): a connection that is closing sends its lease release
  // without waiting behind a call nobody waits for.
  void cancelAbandoned();

  // ---- Control lease (any thread) ----
  OkpSubmitResult acquireControlLease(uint32_t lease_ms, uint32_t timeout_ms);
  OkpSubmitResult releaseControlLease(uint32_t timeout_ms);
  OkpControlLease controlLease() const;
  // The lease duration every later automatic renewal asks for (until an acquire of the caller's
  // is granted another), also a renewal already queued; a renewal granted meanwhile with another
  // duration is followed at once by one that asks this. With `renew_now` a held lease is renewed
  // with it at once, ahead of ordinary calls, and again after every unanswered try. NotReady
  // before start, InvalidArgument outside 1..0x7FFFFFFE.
  OkpEndpointStatus setRenewalDuration(uint32_t lease_ms, bool renew_now);

  // ---- Streamed commands (any thread; need a started endpoint and a held lease) ----
  OkpEndpointStatus sendJointMit(const JointMIT& command, uint32_t period_us,
                                 uint64_t timestamp_us);
  OkpEndpointStatus sendGripperMit(const JointMIT& command, uint32_t period_us,
                                   uint64_t timestamp_us);
  OkpEndpointStatus sendJointPositionVelocity(const JointPosVel& command, uint64_t timestamp_us);
  OkpEndpointStatus sendJointVelocity(const JointVel& command, uint64_t timestamp_us);
  OkpEndpointStatus sendJointPvt(const JointPVT& command, uint64_t timestamp_us);
  OkpEndpointStatus sendCartesianPose(const CartesianPose& command, uint32_t period_us,
                                      uint64_t timestamp_us);
  OkpEndpointStatus sendCartesianVelocity(const CartesianVelocities& command, uint32_t period_us,
                                          uint64_t timestamp_us);
  OkpEndpointStatus sendGripperPositionVelocity(const JointPosVel& command, uint64_t timestamp_us);
  OkpEndpointStatus sendGripperVelocity(const JointVel& command, uint64_t timestamp_us);
  OkpEndpointStatus sendGripperPvt(const JointPVT& command, uint64_t timestamp_us);

  // The link-core code as an endpoint status.
  static OkpEndpointStatus s_endpointStatus(int code);
  // The 32-bit operation-id seed of the runtime's RPC client for a drawn session value: at most
  // 2^31 - 1, so that at least 2^31 ids lie ahead of it; never 0.
  static uint32_t s_operationIdSeed(uint64_t drawn);

private:
  struct DecodedDeviceInfo {
    Version protocol_version;
    Version fw_version;
    char board_name[32] = {};
    char custom_name[32] = {};
    char serial_number[32] = {};
    uint8_t board_name_length = 0;
    uint8_t custom_name_length = 0;
    uint8_t serial_number_length = 0;
    uint8_t fw_type = 0xFF;
    uint64_t command_capabilities = 0;
    bool valid = false;
  };

  struct OperationRequest {
    DeviceSettings settings;
    char custom_name[32] = {};
    uint8_t custom_name_length = 0;
    uint64_t lease_token = 0;
    uint32_t lease_duration_ms = 0;
    uint8_t motor = 0;
    uint8_t register_id = 0;
    uint8_t arm_mode = 0;
    uint8_t control_mode = 1;
    float value = 0.0f;
  };

  struct OperationSlot {
    uint64_t id = 0;
    uint32_t runtime_operation_id = 0;
    uint32_t timeout_ms = 0;
    OperationRequest request;
    RpcKind kind = RpcKind::None;
    OkpOperationState state = OkpOperationState::None;
    OkpEndpointStatus status = OkpEndpointStatus::UnknownOperation;
    int32_t domain = 0;
    int32_t link = 0;
    DecodedDeviceInfo device_info;
    DeviceSettings device_settings;
    float register_value = 0.0f;
    bool settings_valid = false;
    bool register_value_valid = false;
    uint32_t started_ms = 0;    // when the executor started it (its clock)
    uint32_t next_send_ms = 0;  // when its request goes again if no answer has come
    uint8_t resends = 0;        // times its request went again
    bool renewal = false;    // an internal lease renewal: nobody takes it
    bool abandoned = false;  // its caller gave it up: freed when it ends, unknown to callers
    bool in_use = false;
  };

  // What a finished call decoded, carried from the decode (outside the lock) into the slot.
  struct Decoded {
    DecodedDeviceInfo device_info;
    DeviceSettings device_settings;
    float register_value = 0.0f;
    bool settings_valid = false;
    bool register_value_valid = false;
    uint64_t lease_token = 0;
    uint32_t lease_duration_ms = 0;
  };

  // Executor hooks.
  static int s_transportService(void* self);
  static void s_quiesce(void* self);
  static bool s_applicationProgress(void* self, qn_ctx& ctx, uint32_t now);
  static uint32_t s_applicationDeadline(const void* self, uint32_t now);
  static uint32_t s_transportDeadline(const void* self, uint32_t now);
  static int s_onEvent(void* self, qn_ctx& ctx, const qn_event_t& event, uint32_t now);
  static void s_transportWake(void* self) noexcept;
  static void s_transportReadable(void* transport);

  bool s_progress(qn_ctx& ctx, uint32_t now);
  void s_stopOnOwner();

  // Operations.
  static bool s_terminal(OkpOperationState state);
  static OkpOperationState s_operationState(uint32_t rpc_state);
  static OkpOperationResult s_result(const OperationSlot& slot);
  static bool s_validTimeout(uint32_t timeout_ms);
  OkpSubmitResult s_submit(RpcKind kind, uint32_t timeout_ms, const OperationRequest& request,
                           bool renewal);
  OkpSubmitResult s_submitLocked(RpcKind kind, uint32_t timeout_ms,
                                 const OperationRequest& request, bool renewal);
  size_t s_allocateSlot(bool renewal) const;
  size_t s_findSlot(uint64_t id) const;
  size_t s_findQueuedSlot() const;
  void s_freeSlot(size_t index);
  bool s_sendRequest(const OperationSlot& call, qn_ctx& ctx, uint32_t now, uint32_t resend_id,
                     okp_arm_runtime_result& r);
  bool s_startNext(qn_ctx& ctx, uint32_t now);
  bool s_resendWaiting(const OperationSlot& slot) const;
  bool s_finishActive(qn_ctx& ctx, uint32_t now);
  bool s_resend(size_t index, const OperationSlot& call, qn_ctx& ctx, uint32_t now);
  bool s_finalize(size_t index, const qn_rpc_client_result& call, qn_ctx& ctx, uint32_t now);
  void s_releaseRuntimeOperation(uint32_t runtime_operation_id);
  template <class Fill>
  OkpEndpointStatus s_takeTyped(uint64_t id, RpcKind a, RpcKind b, OkpOperationResult& result,
                                Fill&& fill);

  // Lease bookkeeping, under the mutex.
  static bool s_isRenew(const OperationSlot& slot);
  bool s_renewalOfALostLease(const OperationSlot& slot) const;
  void s_leaseQueued(const OperationSlot& slot);
  void s_leaseStarted(const OperationSlot& slot);
  void s_leaseRefused(const OperationSlot& slot, OkpEndpointStatus status, uint32_t now);
  void s_leaseUnanswered(OkpEndpointStatus status, uint32_t now);
  void s_leaseFinished(const OperationSlot& slot, OkpOperationState state,
                       OkpEndpointStatus status, int32_t domain, const Decoded& decoded,
                       uint32_t now);
  void s_leaseWithdrawn(const OperationSlot& slot);
  bool s_expireLease(uint32_t now);
  bool s_scheduleRenewal(uint32_t now);
  size_t s_submitRenewalLocked();
  size_t s_renewAheadOf(size_t index, uint32_t now);
  OkpEndpointStatus s_commandToken(uint64_t& token) const;

  // Streamed commands and telemetry.
  OkpEndpointStatus s_submitLatestPayload(uint16_t message_id, const uint8_t* data,
                                          size_t length);
  template <class View, class Encode>
  OkpEndpointStatus s_sendView(uint16_t message_id, View& view, Encode encode, size_t capacity);
  bool s_drainLatest();

  // 1. The executor; it owns the link context.
  quillnet::host::Executor executor_;
  // 2. The direct transport, once attached.
  Transport* transport_ = nullptr;
  // 3, 4. The arm runtime and its storage.
  okp_arm_runtime runtime_{};
  alignas(16) uint8_t runtimeStorage_[4096] = {};
  // 5. The link buffers.
  uint8_t txPayload_[256] = {};
  uint8_t txFrame_[320] = {};
  uint8_t ackFrame_[64] = {};
  uint8_t rxRing_[4096] = {};
  uint8_t rxFrame_[320] = {};
  // 6.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // 7.
  OperationSlot slots_[kSlotCount];
  size_t active_ = kNoSlot;
  uint64_t nextId_ = 1;
  bool cancelAbandoned_ = false;  // the executor ends the running call if it is abandoned
  // 8.
  OkpControlLease lease_;
  uint32_t renewalDeadline_ = 0;
  uint32_t expiryDeadline_ = 0;
  uint32_t requestedDurationMs_ = 0;
  // 9. Set before start only; the executor reads them without the lock.
  StatusCallback onStatus_ = nullptr;
  DiagnosticsCallback onDiagnostics_ = nullptr;
  void* callbackUser_ = nullptr;
  // 10.
  bool initialized_ = false;
  bool started_ = false;
  bool stopped_ = false;  // the executor has stopped (or is stopping) for good
  // 11.
  std::atomic<uint64_t> runtimeStorageBytes_{0};
  // 12.
  std::atomic<uint32_t> commandSequence_{0};
  // 13. Written by the executor, read by the senders' threads.
  std::atomic<uint64_t> capabilities_{0};
  // 14.
  struct Counters {
    std::atomic<uint64_t> events_delivered{0}, event_errors{0}, progress_rounds{0},
        rpc_timeouts{0}, latest_acquired{0}, latest_released{0}, operations_started{0},
        operations_finished{0}, operations_cancelled{0};
  } counters_;
  // The executor thread's widening of the status slot's 32-bit stamp.
  uint32_t lastStatusStamp_ = 0;
  uint64_t statusStampEpoch_ = 0;
};

}  // namespace veltor::detail
