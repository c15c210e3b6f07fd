// Arm, Gripper and the start of active control: thin handles that forward to the shared
// connection core.
#include "sdk/arm.h"

#include <memory>
#include <utility>

#include "sdk/arm_impl.h"
#include "sdk/connect.h"
#include "sdk/transport.h"

namespace veltor {

namespace {

using detail::OkpMotorControlMode;

constexpr const char* kNoConnection = "Arm holds no connection";

// The handles (an Arm, its Gripper copies, the functions of every ActiveControl made from them)
// hold the core through one shared pointer whose deleter is this: when the last handle goes, it
// stops a loop still running on the core and drops the handles' share. A loop holds a share of
// its own (loopShare), so the core's shutdown (lease release, endpoint stop, joins) waits until
// the loop has left the core, and then runs on the loop's thread.
struct HandleShare {
  std::shared_ptr<ArmImpl> core;

  void operator()(ArmImpl* impl) noexcept {
    impl->stop();
    core.reset();
  }
};

std::shared_ptr<ArmImpl> handleOf(std::shared_ptr<ArmImpl> core) {
  if (!core) return core;
  ArmImpl* impl = core.get();
  return std::shared_ptr<ArmImpl>(impl, HandleShare{std::move(core)});
}

// The share a loop holds while it runs. The handle it was started from may go meanwhile (from
// another thread, or inside the loop's own function), so the caller touches nothing of the
// handle once the loop has returned.
std::shared_ptr<ArmImpl> loopShare(const std::shared_ptr<ArmImpl>& handle) {
  if (!handle) throw InvalidOperationException(kNoConnection);
  const HandleShare* share = std::get_deleter<HandleShare>(handle);
  return share != nullptr ? share->core : handle;
}

// Active control of kind K: capability check (nothing is sent without it), host control, the
// kind's motor control mode, then a reader and a writer that each hold a share of the connection.
template <class K, class EnsureMode, class Send>
std::unique_ptr<ActiveControl<K>> startActive(const std::shared_ptr<ArmImpl>& impl,
                                              uint64_t capability, const char* refusal,
                                              EnsureMode ensure_mode, Send send) {
  if ((impl->commandCapabilities() & capability) == 0) throw CommandException(refusal);
  impl->s_requestPcMode();
  ensure_mode(*impl);
  auto reader = [impl] { return impl->readOnce(); };
  auto writer = [impl, send](const K& command) { send(*impl, command); };
  return std::make_unique<ActiveControl<K>>(std::move(reader), std::move(writer));
}

constexpr const char* kArmRefusal = "firmware does not advertise this arm command capability";
constexpr const char* kGripperRefusal =
    "firmware does not advertise this gripper command capability";

template <class K>
std::unique_ptr<ActiveControl<K>> startArm(const std::shared_ptr<ArmImpl>& impl,
                                           uint64_t capability, OkpMotorControlMode mode) {
  return startActive<K>(
      impl, capability, kArmRefusal, [mode](ArmImpl& a) { a.s_ensureMode(mode); },
      [](ArmImpl& a, const K& c) { a.s_sendCommand(c); });
}

}  // namespace

// ---------------------------------------------------------------- connecting

namespace {

// The last step of every road: the connection core on the transport, held by a new Arm.
struct OpenConnection {
  std::unique_ptr<Arm> operator()(std::unique_ptr<Transport> transport,
                                  const std::string& usb_serial) const {
    return std::make_unique<Arm>(std::make_shared<ArmImpl>(std::move(transport), usb_serial));
  }
};

ArmConnectResult resultOf(std::unique_ptr<Arm> arm, detail::ArmConnectReport&& report) {
  ArmConnectResult r;
  r.arm = std::move(arm);
  r.device = std::move(report.device);
  r.candidates = std::move(report.candidates);
  r.error = report.error;
  r.error_code = report.error_code;
  r.detail = std::move(report.detail);
  return r;
}

}  // namespace

ArmConnectResult Arm::connect(const DeviceDescriptor& descriptor) {
  OpenConnection open;
  detail::ArmConnectReport report;
  std::unique_ptr<Arm> arm = detail::openDescriptor(descriptor, report, open);
  return resultOf(std::move(arm), std::move(report));
}

ArmConnectResult Arm::connect(const DeviceSelector& selector) {
  OpenConnection open;
  detail::ArmConnectReport report;
  std::unique_ptr<Arm> arm = detail::connectSelector(selector, report, open);
  return resultOf(std::move(arm), std::move(report));
}

ArmConnectResult Arm::connect() { return connect(DeviceSelector{}); }

std::unique_ptr<Arm> Arm::create(const std::string& uri) {
  OpenConnection open;
  return detail::createFromUri(uri, open);
}

// ---------------------------------------------------------------- Arm

Arm::Arm(std::shared_ptr<ArmImpl> impl) : impl_(handleOf(std::move(impl))) {}

Arm::Arm(Arm&& other) noexcept
    : impl_(std::move(other.impl_)), gripper_(std::move(other.gripper_)) {
  other.impl_.reset();
}

Arm& Arm::operator=(Arm&& other) noexcept {
  if (this == &other) return *this;
  impl_ = std::move(other.impl_);
  other.impl_.reset();
  gripper_ = std::move(other.gripper_);
  return *this;
}

Arm::~Arm() {
  gripper_.reset();
  impl_.reset();
}

ArmImpl& Arm::impl() const {
  if (!impl_) throw InvalidOperationException(kNoConnection);
  return *impl_;
}

ArmState Arm::readOnce() { return impl().readOnce(); }
void Arm::home() { impl().home(); }
void Arm::enable() { impl().enable(); }
void Arm::drag() { impl().drag(); }
void Arm::disable() { impl().disable(); }
void Arm::automaticErrorRecovery() { impl().automaticErrorRecovery(); }
void Arm::stop() { impl().stop(); }

std::optional<float> Arm::readMotorRegister(uint8_t motor, MotorRegister reg) {
  return impl().readMotorRegister(motor, reg);
}
bool Arm::writeMotorRegister(uint8_t motor, MotorRegister reg, float value) {
  return impl().writeMotorRegister(motor, reg, value);
}
bool Arm::storeParameters(uint8_t motor) { return impl().storeParameters(motor); }
bool Arm::setZeroPoint(uint8_t motor) { return impl().setZeroPoint(motor); }

uint32_t Arm::firmwarePeriodUs() const { return impl().firmwarePeriodUs(); }
const DeviceInfo& Arm::deviceInfo() const { return impl().deviceInfo(); }
const DeviceSettings& Arm::deviceSettings() const { return impl().deviceSettings(); }
bool Arm::setCustomName(const std::string& name) { return impl().setCustomName(name); }
bool Arm::setDeviceSettings(const DeviceSettings& settings) {
  return impl().setDeviceSettings(settings);
}
ArmDiagnostics Arm::readDiagnostics() { return impl().readDiagnostics(); }

ArmConnectionState Arm::connectionState() const {
  return impl_ ? impl_->connectionState() : ArmConnectionState::Closed;
}

bool Arm::waitUntilReady(std::chrono::milliseconds timeout) {
  return impl_ ? impl_->waitUntilReady(timeout) : false;
}

Gripper& Arm::gripper() {
  impl();
  if (!gripper_) gripper_ = std::make_unique<Gripper>(*this);
  return *gripper_;
}

void Arm::control(ControlFunction<JointMIT> fn) { loopShare(impl_)->s_controlLoop(std::move(fn)); }
void Arm::control(ControlFunction<JointPosVel> fn) {
  loopShare(impl_)->s_controlLoop(std::move(fn));
}
void Arm::control(ControlFunction<JointVel> fn) { loopShare(impl_)->s_controlLoop(std::move(fn)); }
void Arm::control(ControlFunction<JointPVT> fn) { loopShare(impl_)->s_controlLoop(std::move(fn)); }
void Arm::control(ControlFunction<CartesianPose> fn) {
  loopShare(impl_)->s_controlLoop(std::move(fn));
}
void Arm::control(ControlFunction<CartesianVelocities> fn) {
  loopShare(impl_)->s_controlLoop(std::move(fn));
}

std::unique_ptr<ActiveControl<JointMIT>> Arm::startJointMITControl() {
  impl();
  return startArm<JointMIT>(impl_, kCapabilityJointMIT, OkpMotorControlMode::Mit);
}
std::unique_ptr<ActiveControl<JointPosVel>> Arm::startJointPosVelControl() {
  impl();
  return startArm<JointPosVel>(impl_, kCapabilityJointPosVel,
                               OkpMotorControlMode::PositionVelocity);
}
std::unique_ptr<ActiveControl<JointVel>> Arm::startJointVelControl() {
  impl();
  return startArm<JointVel>(impl_, kCapabilityJointVel, OkpMotorControlMode::Velocity);
}
std::unique_ptr<ActiveControl<JointPVT>> Arm::startJointPVTControl() {
  impl();
  return startArm<JointPVT>(impl_, kCapabilityJointPVT, OkpMotorControlMode::Pvt);
}
std::unique_ptr<ActiveControl<CartesianPose>> Arm::startCartesianPoseControl() {
  impl();
  return startArm<CartesianPose>(impl_, kCapabilityCartesianPose, OkpMotorControlMode::Mit);
}
std::unique_ptr<ActiveControl<CartesianVelocities>> Arm::startCartesianVelocityControl() {
  impl();
  return startArm<CartesianVelocities>(impl_, kCapabilityCartesianVelocities,
                                       OkpMotorControlMode::Mit);
}

// ---------------------------------------------------------------- Gripper

Gripper::Gripper(Arm& arm) : impl_(arm.impl_) {}

ArmImpl& Gripper::impl() const {
  if (!impl_) throw InvalidOperationException(kNoConnection);
  return *impl_;
}

GripperState Gripper::readOnce() {
  GripperState g;
  if (!impl_) return g;
  const ArmState s = impl_->readOnce();
  g.q = s.gripper_q;
  g.dq = s.gripper_dq;
  g.tau = s.gripper_tau;
  return g;
}

void Gripper::control(ControlFunction<JointMIT> fn) {
  loopShare(impl_)->s_gripperLoop(std::move(fn));
}
void Gripper::control(ControlFunction<JointPosVel> fn) {
  loopShare(impl_)->s_gripperLoop(std::move(fn));
}
void Gripper::control(ControlFunction<JointVel> fn) {
  loopShare(impl_)->s_gripperLoop(std::move(fn));
}
void Gripper::control(ControlFunction<JointPVT> fn) {
  loopShare(impl_)->s_gripperLoop(std::move(fn));
}

std::unique_ptr<ActiveControl<JointMIT>> Gripper::startJointMITControl() {
  impl();
  return startActive<JointMIT>(
      impl_, kCapabilityGripperJointMIT, kGripperRefusal,
      [](ArmImpl& a) { a.s_ensureGripperMode(OkpMotorControlMode::Mit); },
      [](ArmImpl& a, const JointMIT& c) { a.s_sendGripperCommand(c); });
}

}  // namespace veltor
