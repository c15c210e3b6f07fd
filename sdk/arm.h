// The application's handles on one arm connection.
//
//   Arm          owns its share of the connection: commands by remote call, state, settings,
//                diagnostics, the blocking control loops and the start of active control.
//   Gripper      a copyable handle on the same connection for the gripper.
//   ActiveControl<T>
//                a reader of the newest state and a writer of commands of kind T, used at the
//                caller's own rate instead of a blocking loop.
//   ArmControl   what a control loop's user function receives: receive timing and the means
//                to end the loop.
//
// All of them share the connection core (ArmImpl); the connection closes (the control lease is
// released, every thread joined) when the last of them goes, after a control loop running then
// has been stopped and has returned.
//
//   std::unique_ptr<Arm> arm = Arm::create("udp://127.0.0.1:5080");  // the whole handshake
//   arm->control([](const ArmState& s, ArmControl& c) {
//     JointVel v;
//     v.motion_finished = s.seq > 1000;
//     return v;
//   });
//   auto active = arm->startJointMITControl();
//   active->writeOnce(command);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "connect.h"
#include "discovery.h"
#include "exception.h"
#include "types.h"

namespace veltor {

class ArmImpl;
class Arm;
struct ArmConnectResult;

// Handed by reference to every call of a control loop's user function. Any thread.
class ArmControl {
public:
  explicit ArmControl(ArmImpl* impl = nullptr) noexcept : impl_(impl) {}

  // The firmware's control period (2 ms without a connection).
  Duration firmwarePeriod() const;
  // How long ago the newest arm state arrived; 0 before any did.
  Duration stateAge() const;
  // The smoothed time from a command's timestamp to the arm state that echoed it.
  Duration estimatedLatency() const;
  // Standard deviation of the recent receive intervals, microseconds.
  double receiveJitterUs() const;
  // Arm states per second over the recent receive intervals; 0 until four are known.
  double receiveHz() const;
  // The loop ends after the command now being computed (or at the next state) is sent.
  void finishMotion();
  // The loop ends at once; a loop waiting for a state is woken.
  void stopControl();

private:
  ArmImpl* impl_;
};

// A command stream of kind T at the caller's own rate.
template <class T>
class ActiveControl {
public:
  using Reader = std::function<ArmState()>;
  using Writer = std::function<void(const T&)>;

  ActiveControl(Reader reader, Writer writer)
      : reader_(std::move(reader)), writer_(std::move(writer)) {}
  ActiveControl(ActiveControl&& other) noexcept
      : reader_(std::exchange(other.reader_, nullptr)),
        writer_(std::exchange(other.writer_, nullptr)) {}
  ActiveControl& operator=(ActiveControl&& other) noexcept {
    if (this != &other) {
      reader_ = std::exchange(other.reader_, nullptr);
      writer_ = std::exchange(other.writer_, nullptr);
    }
    return *this;
  }
  ActiveControl(const ActiveControl&) = delete;
  ActiveControl& operator=(const ActiveControl&) = delete;

  // The newest state if nobody has taken it yet, else an all-zero state (seq and time 0).
  // std::bad_function_call once moved from.
  ArmState readOnce() const { return reader_(); }
  // Stamps the command and queues it for sending; CommandException when the connection refuses
  // it (no lease held, a non-finite value, ...). std::bad_function_call once moved from.
  void writeOnce(const T& command) const { writer_(command); }

private:
  Reader reader_;
  Writer writer_;
};

template <class T>
using ControlFunction = std::function<T(const ArmState&, ArmControl&)>;

class Gripper {
public:
  explicit Gripper(Arm& arm);
  Gripper(const Gripper&) = default;
  Gripper(Gripper&&) noexcept = default;
  Gripper& operator=(const Gripper&) = default;
  Gripper& operator=(Gripper&&) noexcept = default;
  ~Gripper() = default;

  // The gripper values of the newest state if nobody has taken it yet, else zeros.
  GripperState readOnce();

  // Blocking loops over the gripper's motor (element 0 of each array is sent), as Arm::control:
  // they share the connection's one loop with the arm's.
  void control(ControlFunction<JointMIT> fn);
  void control(ControlFunction<JointPosVel> fn);
  void control(ControlFunction<JointVel> fn);
  void control(ControlFunction<JointPVT> fn);

  std::unique_ptr<ActiveControl<JointMIT>> startJointMITControl();

private:
  ArmImpl& impl() const;

  std::shared_ptr<ArmImpl> impl_;
};

class Arm {
public:
  // Connecting. Every road ends in a connection core built on a transport, whose constructor
  // runs the handshake (identity, protocol version, USB serial check, control lease, settings).
  //   connect(descriptor)  the USB bulk device of a discovered descriptor
  //   connect(selector)    discovery and selection first (probing when the selector needs it)
  //   connect()            the only controller listed
  // report every failure in the result. create takes "usb://...", "serial://PATH" or
  // "udp://ADDRESS[:PORT]" (the local address to bind; port 5080 when absent) and reports a
  // failure as one line on standard error and an empty result.
  static ArmConnectResult connect(const DeviceDescriptor& descriptor);
  static ArmConnectResult connect(const DeviceSelector& selector);
  static ArmConnectResult connect();
  static std::unique_ptr<Arm> create(const std::string& uri);

