// _veltor_testing: a test-only extension module that plays the SDK's part where no arm is
// attached. It throws the SDK's exceptions from a bound call and hands out records filled with
// chosen values, so the tests see what _pyveltor's translators and classes make of them; and it
// connects to a controller without Arm::create, whose failures would end on standard error.
//
// It shares pybind11's process-wide internals with _pyveltor, so the records it returns are
// converted by _pyveltor's registered classes and its exceptions pass _pyveltor's translators.
// It imports _pyveltor first and adds nothing to it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/arm.h"
#include "sdk/arm_impl.h"
#include "sdk/discovery.h"
#include "sdk/exception.h"
#include "sdk/transport.h"
#include "sdk/types.h"

namespace py = pybind11;

namespace {

[[noreturn]] void raise(const std::string& kind, const std::string& message) {
  if (kind == "Exception") throw veltor::Exception(message);
  if (kind == "NetworkException") throw veltor::NetworkException(message, std::make_error_code(std::errc::io_error));
  if (kind == "ControlException") throw veltor::ControlException(message);
  if (kind == "CommandException") throw veltor::CommandException(message);
  if (kind == "InvalidOperationException") throw veltor::InvalidOperationException(message);
  if (kind == "RealtimeException") throw veltor::RealtimeException(message);
  if (kind == "ProtocolException") throw veltor::ProtocolException(message);
  if (kind == "IncompatibleVersionException") throw veltor::IncompatibleVersionException(message);
  if (kind == "runtime_error") throw std::runtime_error(message);
  if (kind == "domain_error") throw std::domain_error(message);
  throw std::invalid_argument("unknown exception kind " + kind);
}

// A state whose every field differs from its neighbours: element i of the arrays is base + i.
veltor::ArmState armState() {
  veltor::ArmState s;
  s.time = 1234.0;
  s.seq = 7;
  s.mode = 2;
  s.source_timestamp_us = 99;
  s.errors = 5;
  auto fill = [](auto& values, float base) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = base + static_cast<float>(i);
  };
  fill(s.q, 10.0f);
  fill(s.dq, 20.0f);
  fill(s.tau, 30.0f);
  fill(s.base_gravity, 40.0f);
  fill(s.O_T_EE, 50.0f);
  fill(s.F_ext, 70.0f);
  s.gripper_q = 0.5f;
  s.gripper_dq = 1.5f;
  s.gripper_tau = 2.5f;
  return s;
}

// Diagnostics with the given bus state (any byte, named or not); joint i has temperature 30 + i
// and is healthy when i is even.
veltor::ArmDiagnostics armDiagnostics(uint8_t bus_state) {
  veltor::ArmDiagnostics d;
  d.uptime_s = 11;
  d.tick_count = 22;
  d.mode_entry_ms = 33;
  d.bus_healthy = true;
  d.bus_state = static_cast<veltor::BusState>(bus_state);
  d.tx_err_count = 44;
  d.rx_err_count = 55;
  for (std::size_t i = 0; i < d.joints.size(); ++i) {
    d.joints[i].healthy = i % 2 == 0;
    d.joints[i].temp_c = 30.0f + static_cast<float>(i);
  }
  d.gripper.healthy = true;
  d.gripper.temp_c = 41.5f;
  return d;
}

veltor::DeviceInfo deviceInfo(py::bytes board_name, const std::string& serial_number,
                              uint8_t fw_type) {
  veltor::DeviceInfo info;
  info.protocol_version = {0, 0, 3};
  info.fw_version = {1, 2, 3};
  info.board_name = board_name;
  info.custom_name = "left arm";
  info.fw_type = static_cast<veltor::FirmwareType>(fw_type);
  info.serial_number = serial_number;
  info.command_capabilities = 0x3f;
  return info;
}

// A descriptor as discovery makes one; `firmware_serial` present means a probe read device
// information with that serial number.
veltor::DeviceDescriptor descriptor(const std::string& usb_serial,
                                    std::optional<std::string> firmware_serial,
                                    std::vector<uint8_t> port_path) {
  veltor::DeviceDescriptor d;
  d.usb.vendor_id = 0x2fe3;
  d.usb.product_id = 0x514e;
  d.usb.bus_number = 3;
  d.usb.device_address = 250;
  d.usb.port_path = std::move(port_path);
  d.usb.manufacturer = "Veltor";
  d.usb.product = "Arm Controller";
  d.usb.serial_number = usb_serial;
  d.usb.display_name = "Arm Controller";
  d.usb.uri = "usb://2fe3:514e/" + usb_serial;
  d.display_name = "Arm Controller";
  if (firmware_serial) {
    d.device_info = deviceInfo(py::bytes("board"), *firmware_serial, 2);
    d.access = veltor::DeviceAccessStatus::Ready;
    d.compatibility = veltor::DeviceCompatibility::Compatible;
    d.display_name = "left arm (Arm Controller)";
  }
  return d;
}

// A connection over UDP built straight on the connection core, without Arm::create's catch-all:
// a failed handshake leaves as the SDK's own exception, for the translators to meet.
std::unique_ptr<veltor::Arm> connectUdp(const std::string& host, uint16_t port) {
  auto transport =
      std::make_unique<veltor::UdpTransport>(host, port, std::chrono::milliseconds(1000));
  return std::make_unique<veltor::Arm>(
      std::make_shared<veltor::ArmImpl>(std::move(transport), std::string()));
}

}  // namespace

PYBIND11_MODULE(_veltor_testing, m) {
  py::module_::import("_pyveltor");
  m.def("raise_exception", &raise, py::arg("kind"), py::arg("message"));
  m.def("arm_state", &armState);
  m.def("arm_diagnostics", &armDiagnostics, py::arg("bus_state") = 3);
  m.def("device_info", &deviceInfo, py::arg("board_name") = py::bytes("board"),
        py::arg("serial_number") = "FW-1", py::arg("fw_type") = 2);
  m.def("descriptor", &descriptor, py::arg("usb_serial") = "USB-1",
        py::arg("firmware_serial") = std::nullopt, py::arg("port_path") = std::vector<uint8_t>{1, 4});
  m.def("connect_udp", &connectUdp, py::arg("host"), py::arg("port"));
  m.def("duration", [](double ms) { return veltor::Duration{ms}; }, py::arg("ms"));
}
