// discover_devices and wait_for_device. Discovery reports its failures as values; here they
// become RuntimeError with the SDK's text, while a single device's trouble stays in its
// descriptor. Both keep the interpreter lock for their whole run, probes and waits included, and
// Ctrl-C stops them while they wait (python/interruptible.h).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "python/bindings.h"
#include "python/interruptible.h"
#include "sdk/discovery.h"

namespace py = pybind11;

namespace veltor::python {

void bindDiscovery(py::module_& m) {
  m.def(
      "discover_devices",
      [](bool probe, uint32_t probe_timeout_ms) {
        DeviceDiscoveryOptions options;
        options.probe = probe;
        options.probe_timeout = std::chrono::milliseconds(probe_timeout_ms);
        DeviceDiscoveryResult result = interruptible([&] { return discoverDevices(options); });
        if (result.error != DeviceDiscoveryError::None) {
          throw std::runtime_error(deviceDiscoveryErrorMessage(result.error));
        }
        return std::move(result.devices);
      },
      "Discover Veltor USB Bulk devices; optional probing reads identity without taking control.",
      py::arg("probe") = false, py::arg("probe_timeout_ms") = 1500);

  m.def(
      "wait_for_device",
      [](const DeviceSelector& selector, uint32_t timeout_ms) {
        DeviceSelection selection = interruptible([&] {
          return waitForDevice(selector, std::chrono::milliseconds(timeout_ms),
                               std::chrono::milliseconds(100));
        });
        if (selection.error != DeviceDiscoveryError::None) {
          throw std::runtime_error(deviceDiscoveryErrorMessage(selection.error));
        }
        if (!selection.device) {
          throw std::runtime_error(deviceDiscoveryErrorMessage(DeviceDiscoveryError::Timeout));
        }
        return std::move(*selection.device);
      },
      py::arg("selector"), py::arg("timeout_ms") = 10000);
}

}  // namespace veltor::python
