// The identity records: Version, DeviceInfo, DeviceDescriptor and DeviceSelector.
//
// The versions inside a DeviceInfo and the DeviceInfo inside a descriptor are returned as views:
// they keep their parent alive and write through to it. Everything else, enum values included,
// is a new value per read.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "python/bindings.h"
#include "sdk/discovery.h"
#include "sdk/types.h"

namespace py = pybind11;

namespace veltor::python {
namespace {

// The serial number selection by serial compares with: the firmware's when a probe read a
// non-empty one, else the USB serial string. Showing the same one lets a caller pass it to
// DeviceSelector.by_serial to choose this device.
const std::string& selectableSerial(const DeviceDescriptor& d) {
  if (d.device_info && !d.device_info->serial_number.empty()) return d.device_info->serial_number;
  return d.usb.serial_number;
}

}  // namespace

void bindDeviceRecords(py::module_& m) {
  py::class_<Version>(m, "Version")
      .def(py::init<>())
      .def_readwrite("major", &Version::major)
      .def_readwrite("minor", &Version::minor)
      .def_readwrite("patch", &Version::patch);

  py::class_<DeviceInfo>(m, "DeviceInfo")
      .def(py::init<>())
      .def_property_readonly(
          "protocol_version", [](DeviceInfo& d) -> Version& { return d.protocol_version; },
          py::return_value_policy::reference_internal)
      .def_property_readonly(
          "fw_version", [](DeviceInfo& d) -> Version& { return d.fw_version; },
          py::return_value_policy::reference_internal)
      .def_readonly("board_name", &DeviceInfo::board_name)
      .def_readonly("custom_name", &DeviceInfo::custom_name)
      .def_property_readonly("fw_type", [](const DeviceInfo& d) { return d.fw_type; })
      .def_readonly("serial_number", &DeviceInfo::serial_number);

  py::class_<DeviceDescriptor>(m, "DeviceDescriptor")
      .def_property_readonly("vendor_id", [](const DeviceDescriptor& d) { return d.usb.vendor_id; })
      .def_property_readonly("product_id", [](const DeviceDescriptor& d) { return d.usb.product_id; })
      .def_property_readonly("bus_number", [](const DeviceDescriptor& d) { return d.usb.bus_number; })
      .def_property_readonly("device_address",
                             [](const DeviceDescriptor& d) { return d.usb.device_address; })
      .def_property_readonly("port_path", [](const DeviceDescriptor& d) {
        py::list path;
        for (uint8_t port : d.usb.port_path) path.append(port);
        return path;
      })
      .def_property_readonly("manufacturer",
                             [](const DeviceDescriptor& d) { return d.usb.manufacturer; })
      .def_property_readonly("product", [](const DeviceDescriptor& d) { return d.usb.product; })
      .def_property_readonly("serial_number",
                             [](const DeviceDescriptor& d) { return selectableSerial(d); })
      .def_property_readonly("uri", [](const DeviceDescriptor& d) { return d.usb.uri; })
      .def_readonly("display_name", &DeviceDescriptor::display_name)
      .def_property_readonly(
          "device_info",
          [](DeviceDescriptor& d) -> DeviceInfo* { return d.device_info ? &*d.device_info : nullptr; },
          py::return_value_policy::reference_internal)
      .def_property_readonly("access", [](const DeviceDescriptor& d) { return d.access; })
      .def_property_readonly("compatibility",
                             [](const DeviceDescriptor& d) { return d.compatibility; })
      .def_readonly("error_message", &DeviceDescriptor::error_message);

  py::class_<DeviceSelector>(m, "DeviceSelector")
      .def(py::init<>())
      .def_readwrite("serial_number", &DeviceSelector::serial_number)
      .def_readwrite("custom_name", &DeviceSelector::custom_name)
      .def_property(
          "firmware_type", [](const DeviceSelector& s) { return s.firmware_type; },
          [](DeviceSelector& s, std::optional<FirmwareType> type) { s.firmware_type = type; })
      .def_static("by_serial", [](std::string serial) { return DeviceSelector::bySerial(std::move(serial)); })
      .def_static("by_custom_name",
                  [](std::string name) { return DeviceSelector::byCustomName(std::move(name)); });
}

}  // namespace veltor::python
