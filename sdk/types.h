// Value types of the SDK's public interface: the arm state that telemetry produces, the command
// records that control loops and active control send, the device identity and settings fetched by
// remote call, diagnostics, time spans and the enums. Plain records with public fields; default
// construction gives the defaults a fresh controller would report.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace veltor {

enum class FirmwareType : uint8_t { StandardArm = 0, MobileArm = 1, CobotArm = 2, Unknown = 0xFF };

enum class BusState : uint8_t {
  ErrorActive = 0,
  ErrorWarning = 1,
  ErrorPassive = 2,
  BusOff = 3,
  Stopped = 4,
  Unknown = 0xFF
};

enum class ControllerMode : uint8_t { JointImpedance = 0, CartesianImpedance = 1 };

enum class ArmConnectionState : int {
  Ready = 0,
  Disconnected = 1,
  Reconnecting = 2,
  ControlUnavailable = 3,
  Closed = 4
};

// Register numbers as the motors know them. Numbers without a member are passed through unchanged.
enum class MotorRegister : uint8_t {
  VoltageUnder = 0,
  TorqueConstant = 1,
  TemperatureLimit = 2,
  OvercurrentLimit = 3,
  Acceleration = 4,
  Deceleration = 5,
  MaxSpeed = 6,
  DampingCoefficient = 11,
  Inertia = 12,
  HardwareVersion = 13,
  SoftwareVersion = 14,
  PolePairs = 16,
  PhaseResistance = 17,
  PhaseInductance = 18,
  FluxLinkage = 19,
  GearRatio = 20,
  PositionMax = 21,
  VelocityMax = 22,
  TorqueMax = 23,
  CurrentLoopBandwidth = 24,
  SpeedLoopKp = 25,
  SpeedLoopKi = 26,
  PositionLoopKp = 27,
  PositionLoopKi = 28,
  VoltageOver = 29,
  GearEfficiency = 30,
  SpeedLoopDamping = 31,
  SpeedLoopFilterBW = 32,
  CurrentEnhanceFactor = 33,
  VelocityEnhanceFactor = 34,
  SubVersion = 36,
  MotorPosition = 80,
  OutputPosition = 81
};

// One arm state as received. `time` is the host's monotonic clock in whole milliseconds when the
// state was taken from the link; every float of a delivered state is finite.
struct ArmState {
  double time = 0.0;
  uint32_t seq = 0;
  uint32_t mode = 0;
  uint64_t source_timestamp_us = 0;
  uint32_t errors = 0;
  std::array<float, 6> q{};
  std::array<float, 6> dq{};
  std::array<float, 6> tau{};
  std::array<float, 3> base_gravity{};
  std::array<float, 16> O_T_EE{};
  std::array<float, 6> F_ext{};
  float gripper_q = 0.0f;
  float gripper_dq = 0.0f;
  float gripper_tau = 0.0f;
};

struct GripperState {
  float q = 0.0f;
  float dq = 0.0f;
  float tau = 0.0f;
};

// A control loop ends after sending a command whose motion_finished is set.
struct Finishable {
  bool motion_finished = false;
};

struct JointMIT : Finishable {
  std::array<float, 6> q{};
  std::array<float, 6> dq{};
  std::array<float, 6> tau{};
  std::array<float, 6> kp{};
  std::array<float, 6> kd{};
  bool firmware_gravity = false;  // the controller adds its own gravity compensation
};

struct JointPosVel : Finishable {
  std::array<float, 6> q{};
  std::array<float, 6> dq{};
};

struct JointVel : Finishable {
  std::array<float, 6> dq{};
};

struct JointPVT : Finishable {
  std::array<float, 6> q{};
  std::array<float, 6> dq_limit{};
  std::array<float, 6> current_limit_norm{};
};

struct CartesianPose : Finishable {
  std::array<float, 16> T{};  // same element order as ArmState::O_T_EE
  std::array<float, 6> kp{};
  std::array<float, 6> kd{};
};

struct CartesianVelocities : Finishable {
  std::array<float, 6> v{};  // three linear, three angular
  std::array<float, 6> kp{};
  std::array<float, 6> kd{};
};

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
};

// Capability bits of DeviceInfo::command_capabilities, one per command kind.
inline constexpr uint64_t kCapabilityJointMIT = 0x01;
inline constexpr uint64_t kCapabilityJointPosVel = 0x02;
inline constexpr uint64_t kCapabilityJointVel = 0x04;
inline constexpr uint64_t kCapabilityJointPVT = 0x08;
inline constexpr uint64_t kCapabilityCartesianPose = 0x10;
inline constexpr uint64_t kCapabilityCartesianVelocities = 0x20;
inline constexpr uint64_t kCapabilityGripperJointMIT = 0x40;

struct DeviceInfo {
  Version protocol_version;
  Version fw_version;
  std::string board_name;
  std::string custom_name;
  FirmwareType fw_type = FirmwareType::Unknown;
  std::string serial_number;
  uint64_t command_capabilities = 0;
};

// Only protocol versions 0.0.x are spoken by this kit; the patch number is not looked at.
bool isProtocolVersionCompatible(const Version& version);

struct TorqueFoldParameters {
  float continuous_torque = 0.0f;
  float peak_torque = 0.0f;
  float thermal_capacity = 0.0f;
  float torque_ramp_rate = 0.0f;
};

struct JointLimits {
  float min = 0.0f;
  float max = 0.0f;
};

struct DeviceSettings {
  uint32_t firmware_period_us = 2000;
  std::array<float, 6> gravity_scale{};
  std::array<TorqueFoldParameters, 7> torque_fold{};  // motors 1 to 7
  std::array<JointLimits, 6> joint_limits{};
};

struct JointDiagnostics {
  bool healthy = false;
  float temp_c = 0.0f;
  bool aux_flag = false;  // the joint's bit of the controller's second diagnostic mask
};

struct GripperDiagnostics {
  bool healthy = false;
  float temp_c = 0.0f;
  bool aux_flag = false;
};

struct ArmDiagnostics {
  uint32_t uptime_s = 0;
  uint32_t tick_count = 0;
  uint32_t mode_entry_ms = 0;
  bool bus_healthy = false;
  BusState bus_state = BusState::Unknown;
  uint16_t tx_err_count = 0;
  uint16_t rx_err_count = 0;
  std::array<JointDiagnostics, 6> joints{};
  GripperDiagnostics gripper{};
};

// A span of time in milliseconds, made from whole microseconds.
struct Duration {
  double ms = 0.0;

  static Duration fromMicroseconds(uint64_t us) { return Duration{static_cast<double>(us) / 1000.0}; }
  double toSeconds() const { return ms / 1000.0; }
  double toMilliseconds() const { return ms; }
  uint64_t toMicroseconds() const { return static_cast<uint64_t>(ms * 1000.0); }
};

}  // namespace veltor
