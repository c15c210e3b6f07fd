#include "sdk/usb_discovery.h"

#include <cstdio>
#include <utility>

#include "sdk/device_seam.h"

namespace veltor {
namespace {

constexpr std::string_view kScheme = "usb://";
constexpr std::string_view kPortKey = "port=";

// The unreserved characters of RFC 3986, the only ones copied unencoded.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every other byte becomes '%' and two uppercase hex digits, high nibble first: a space gives
// "%20" and '/' gives "%2F".
void appendPercentEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

// A serial part of a URI: "%XX" gives that byte (never 0), every other byte stands for itself.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A trailing "%4" leaves no room for two digits, so the whole text is refused.
    if (text.size() - i < 3) return std::nullopt;
    const int high = hexDigitValue(text[i + 1]);
    const int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const int byte = high * 16 + low;
    // Refusing zero keeps "%00" from putting a NUL into the serial number.
    if (byte == 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

// "P1.P2..." with each item 1 to 255 in decimal; one trailing "." is allowed.
std::optional<std::vector<uint8_t>> parsePortList(std::string_view text) {
  // Only one trailing dot is dropped: "1.4." gives {1, 4}, while "1.4.." leaves an empty item and
  // fails.
  if (text.ends_with('.')) text.remove_suffix(1);
  std::vector<uint8_t> ports;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view item = text.substr(0, dot);
    // An empty list, a leading dot and two dots in a row each give an empty item.
    if (item.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // The value is checked after each digit, so it cannot wrap; "256" fails on its last digit.
      if (value > 255) return std::nullopt;
    }
    // Zero is refused even when written as "00"; other leading zeros pass, so "007" gives 7.
    if (value == 0) return std::nullopt;
    ports.push_back(static_cast<uint8_t>(value));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return ports;
}

// Every listed device therefore carries a display name and a URI.
UsbBulkDeviceInfo fromListed(const ::UsbDeviceInfo& listed) {
  UsbBulkDeviceInfo info;
  info.vendor_id = listed.vendor_id;
  info.product_id = listed.product_id;
  info.bus_number = listed.bus_number;
  info.device_address = listed.device_address;
  info.port_path = listed.port_path;
  info.manufacturer = listed.manufacturer;
  info.product = listed.product;
  info.serial_number = listed.serial_number;
  completeUsbBulkDeviceInfo(info);
  return info;
}

// The serial number and the port path restrict only when the selector has them, and ports compare
// as a whole sequence.
bool matches(const UsbBulkDeviceInfo& device, const UsbBulkSelector& selector) {
  if (device.vendor_id != selector.vendor_id || device.product_id != selector.product_id) {
    return false;
  }
  if (selector.serial_number && device.serial_number != *selector.serial_number) return false;
  if (selector.port_path && device.port_path != *selector.port_path) return false;
  return true;
}

}  // namespace

const char* usbDiscoveryErrorMessage(UsbDiscoveryError error) {
  switch (error) {
    case UsbDiscoveryError::None: return "no error";
    case UsbDiscoveryError::InvalidUri: return "invalid USB URI";
    case UsbDiscoveryError::UsbEnumerationFailed: return "USB enumeration failed";
    case UsbDiscoveryError::DeviceNotFound: return "USB device not found";
    case UsbDiscoveryError::MultipleMatches: return "USB selector matches multiple devices";
  }
  return "unknown USB discovery error";
}

void completeUsbBulkDeviceInfo(UsbBulkDeviceInfo& info) {
  if (!info.product.empty()) {
    info.display_name = info.product;
  } else if (!info.manufacturer.empty()) {
    info.display_name = info.manufacturer;
  } else {
    // Fits "USB device ffff:ffff", the longest text this format can give, and its terminator.
    char name[32];
    std::snprintf(name, sizeof name, "USB device %04x:%04x", static_cast<unsigned>(info.vendor_id),
                  static_cast<unsigned>(info.product_id));
    info.display_name = name;
  }

  char ids[24];
  std::snprintf(ids, sizeof ids, "usb://%04x:%04x", static_cast<unsigned>(info.vendor_id),
                static_cast<unsigned>(info.product_id));
  info.uri = ids;
  if (!info.serial_number.empty()) {
    info.uri.push_back('/');
    appendPercentEncoded(info.uri, info.serial_number);
  } else if (!info.port_path.empty()) {
    info.uri += "?port=";
    for (size_t i = 0; i < info.port_path.size(); ++i) {
      if (i != 0) info.uri.push_back('.');
      info.uri += std::to_string(info.port_path[i]);
    }
  }
}

bool parseUsbHexId(std::string_view text, uint16_t& id) {
  if (text.empty()) return false;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    if (text.empty()) return false;
  }
  uint32_t value = 0;
  for (const char c : text) {
    const int digit = hexDigitValue(c);
    if (digit < 0) return false;
    // Past 0x0FFFFFFF another shift would drop high bits, so a long run of digits is refused here
    // instead of wrapping.
    if (value > (UINT32_MAX >> 4)) return false;  // the next digit would overflow 32 bits
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  // "0x2FE3" gives 0x2fe3; "10000" gives 0x10000 and is refused, and so is zero.
  if (value == 0 || value > 0xFFFF) return false;
  id = static_cast<uint16_t>(value);
  return true;
}

std::optional<UsbBulkSelector> parseUsbBulkUri(std::string_view uri) {
  if (!uri.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  UsbBulkSelector selector;
  if (rest.empty()) return selector;

  const size_t cut = rest.find_first_of("/?");
  const std::string_view ids = rest.substr(0, cut);
  const std::string_view tail = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut);

  if (!ids.empty()) {
    const size_t colon = ids.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parseUsbHexId(ids.substr(0, colon), selector.vendor_id) ||
        !parseUsbHexId(ids.substr(colon + 1), selector.product_id)) {
      return std::nullopt;
    }
  }
  if (tail.empty()) return selector;

