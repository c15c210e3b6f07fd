#include "sdk/device_seam.h"

#include <mutex>
#include <utility>

namespace veltor::detail {
namespace {

std::mutex g_seam_mutex;
std::shared_ptr<const DeviceSeam> g_seam;  // guarded by g_seam_mutex

std::shared_ptr<const DeviceSeam> exchangeSeam(std::shared_ptr<const DeviceSeam> seam) {
  std::lock_guard lock(g_seam_mutex);
  return std::exchange(g_seam, std::move(seam));
}

}  // namespace

ScopedDeviceSeam::ScopedDeviceSeam(DeviceSeam seam)
    : previous_(exchangeSeam(std::make_shared<const DeviceSeam>(std::move(seam)))) {}

ScopedDeviceSeam::~ScopedDeviceSeam() { exchangeSeam(std::move(previous_)); }

std::shared_ptr<const DeviceSeam> installedDeviceSeam() {
  std::lock_guard lock(g_seam_mutex);
  return g_seam;
}

std::expected<std::vector<::UsbDeviceInfo>, std::error_code> listUsbDevices() {
  const auto seam = installedDeviceSeam();
  if (seam && seam->list_usb_devices) return seam->list_usb_devices();
  return UsbBulkDevice::list_devices();
}

BulkTransportFactory bulkTransportFactory() {
  const auto seam = installedDeviceSeam();
  return seam ? seam->make_bulk_transport : BulkTransportFactory{};
}

}  // namespace veltor::detail
