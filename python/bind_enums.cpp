// The SDK's enums as pybind11 enums. The SDK's enums are scoped, so pybind11 makes their
// comparisons strict: a member equals only a member of the same enum with the same value, never
// an integer or None. The 8-bit enums keep their unsigned values (Unknown is 255).
#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "sdk/discovery.h"
#include "sdk/types.h"

namespace py = pybind11;

namespace veltor::python {

// No enum calls export_values, so members are reached only through their enum (BusState.Unknown),
// and the three Unknown members do not clash at module level. Each py::enum_ has __members__,
// which guardInstanceCreation uses to leave the enums their own tp_new.
void bindEnums(py::module_& m) {
  // The order of the value calls sets the order of __members__; each member's number comes from
  // the C++ enum, not from its position.
  py::enum_<ControllerMode>(m, "ControllerMode")
      .value("JointImpedance", ControllerMode::JointImpedance)
      .value("CartesianImpedance", ControllerMode::CartesianImpedance);

  // Read as DeviceInfo.fw_type, a new value per read, and set as DeviceSelector.firmware_type,
  // which also takes None since that field is optional.
  py::enum_<FirmwareType>(m, "FirmwareType")
      .value("StandardArm", FirmwareType::StandardArm)
      .value("MobileArm", FirmwareType::MobileArm)
      .value("CobotArm", FirmwareType::CobotArm)
      .value("Unknown", FirmwareType::Unknown);

  // Read as DeviceDescriptor.access; Ready here and ArmConnectionState.Ready are different members
  // that never compare equal, whatever their numbers.
  py::enum_<DeviceAccessStatus>(m, "DeviceAccessStatus")
      .value("NotProbed", DeviceAccessStatus::NotProbed)
      .value("Ready", DeviceAccessStatus::Ready)
      .value("PermissionDenied", DeviceAccessStatus::PermissionDenied)
      .value("Busy", DeviceAccessStatus::Busy)
      .value("Disconnected", DeviceAccessStatus::Disconnected)
      .value("Unavailable", DeviceAccessStatus::Unavailable);

  // Read as DeviceDescriptor.compatibility; with error_message it carries one device's trouble,
  // which discover_devices leaves in the descriptor instead of raising.
  py::enum_<DeviceCompatibility>(m, "DeviceCompatibility")
      .value("Unknown", DeviceCompatibility::Unknown)
      .value("Compatible", DeviceCompatibility::Compatible)
      .value("ProtocolMismatch", DeviceCompatibility::ProtocolMismatch)
      .value("IdentityMismatch", DeviceCompatibility::IdentityMismatch)
      .value("ProbeFailed", DeviceCompatibility::ProbeFailed);

  // Not read by any record in these files; its members share names with DeviceAccessStatus (Ready,
  // Disconnected) but belong to a different type.
  py::enum_<ArmConnectionState>(m, "ArmConnectionState")
      .value("Ready", ArmConnectionState::Ready)
      .value("Disconnected", ArmConnectionState::Disconnected)
      .value("Reconnecting", ArmConnectionState::Reconnecting)
      .value("ControlUnavailable", ArmConnectionState::ControlUnavailable)
      .value("Closed", ArmConnectionState::Closed);

  // Read as ArmDiagnostics.bus_state through a by-value lambda, so each read is a new enum value;
  // bus_healthy beside it is a plain field.
  py::enum_<BusState>(m, "BusState")
      .value("ErrorActive", BusState::ErrorActive)
      .value("ErrorWarning", BusState::ErrorWarning)
      .value("ErrorPassive", BusState::ErrorPassive)
      .value("BusOff", BusState::BusOff)
      .value("Stopped", BusState::Stopped)
      .value("Unknown", BusState::Unknown);

  // Not in number order: the member order, which __members__ and the docstring show, is kept
  // as users know it.
  py::enum_<MotorRegister>(m, "MotorRegister")
      .value("TorqueConstant", MotorRegister::TorqueConstant)
      .value("GearEfficiency", MotorRegister::GearEfficiency)
      .value("CurrentLoopBandwidth", MotorRegister::CurrentLoopBandwidth)
      .value("SpeedLoopKp", MotorRegister::SpeedLoopKp)
      .value("SpeedLoopKi", MotorRegister::SpeedLoopKi)
      .value("PositionLoopKp", MotorRegister::PositionLoopKp)
      .value("PositionLoopKi", MotorRegister::PositionLoopKi)
      .value("SpeedLoopDamping", MotorRegister::SpeedLoopDamping)
      .value("SpeedLoopFilterBW", MotorRegister::SpeedLoopFilterBW)
      .value("CurrentEnhanceFactor", MotorRegister::CurrentEnhanceFactor)
      .value("VelocityEnhanceFactor", MotorRegister::VelocityEnhanceFactor)
      .value("VoltageUnder", MotorRegister::VoltageUnder)
      .value("VoltageOver", MotorRegister::VoltageOver)
      .value("TemperatureLimit", MotorRegister::TemperatureLimit)
      .value("OvercurrentLimit", MotorRegister::OvercurrentLimit)
      .value("Acceleration", MotorRegister::Acceleration)
      .value("Deceleration", MotorRegister::Deceleration)
      .value("MaxSpeed", MotorRegister::MaxSpeed)
      .value("PositionMax", MotorRegister::PositionMax)
      .value("VelocityMax", MotorRegister::VelocityMax)
      .value("TorqueMax", MotorRegister::TorqueMax)
      .value("DampingCoefficient", MotorRegister::DampingCoefficient)
      .value("Inertia", MotorRegister::Inertia)
      .value("HardwareVersion", MotorRegister::HardwareVersion)
      .value("SoftwareVersion", MotorRegister::SoftwareVersion)
      .value("PolePairs", MotorRegister::PolePairs)
      .value("PhaseResistance", MotorRegister::PhaseResistance)
      .value("PhaseInductance", MotorRegister::PhaseInductance)
      .value("FluxLinkage", MotorRegister::FluxLinkage)
      .value("GearRatio", MotorRegister::GearRatio)
      .value("SubVersion", MotorRegister::SubVersion)
      .value("MotorPosition", MotorRegister::MotorPosition)
      .value("OutputPosition", MotorRegister::OutputPosition);
}

}  // namespace veltor::python
