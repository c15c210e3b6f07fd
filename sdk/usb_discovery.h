// The USB side of finding a controller: lists the USB devices with given ids, describes each one
// with a display name and a "usb://" URI, reads such URIs back and picks the one device a URI
// names. Nothing is kept between calls; every failure is a value in the result.
//
// URI grammar:
//   usb://                                  the default ids 2fe3:514e, any device
//   usb://VID:PID                           hexadecimal ids, 1 to ffff each, "0x" allowed
//   usb://[VID:PID]/SERIAL                  a percent-encoded serial number
//   usb://[VID:PID]?port=P1.P2...           the port numbers from the root hub down, 1 to 255
// A serial number and a port query are never combined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltor {

inline constexpr uint16_t kDefaultUsbVendorId = 0x2fe3;
inline constexpr uint16_t kDefaultUsbProductId = 0x514e;

// One USB device as the SDK lists it.
struct UsbBulkDeviceInfo {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint8_t bus_number = 0;
  uint8_t device_address = 0;
  std::vector<uint8_t> port_path;  // from the root hub down, at most 8
  std::string manufacturer;        // the string descriptors: empty when unreadable or absent
  std::string product;
  std::string serial_number;
  std::string display_name;  // made by completeUsbBulkDeviceInfo
  std::string uri;           // likewise
};

enum class UsbDiscoveryError : int {
  None = 0,
  InvalidUri = 1,
  UsbEnumerationFailed = 2,
  DeviceNotFound = 3,
  MultipleMatches = 4,
};

const char* usbDiscoveryErrorMessage(UsbDiscoveryError error);

// What a valid "usb://" URI names. At most one of the optional fields is present, and a present
// one is never empty.
struct UsbBulkSelector {
  uint16_t vendor_id = kDefaultUsbVendorId;
  uint16_t product_id = kDefaultUsbProductId;
  std::optional<std::string> serial_number;
  std::optional<std::vector<uint8_t>> port_path;
};

struct UsbBulkDiscoveryResult {
  std::vector<UsbBulkDeviceInfo> devices;
  std::error_code error;  // non-zero: the listing failed and `devices` is empty
};

struct UsbBulkSelection {
  std::optional<UsbBulkDeviceInfo> device;  // present exactly when `error` is None
  UsbDiscoveryError error = UsbDiscoveryError::None;
  size_t match_count = 0;
  std::error_code enumeration_error;  // the USB library's error for UsbEnumerationFailed
};

// The listed devices with exactly these ids (0 matches only 0), in the USB library's order.
UsbBulkDiscoveryResult discoverUsbBulkDevices(uint16_t vendor_id, uint16_t product_id);

// The one device of `devices` that `uri` names; the chosen copy gets its name and URI made anew.
UsbBulkSelection selectUsbBulkDevice(std::span<const UsbBulkDeviceInfo> devices,
                                     std::string_view uri);

// Reads `uri`, lists the devices with its ids and selects among them.
UsbBulkSelection resolveUsbBulkDevice(std::string_view uri);

// Helpers of the functions above, open to the rest of the SDK and to tests.

// Replaces `display_name` (product, else manufacturer, else "USB device vvvv:pppp") and `uri`
// (ids, then the encoded serial number or else the port query) from the other fields.
void completeUsbBulkDeviceInfo(UsbBulkDeviceInfo& info);

// One id of a URI: hexadecimal digits with an optional "0x", value 1 to 0xffff.
bool parseUsbHexId(std::string_view text, uint16_t& id);

// The selector a URI names; empty for any text the grammar refuses.
std::optional<UsbBulkSelector> parseUsbBulkUri(std::string_view uri);

}  // namespace veltor
