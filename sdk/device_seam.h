// Internal seam between device discovery and the USB hardware: the device lister, the probe's
// exchange with one device and the factory of the USB bulk transport. The library always goes
// through the functions at the end of this file; each uses the installed replacement when a test
// has installed one and the real hardware road otherwise, so discovery, probing, selection and
// connecting by descriptor can run on fake devices where no controller is attached.
//
//   detail::DeviceSeam seam;
//   seam.list_usb_devices = [] { return std::vector<::UsbDeviceInfo>{...}; };
//   detail::ScopedDeviceSeam use(std::move(seam));   // removed again when `use` goes
//
// Not part of the public interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "sdk/types.h"
#include "sdk/usb_discovery.h"
#include "transport/usb/usb_bulk_device.h"

namespace veltor {

class Transport;

namespace detail {

// All attached USB devices of every vendor, as UsbBulkDevice::list_devices reports them.
using UsbDeviceLister = std::function<std::expected<std::vector<::UsbDeviceInfo>, std::error_code>()>;

// How far a probe's exchange with the device got: the first step that failed, or Answered.
enum class ProbeStage {
  InitializationFailed,  // the probe's endpoint could not be initialised
  OpenFailed,            // attaching the transport did not open the device
  StartFailed,           // the endpoint's executor did not start
  SubmissionFailed,      // GetDeviceInfo could not be queued
  TimedOut,              // GetDeviceInfo got no answer in time
  RemoteCallFailed,      // GetDeviceInfo failed otherwise
  InvalidAnswer,         // the answer could not be taken
  Answered,              // `device_info` holds the answer
};

struct ProbeExchange {
  ProbeStage stage = ProbeStage::InitializationFailed;
  std::error_code open_error;  // OpenFailed: the transport's last error, unchanged
  DeviceInfo device_info;      // Answered
};

// Opens the one listed device, asks for its device information within the timeout (which is
// positive) and closes everything again before returning.
using DeviceProbeExchange =
    std::function<ProbeExchange(const UsbBulkDeviceInfo& device, std::chrono::milliseconds timeout)>;

// Makes the USB bulk transport for one device; the arguments are those of TessaryBulkTransport.
using BulkTransportFactory = std::function<std::unique_ptr<Transport>(
    uint16_t vendor_id, uint16_t product_id, std::string serial_number,
    std::vector<uint8_t> port_path)>;

// An empty member leaves that road to the hardware.
struct DeviceSeam {
  UsbDeviceLister list_usb_devices;
  DeviceProbeExchange probe_exchange;
  BulkTransportFactory make_bulk_transport;
};

// Installs a seam for its lifetime and puts back the one it replaced. Scopes nest; a call that
// has already taken the installed seam keeps it until it returns, so installing never races
// with a discovery running on another thread.
class ScopedDeviceSeam {
 public:
  explicit ScopedDeviceSeam(DeviceSeam seam);
  ~ScopedDeviceSeam();
  ScopedDeviceSeam(const ScopedDeviceSeam&) = delete;
  ScopedDeviceSeam& operator=(const ScopedDeviceSeam&) = delete;

 private:
  std::shared_ptr<const DeviceSeam> previous_;
};

// --- the library's side ---------------------------------------------------------------------

// The seam installed now; null when none is.
std::shared_ptr<const DeviceSeam> installedDeviceSeam();

// The installed lister's result, else UsbBulkDevice::list_devices().
std::expected<std::vector<::UsbDeviceInfo>, std::error_code> listUsbDevices();

// The installed exchange's result, else the exchange through a real transport and endpoint.
ProbeExchange exchangeProbe(const UsbBulkDeviceInfo& device, std::chrono::milliseconds timeout);

// The installed factory's transport, else a TessaryBulkTransport for that device. Opens nothing.
std::unique_ptr<Transport> makeBulkTransport(uint16_t vendor_id, uint16_t product_id,
                                             std::string serial_number,
                                             std::vector<uint8_t> port_path);

}  // namespace detail
}  // namespace veltor
