// The class Arm: one arm connection, made only by its static factories and owned alone by its
// Python object. When that object goes, the SDK Arm goes in the same step, with the interpreter
// lock held; if it held the last share of the connection, the connection shuts down there (lease
// released, threads joined). No thread of the connection ever waits for the lock, so this cannot
// deadlock.
//
// What is a view and what is a copy: device_info() and device_settings() refer into the
// connection's cached records and keep the Arm alive; gripper() refers to the Arm's own gripper
// handle and keeps the Arm alive; states, diagnostics and the active-control objects are new
// objects. Every call keeps the interpreter lock, the waits for the controller included; the
// calls that wait are interruptible: Ctrl-C stops them (python/interruptible.h).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/bindings.h"
#include "python/interruptible.h"
#include "sdk/arm.h"
#include "sdk/connect.h"
#include "sdk/discovery.h"
#include "sdk/types.h"

namespace py = pybind11;

namespace veltor::python {
namespace {

// The arm of a connect result, or RuntimeError with the connection error's text. The result,
// with its descriptor and candidates, is gone before the factory returns or raises.
std::unique_ptr<Arm> unwrapArmConnection(ArmConnectResult result) {
  if (result.arm && result.error == ArmConnectionError::None) return std::move(result.arm);
  // A result without an arm that names no error is still a failure, never a None arm.
  const ArmConnectionError error =
      result.error == ArmConnectionError::None ? ArmConnectionError::ProtocolFailed : result.error;
  std::string text = armConnectionErrorMessage(error);
  if (!result.detail.empty()) {
    text += ": ";
    text += result.detail;
  }
  throw std::runtime_error(text);
}

constexpr const char* kCreateDoc =
    "Create arm from URI (e.g. 'usb://2fe3:514e/SERIAL' or 'udp://192.168.1.50:5080')\n"
    "\n"
    "A udp:// URI names this machine's end of the link: udp://HOST[:PORT] binds the local\n"
    "address HOST and PORT (5080 when absent), and the controller is the sender of the first\n"
    "datagram that arrives there. udp://HOST[:PORT]?peer=PEERHOST:PEERPORT names the controller\n"
    "as well: only datagrams from that address are accepted, and the connection may send first.\n"
    "PEERHOST is an IPv4 address or an IPv6 one in brackets, of the bind address's family\n"
    "(e.g. 'udp://192.168.1.10:5080?peer=192.168.1.50:5080').";
constexpr const char* kConnectDoc = "Connect the only visible Veltor USB Bulk device.";

}  // namespace

void bindArm(py::module_& m) {
  constexpr auto view = py::return_value_policy::reference_internal;

  py::class_<Arm>(m, "Arm")
      .def_static(
          "create",
          [](const std::string& uri) { return interruptible([&] { return Arm::create(uri); }); },
          kCreateDoc, py::arg("uri"))
      .def_static(
          "connect",
          [] { return unwrapArmConnection(interruptible([] { return Arm::connect(); })); },
          kConnectDoc)
      .def_static(
          "connect_device",
          [](const DeviceDescriptor& device) {
            return unwrapArmConnection(interruptible([&] { return Arm::connect(device); }));
          },
          py::arg("device"))
      .def_static(
          "connect_by_serial",
          [](const std::string& serial_number) {
            const DeviceSelector selector = DeviceSelector::bySerial(serial_number);
            return unwrapArmConnection(interruptible([&] { return Arm::connect(selector); }));
          },
          py::arg("serial_number"))
      .def_static(
          "connect_by_name",
          [](const std::string& custom_name) {
            const DeviceSelector selector = DeviceSelector::byCustomName(custom_name);
            return unwrapArmConnection(interruptible([&] { return Arm::connect(selector); }));
          },
          py::arg("custom_name"))
      .def("home", interruptibly(&Arm::home))
      .def("enable", interruptibly(&Arm::enable))
      .def("drag", interruptibly(&Arm::drag))
      .def("disable", interruptibly(&Arm::disable))
      .def("read_once", &Arm::readOnce)
      .def("firmware_period_us", &Arm::firmwarePeriodUs)
      .def("stop", &Arm::stop)
      .def("automatic_error_recovery", interruptibly(&Arm::automaticErrorRecovery))
      .def("gripper", &Arm::gripper, view)
      .def("start_joint_mit_control", interruptibly(&Arm::startJointMITControl))
      .def("start_joint_posvel_control", interruptibly(&Arm::startJointPosVelControl))
      .def("start_joint_vel_control", interruptibly(&Arm::startJointVelControl))
      .def("start_joint_pvt_control", interruptibly(&Arm::startJointPVTControl))
      .def("start_cartesian_pose_control", interruptibly(&Arm::startCartesianPoseControl))
      .def("start_cartesian_velocity_control",
           interruptibly(&Arm::startCartesianVelocityControl))
      .def("read_motor_register", interruptibly(&Arm::readMotorRegister))
      .def("write_motor_register", interruptibly(&Arm::writeMotorRegister))
      .def("store_parameters", interruptibly(&Arm::storeParameters))
      .def("set_zero_point", interruptibly(&Arm::setZeroPoint))
      .def("device_info", &Arm::deviceInfo, view)
      .def("device_settings", &Arm::deviceSettings, view)
      .def("set_custom_name", interruptibly(&Arm::setCustomName))
      .def("set_device_settings", interruptibly(&Arm::setDeviceSettings))
      .def("read_diagnostics", &Arm::readDiagnostics)
      .def("connection_state", &Arm::connectionState)
      .def(
          "wait_until_ready",
          [](Arm& arm, uint32_t timeout_ms) {
            return interruptible(
                [&] { return arm.waitUntilReady(std::chrono::milliseconds(timeout_ms)); });
          },
          py::arg("timeout_ms") = 10000);
}

}  // namespace veltor::python
