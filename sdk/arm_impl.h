// One live connection to one arm controller. It owns the transport and the protocol endpoint,
// performs the connection handshake in its constructor (endpoint set-up, identity, protocol
// version, serial check, control lease, settings), keeps the newest arm state and diagnostics,
// runs the remote commands with fixed timeouts and failure texts, the blocking control loops and
// the streamed-command senders, and estimates receive timing. Arm, Gripper and every
// ActiveControl share it; it closes when the last of them goes, or, when a control loop runs
// then, once that loop (which holds a share of its own) has been stopped and has returned.
//
// Threads: the callers' threads (construction, every operation, the loops); the endpoint's
// executor thread (the telemetry callbacks and the byte sink). Three mutexes of its own are never
// held together: the state mutex (newest state, its sequences, diagnostics), the latency mutex
// (the estimator) and the control-mode mutex (cached motor control modes, held across a mode
// switch); a fourth, the cache mutex, guards the cached identity and settings and is never held
// while another is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "link/host/futex.h"
#include "sdk/arm.h"
#include "sdk/latency.h"
#include "sdk/okp_endpoint.h"
#include "sdk/transport.h"
#include "sdk/types.h"

namespace veltor {

class ArmImpl {
public:
  // Builds and verifies the connection; throws NetworkException, ProtocolException,
  // IncompatibleVersionException or CommandException, and nothing of the connection survives a
  // throw. `usb_serial` is the serial number of the USB descriptor, empty when unknown.
  ArmImpl(std::unique_ptr<Transport> transport, std::string usb_serial);
  ~ArmImpl();
  ArmImpl(const ArmImpl&) = delete;
  ArmImpl& operator=(const ArmImpl&) = delete;

  // ---- State and information (any thread) ----
  ArmState readOnce();
  ArmDiagnostics readDiagnostics();
  ArmState s_latestState() const;
  ArmConnectionState connectionState() const;
  bool waitUntilReady(std::chrono::milliseconds timeout);

  const DeviceInfo& deviceInfo() const { return deviceInfo_; }
  const DeviceSettings& deviceSettings() const { return deviceSettings_; }
  uint32_t firmwarePeriodUs() const { return firmwarePeriodUs_.load(std::memory_order_relaxed); }
  // The cached capability bits, read under the cache mutex.
  uint64_t commandCapabilities() const;

  // ---- Remote commands (any thread; each blocks until its result or its wait limit) ----
  void enable();
  void drag();
  void disable();
  void home();
  void automaticErrorRecovery();
  std::optional<float> readMotorRegister(uint8_t motor, MotorRegister reg);
  bool writeMotorRegister(uint8_t motor, MotorRegister reg, float value);
  bool storeParameters(uint8_t motor);
  bool setZeroPoint(uint8_t motor);
  bool setCustomName(std::string_view name);
  bool setDeviceSettings(const DeviceSettings& settings);

  // ---- Control (the loops run in the caller's thread) ----
  // Ends a running loop and wakes it; no remote call. Any thread.
  void stop();
  void s_requestPcMode();
  void s_ensureMode(detail::OkpMotorControlMode mode);
  void s_ensureGripperMode(detail::OkpMotorControlMode mode);
  void s_controlLoop(ControlFunction<JointMIT> fn);
  void s_controlLoop(ControlFunction<JointPosVel> fn);
  void s_controlLoop(ControlFunction<JointVel> fn);
  void s_controlLoop(ControlFunction<JointPVT> fn);
  void s_controlLoop(ControlFunction<CartesianPose> fn);
  void s_controlLoop(ControlFunction<CartesianVelocities> fn);
  void s_gripperLoop(ControlFunction<JointMIT> fn);
  void s_gripperLoop(ControlFunction<JointPosVel> fn);
  void s_gripperLoop(ControlFunction<JointVel> fn);
  void s_gripperLoop(ControlFunction<JointPVT> fn);
  // Stamp and queue one command; CommandException when the endpoint refuses it.
  void s_sendCommand(const JointMIT& command);
  void s_sendCommand(const JointPosVel& command);
  void s_sendCommand(const JointVel& command);
  void s_sendCommand(const JointPVT& command);
  void s_sendCommand(const CartesianPose& command);
  void s_sendCommand(const CartesianVelocities& command);
  void s_sendGripperCommand(const JointMIT& command);
  void s_sendGripperCommand(const JointPosVel& command);
  void s_sendGripperCommand(const JointVel& command);
  void s_sendGripperCommand(const JointPVT& command);
  static void s_requireCommand(detail::OkpEndpointStatus status, const char* label);

  // How long a control loop waits for an arm state before it gives the controller up.
  std::chrono::milliseconds silenceLimit() const;

