// What the real USB stack of this host reports, through the production backend. These hosts
// have no USB controller: libusb starts and lists nothing.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fake_usb_backend.h"
#include "transport/usb/usb_backend.h"
#include "transport/usb/usb_bulk_device.h"

namespace {

using namespace std::chrono_literals;

// The error_code overloads keep the filesystem calls from throwing. If exists fails, the host
// counts as having no devices.
bool host_has_usb_devices() {
  std::error_code ec;
  return std::filesystem::exists("/sys/bus/usb/devices", ec) &&
         !std::filesystem::is_empty("/sys/bus/usb/devices", ec);
}

// Only the ids are set; every other field keeps its UsbBulkConfig default, and the tests below use
// this as a valid baseline.
UsbBulkConfig arm_config() {
  UsbBulkConfig config;
  config.vendor_id = 0x2fe3;
  config.product_id = 0x514e;
  return config;
}

TEST(UsbHost, ListingSucceeds) {
  // Makes sure no scripted backend is still installed, so the listing really goes through libusb.
  ASSERT_EQ(&usb_backend::current(), &usb_backend::libusb_backend());
  const auto devices = UsbBulkDevice::list_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().message();
  // Listing must succeed either way; an empty result is expected only where sysfs shows no USB
  // devices.
  if (!host_has_usb_devices()) {
    EXPECT_TRUE(devices->empty());
  }
}

TEST(UsbHost, OpeningAnAbsentDeviceReportsNotFound) {
  if (host_has_usb_devices()) GTEST_SKIP() << "this host has USB devices";
  auto device = UsbBulkDevice::open(arm_config());
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), UsbError::DeviceNotFound);
  EXPECT_EQ(device.error().message(), "USB device not found");
  EXPECT_STREQ(device.error().category().name(), "tessary.usb");

  // A device record that matches nothing on the host is reported as not found, just like a config.
  UsbDeviceInfo info;
  info.vendor_id = 0x2fe3;
  info.product_id = 0x514e;
  info.serial_number = "ABC";
  info.port_path = {1, 2};
  auto by_info = UsbBulkDevice::open(info, UsbBulkConfig{});
  ASSERT_FALSE(by_info.has_value());
  EXPECT_EQ(by_info.error(), UsbError::DeviceNotFound);
}

struct InvalidCase {
  const char* what;
  void (*change)(UsbBulkConfig&);
};

// Each entry breaks one rule. The rules are: non-zero ids, bit 7 set on the IN endpoint address
// and clear on the OUT one, 1 to 32 read transfers, and a non-negative reconnect interval.
const InvalidCase kInvalid[] = {
    {"vendor id 0", [](UsbBulkConfig& c) { c.vendor_id = 0; }},
    {"product id 0", [](UsbBulkConfig& c) { c.product_id = 0; }},
    {"IN endpoint without bit 7", [](UsbBulkConfig& c) { c.endpoint_in = 0x01; }},
    {"OUT endpoint with bit 7", [](UsbBulkConfig& c) { c.endpoint_out = 0x81; }},
    {"no read transfers", [](UsbBulkConfig& c) { c.read_transfers = 0; }},
    {"33 read transfers", [](UsbBulkConfig& c) { c.read_transfers = 33; }},
    {"negative reconnect interval", [](UsbBulkConfig& c) { c.reconnect_interval = -1ms; }},
};

TEST(UsbHost, InvalidConfigurationsAreRefusedBeforeTheUsbStack) {
  for (const InvalidCase& c : kInvalid) {
    // Each change is applied to a fresh valid config, so exactly one rule is broken per attempt.
    UsbBulkConfig config = arm_config();
    c.change(config);
    auto device = UsbBulkDevice::open(config);
    ASSERT_FALSE(device.has_value()) << c.what;
    EXPECT_EQ(device.error(), UsbError::InvalidArgument) << c.what;
  }
  // The same checks, counted on a scripted stack: not one context is made.
  FakeUsbBackend fake;
  usb_backend::ScopedBackend use(fake);
  // A matching device is present, so an InvalidArgument here cannot come from a failed search.
  fake.add_device({});
  for (const InvalidCase& c : kInvalid) {
    UsbBulkConfig config = arm_config();
    c.change(config);
    EXPECT_EQ(UsbBulkDevice::open(config).error(), UsbError::InvalidArgument) << c.what;
  }
  EXPECT_EQ(fake.init_calls(), 0);
}

TEST(UsbHost, BoundaryConfigurationsReachTheUsbStack) {
  if (host_has_usb_devices()) GTEST_SKIP() << "this host has USB devices";
  UsbBulkConfig config = arm_config();
  // The limits themselves, 32 and 1 read transfers and a zero interval, pass validation. The
  // failure therefore comes from the search as DeviceNotFound rather than InvalidArgument.
  config.read_transfers = 32;
  config.reconnect_interval = 0ms;
  EXPECT_EQ(UsbBulkDevice::open(config).error(), UsbError::DeviceNotFound);
  config.read_transfers = 1;
  EXPECT_EQ(UsbBulkDevice::open(config).error(), UsbError::DeviceNotFound);
}

}  // namespace
