/*
 * Keeps one process-wide seam behind a mutex and sends the USB device listing and the making of
 * bulk transports through it, falling back to the real USB hardware when no seam is installed or
 * the member needed is empty. ScopedDeviceSeam swaps its seam in when built and the earlier one
 * back when destroyed. Every reader copies the shared pointer under the lock, so a seam replaced
 * meanwhile stays alive until that reader's call returns.
 */
#include "sdk/device_seam.h"

#include <mutex>
#include <utility>

#include "sdk/transport.h"

namespace veltor::detail {
namespace {

std::mutex g_seam_mutex;
std::shared_ptr<const DeviceSeam> g_seam;  // guarded by g_seam_mutex

std::shared_ptr<const DeviceSeam> exchangeSeam(std::shared_ptr<const DeviceSeam> seam) {
  std::lock_guard lock(g_seam_mutex);
  // The seam that was installed comes back to the caller, so a scope can keep it and put it back
  // later.
  return std::exchange(g_seam, std::move(seam));
}

}  // namespace

ScopedDeviceSeam::ScopedDeviceSeam(DeviceSeam seam)
    : previous_(exchangeSeam(std::make_shared<const DeviceSeam>(std::move(seam)))) {}

// Puts back exactly what was there before, null included, so the outermost scope leaves no seam
// installed.
ScopedDeviceSeam::~ScopedDeviceSeam() { exchangeSeam(std::move(previous_)); }

std::shared_ptr<const DeviceSeam> installedDeviceSeam() {
  std::lock_guard lock(g_seam_mutex);
  return g_seam;
}

std::expected<std::vector<::UsbDeviceInfo>, std::error_code> listUsbDevices() {
  const auto seam = installedDeviceSeam();
  // A seam with no lister leaves listing to the hardware, even when the seam's other members are
  // set.
  if (seam && seam->list_usb_devices) return seam->list_usb_devices();
  return UsbBulkDevice::list_devices();
}

std::unique_ptr<Transport> makeBulkTransport(uint16_t vendor_id, uint16_t product_id,
                                             std::string serial_number,
                                             std::vector<uint8_t> port_path) {
  const auto seam = installedDeviceSeam();
  if (seam && seam->make_bulk_transport) {
    return seam->make_bulk_transport(vendor_id, product_id, std::move(serial_number),
                                     std::move(port_path));
  }
  return std::make_unique<TessaryBulkTransport>(vendor_id, product_id, std::move(serial_number),
                                                std::move(port_path));
}

}  // namespace veltor::detail