  // Takes a share of a connection core that has completed its handshake (the connect
  // operations build it with std::make_shared).
  explicit Arm(std::shared_ptr<ArmImpl> impl);
  Arm(Arm&& other) noexcept;
  Arm& operator=(Arm&& other) noexcept;
  Arm(const Arm&) = delete;
  Arm& operator=(const Arm&) = delete;
  ~Arm();

  // An Arm that has been moved from holds no connection: it reports Closed, waitUntilReady
  // gives false, and every other operation throws InvalidOperationException.

  ArmState readOnce();
  void home();
  void enable();
  void drag();
  void disable();
  void automaticErrorRecovery();
  // Ends a running control loop; nothing is sent to the controller.
  void stop();

  // Motors 1 to 7 (7 is the gripper's). Failures give an empty result or false.
  std::optional<float> readMotorRegister(uint8_t motor, MotorRegister reg);
  bool writeMotorRegister(uint8_t motor, MotorRegister reg, float value);
  bool storeParameters(uint8_t motor);
  bool setZeroPoint(uint8_t motor);

  uint32_t firmwarePeriodUs() const;
  // References into the connection, valid while this Arm holds it. setCustomName and
  // setDeviceSettings change what they show; do not read them while one of those runs on
  // another thread.
  const DeviceInfo& deviceInfo() const;
  const DeviceSettings& deviceSettings() const;
  bool setCustomName(const std::string& name);
  bool setDeviceSettings(const DeviceSettings& settings);
  ArmDiagnostics readDiagnostics();

  ArmConnectionState connectionState() const;
  bool waitUntilReady(std::chrono::milliseconds timeout);

  // The connection's gripper, made on the first call; the same object afterwards.
  Gripper& gripper();

  // Blocking control loops: `fn` is called once per new arm state in this thread and its
  // command sent, until a command has motion_finished set or the loop is stopped. A silence
  // of the controller (no state arrived for max(500 ms, 50 firmware periods), whoever took the
  // states) ends the loop with NetworkException. One loop at a time per connection: a loop
  // started while another runs (the gripper's included) throws InvalidOperationException and
  // sends nothing. Destroying the last handle of the connection (Arm, Gripper copy or
  // ActiveControl) while a loop runs, on another thread or inside `fn`, ends the loop as stop()
  // does; the connection then closes in the loop's thread once the loop has returned.
  void control(ControlFunction<JointMIT> fn);
  void control(ControlFunction<JointPosVel> fn);
  void control(ControlFunction<JointVel> fn);
  void control(ControlFunction<JointPVT> fn);
  void control(ControlFunction<CartesianPose> fn);
  void control(ControlFunction<CartesianVelocities> fn);

  // Active control: refused with CommandException when the firmware does not advertise the
  // command kind (nothing is sent); otherwise the controller is put into host control and the
  // kind's motor control mode first.
  std::unique_ptr<ActiveControl<JointMIT>> startJointMITControl();
  std::unique_ptr<ActiveControl<JointPosVel>> startJointPosVelControl();
  std::unique_ptr<ActiveControl<JointVel>> startJointVelControl();
  std::unique_ptr<ActiveControl<JointPVT>> startJointPVTControl();
  std::unique_ptr<ActiveControl<CartesianPose>> startCartesianPoseControl();
  std::unique_ptr<ActiveControl<CartesianVelocities>> startCartesianVelocityControl();

private:
  friend class Gripper;
  ArmImpl& impl() const;

  std::shared_ptr<ArmImpl> impl_;
  std::unique_ptr<Gripper> gripper_;
};

// The outcome of Arm::connect: the arm, or why there is none. Destroying a result that still
// holds its arm disconnects that arm.
struct ArmConnectResult {
  std::unique_ptr<Arm> arm;                  // empty unless error is None
  std::optional<DeviceDescriptor> device;    // the descriptor connected or refused
  std::vector<DeviceDescriptor> candidates;  // every match when a selection found several
  ArmConnectionError error = ArmConnectionError::None;
  std::error_code error_code{0, std::system_category()};
  std::string detail;  // for people; empty on success

  ArmConnectResult() = default;
  ArmConnectResult(ArmConnectResult&&) noexcept = default;
  ArmConnectResult& operator=(ArmConnectResult&&) noexcept = default;
  ArmConnectResult(const ArmConnectResult&) = delete;
  ArmConnectResult& operator=(const ArmConnectResult&) = delete;
};

}  // namespace veltor