  if (tail.front() == '/') {
    const std::string_view serial = tail.substr(1);
    // A '?' here would join a serial number and a query, which the grammar forbids.
    if (serial.empty() || serial.find('?') != std::string_view::npos) return std::nullopt;
    auto decoded = percentDecode(serial);
    if (!decoded) return std::nullopt;
    selector.serial_number = std::move(*decoded);
    return selector;
  }

  const std::string_view query = tail.substr(1);
  // Here the tail starts with '?'; what follows must be "port=" plus at least one more character.
  if (!query.starts_with(kPortKey) || query.size() == kPortKey.size()) return std::nullopt;
  auto ports = parsePortList(query.substr(kPortKey.size()));
  if (!ports) return std::nullopt;
  selector.port_path = std::move(*ports);
  return selector;
}

UsbBulkDiscoveryResult discoverUsbBulkDevices(uint16_t vendor_id, uint16_t product_id) {
  UsbBulkDiscoveryResult result;
  auto listed = detail::listUsbDevices();
  if (!listed) {
    result.error = listed.error();
    return result;
  }
  for (const ::UsbDeviceInfo& device : *listed) {
    if (device.vendor_id == vendor_id && device.product_id == product_id) {
      result.devices.push_back(fromListed(device));
    }
  }
  return result;
}

UsbBulkSelection selectUsbBulkDevice(std::span<const UsbBulkDeviceInfo> devices,
                                     std::string_view uri) {
  UsbBulkSelection selection;
  const auto selector = parseUsbBulkUri(uri);
  if (!selector) {
    selection.error = UsbDiscoveryError::InvalidUri;
    return selection;
  }
  const UsbBulkDeviceInfo* chosen = nullptr;
  // Every device is visited, not only up to the first match, so that ambiguity is counted.
  for (const UsbBulkDeviceInfo& device : devices) {
    if (!matches(device, *selector)) continue;
    ++selection.match_count;
    // This points into `devices` and is copied out only when exactly one device matched.
    chosen = &device;
  }
  if (selection.match_count == 0) {
    selection.error = UsbDiscoveryError::DeviceNotFound;
  } else if (selection.match_count > 1) {
    selection.error = UsbDiscoveryError::MultipleMatches;
  } else {
    selection.device = *chosen;
    // The copy's name and URI are made anew, whatever the caller's entry held.
    completeUsbBulkDeviceInfo(*selection.device);
  }
  return selection;
}

UsbBulkSelection resolveUsbBulkDevice(std::string_view uri) {
  UsbBulkSelection selection;
  const auto selector = parseUsbBulkUri(uri);
  if (!selector) {
    selection.error = UsbDiscoveryError::InvalidUri;
    return selection;
  }
  // Listing uses only the URI's ids; the serial or port part is applied in the selection.
  UsbBulkDiscoveryResult listed = discoverUsbBulkDevices(selector->vendor_id, selector->product_id);
  if (listed.error) {
    selection.error = UsbDiscoveryError::UsbEnumerationFailed;
    // The library's error is kept beside the coarse code.
    selection.enumeration_error = listed.error;
    return selection;
  }
  return selectUsbBulkDevice(listed.devices, uri);
}

}  // namespace veltor