  // ---- Callbacks (static; the user pointer is the ArmImpl) ----
  static int s_wireSink(void* user, uint32_t token, const uint8_t* data, size_t length);
  static void s_onPhysData(void* user, const uint8_t* data, size_t length);
  static void s_onArmStatus(void* user, const detail::OkpArmStatusSnapshot& status) noexcept;
  static void s_onDiagnostics(void* user, const ArmDiagnostics& diagnostics) noexcept;

  static bool s_validJointId(uint8_t motor) { return motor >= 1 && motor <= 7; }
  static uint8_t s_wireJointId(uint8_t motor) { return static_cast<uint8_t>(motor - 1); }

  // The endpoint, for tests and benchmarks that look at the connection's link.
  const detail::OkpQuillnetEndpoint& endpoint() const { return endpoint_; }

  // Test seam: called on the homing caller's thread each time the endpoint has refused one of
  // homing's lease acquires (of `lease_ms`) as busy, before the refusal is judged, so that a test
  // can hold that moment open while the lease call in the way ends. Set it before home() runs.
  void setLeaseRefusedSeam(std::function<void(uint32_t lease_ms)> seam) {
    leaseRefusedSeam_ = std::move(seam);
  }

private:
  friend class ArmControl;

  void s_requireOperation(detail::OkpSubmitResult submitted, std::chrono::milliseconds wait,
                          const char* label);
  bool s_operationSucceeded(detail::OkpSubmitResult submitted, std::chrono::milliseconds wait);
  // An acquire that waits out another lease call in flight (a renewal, mostly) instead of being
  // refused as busy: until `deadline`, or, with `end_once_granted`, until a lease call that asked
  // for `lease_ms` has been granted meanwhile (still the refusal then).
  detail::OkpSubmitResult s_acquireLease(uint32_t lease_ms, uint32_t timeout_ms,
                                         std::chrono::steady_clock::time_point deadline,
                                         bool end_once_granted);
  bool s_leaseGrantedAsAsked(uint32_t lease_ms) const;
  void s_restoreLease(bool required);
  bool s_awaitLeaseGrant(std::chrono::steady_clock::time_point deadline);
  void s_releaseLease() noexcept;
  bool s_takeLatestState(ArmState& out);
  // When a control loop that started at `started` gives the controller up, counted from the
  // arrival of the newest state (whoever took it) and never from before the loop's start.
  std::chrono::steady_clock::time_point s_silenceDeadline(
      std::chrono::steady_clock::time_point started) const;
  void s_feedBytes(const uint8_t* data, size_t length);
  DeviceInfo s_fetchDeviceInfo();
  void s_fetchDeviceSettings();
  void s_shutdownEndpoint();
  void s_ensure(detail::OkpMotorControlMode mode, bool gripper);
  template <class Command, class ModeCall, class Send>
  void s_runLoop(ControlFunction<Command>& fn, ModeCall mode_call, Send send);

  // 1, 2.
  std::unique_ptr<Transport> transport_;
  detail::OkpQuillnetEndpoint endpoint_;
  bool direct_ = true;
  // 3. The wake-up between the telemetry thread and a control loop: a count, released by a
  // status (once per burst) and by the stop operations, acquired by the loop. A futex word, so
  // that the status that wakes a sleeping loop costs one system call and one that finds it busy
  // none.
  quillnet::host::WakeCount wake_;
  std::atomic<bool> statusPending_{false};
  // 4 - 8.
  mutable std::mutex stateMutex_;
  ArmState latestState_{};
  uint64_t latestSequence_ = 0;
  uint64_t takenSequence_ = 0;
  ArmDiagnostics latestDiagnostics_{};
  // The steady clock's count when the newest state arrived; 0 before any did. An atomic of its
  // own, read by a waiting loop without the state mutex.
  std::atomic<std::chrono::steady_clock::rep> latestArrival_{0};
  // 9 - 11. The cache mutex guards the writes of the identity and the settings and the copies
  // taken from them; the period is read every control cycle, so it is an atomic of its own.
  mutable std::mutex cacheMutex_;
  DeviceInfo deviceInfo_{};
  DeviceSettings deviceSettings_{};
  std::atomic<uint32_t> firmwarePeriodUs_{2000};
  // 12.
  std::atomic<bool> running_{false};
  // Held by the one loop that may run on this connection, from its start until it has left;
  // a loop started meanwhile is refused.
  std::atomic<bool> loopClaimed_{false};
  ArmControl control_{this};
  std::mutex modeMutex_;
  std::atomic<bool> stopRequested_{false};
  detail::OkpMotorControlMode armMode_ = detail::OkpMotorControlMode::Mit;
  bool armModeValid_ = false;
  detail::OkpMotorControlMode gripperMode_ = detail::OkpMotorControlMode::Mit;
  bool gripperModeValid_ = false;
  mutable std::mutex latencyMutex_;
  detail::LatencyEstimator estimator_;
  std::function<void(uint32_t)> leaseRefusedSeam_;
};

}  // namespace veltor
