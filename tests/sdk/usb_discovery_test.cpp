#include "sdk/usb_discovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sdk/device_seam.h"
#include "tests/sdk/discovery_fakes.h"
#include "tests/support/fake_usb_backend.h"
#include "transport/usb/usb_backend.h"

namespace veltor {
namespace {

using testing::bulkDevice;
using testing::FakeBus;
using testing::Listed;
using testing::seamWith;
using Ports = std::vector<uint8_t>;

// Out-of-range values, both 5 and -1, fall to one shared fallback text instead of reading past the
// known errors.
TEST(UsbDiscoveryTexts, EveryErrorHasItsText) {
  EXPECT_STREQ(usbDiscoveryErrorMessage(UsbDiscoveryError::None), "no error");
  EXPECT_STREQ(usbDiscoveryErrorMessage(UsbDiscoveryError::InvalidUri), "invalid USB URI");
  EXPECT_STREQ(usbDiscoveryErrorMessage(UsbDiscoveryError::UsbEnumerationFailed),
               "USB enumeration failed");
  EXPECT_STREQ(usbDiscoveryErrorMessage(UsbDiscoveryError::DeviceNotFound), "USB device not found");
  EXPECT_STREQ(usbDiscoveryErrorMessage(UsbDiscoveryError::MultipleMatches),
               "USB selector matches multiple devices");
  EXPECT_STREQ(usbDiscoveryErrorMessage(static_cast<UsbDiscoveryError>(5)),
               "unknown USB discovery error");
  EXPECT_STREQ(usbDiscoveryErrorMessage(static_cast<UsbDiscoveryError>(-1)),
               "unknown USB discovery error");
}

// An empty optional marks text that must be rejected. Accepted text has an optional 0x or 0X
// prefix and hex digits in either case, and its value must lie in 1..0xffff. Leading zeros count
// by value, so sixteen digits can still give 1. Signs, spaces, a bare prefix, zero and anything
// above 0xffff fail.
TEST(UsbHexId, AcceptsOnlyHexDigitsFromOneToFfff) {
  struct Case {
    const char* text;
    std::optional<uint16_t> id;
  };
  const Case cases[] = {
      {"2fe3", 0x2fe3}, {"2FE3", 0x2fe3}, {"0x2fe3", 0x2fe3}, {"0X514E", 0x514e}, {"1", 1},
      {"ffff", 0xffff}, {"0000000000000001", 1},  // leading zeros never overflow
      {"", std::nullopt}, {"0x", std::nullopt}, {"0X", std::nullopt}, {"0", std::nullopt},
      {"0000", std::nullopt}, {"10000", std::nullopt}, {"100000000", std::nullopt},  // > 32 bits
      {"fffffffff", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"2fg3", std::nullopt}, {"0x0x1", std::nullopt},
  };
  for (const Case& c : cases) {
    // The 0x1234 sentinel shows that a failed parse leaves the output untouched.
    uint16_t id = 0x1234;
    EXPECT_EQ(parseUsbHexId(c.text, id), c.id.has_value()) << c.text;
    EXPECT_EQ(id, c.id.value_or(0x1234)) << c.text;  // untouched on failure
  }
}

struct UriCase {
  std::string uri;
  bool valid;
  uint16_t vendor = kDefaultUsbVendorId;
  uint16_t product = kDefaultUsbProductId;
  std::optional<std::string> serial = std::nullopt;
  std::optional<Ports> ports = std::nullopt;
};

TEST(UsbUri, Grammar) {
  const UriCase cases[] = {
      // ids
      {"usb://", true},
      {"usb://2fe3:514e", true},
      {"usb://0x2FE3:0X514E", true},
      {"usb://1234:abcd", true, 0x1234, 0xabcd},
      {"usb://2fe3", false},
      {"usb://:514e", false},
      {"usb://2fe3:", false},
      {"usb://0000:514e", false},
      {"usb://2fe3:10000", false},
      {"usb://2fe3:514e:1", false},
      {"USB://2fe3:514e", false},
      {"usb:/x", false},
      {"usb:/", false},
      {"usb", false},
      {"", false},
      {"serial:///dev/ttyACM0", false},
      // serial numbers
      {"usb:///SERIAL", true, kDefaultUsbVendorId, kDefaultUsbProductId, "SERIAL"},
      {"usb://2fe3:514e/AB%201%2F%3F", true, kDefaultUsbVendorId, kDefaultUsbProductId, "AB 1/?"},
      {"usb://2fe3:514e/A%2fB%2FC", true, kDefaultUsbVendorId, kDefaultUsbProductId, "A/B/C"},
      {"usb://2fe3:514e/a/b", true, kDefaultUsbVendorId, kDefaultUsbProductId, "a/b"},
      {"usb://2fe3:514e/a+b", true, kDefaultUsbVendorId, kDefaultUsbProductId, "a+b"},
      {"usb://2fe3:514e/%C3%a9", true, kDefaultUsbVendorId, kDefaultUsbProductId, "\xC3\xA9"},
      {"usb://2fe3:514e/", false},
      {"usb://2fe3:514e/AB?port=1", false},
      {"usb://2fe3:514e/A%4", false},
      {"usb://2fe3:514e/A%", false},
      {"usb://2fe3:514e/A%G1", false},
      {"usb://2fe3:514e/A%00", false},
      // port queries
      {"usb://?port=1.4", true, kDefaultUsbVendorId, kDefaultUsbProductId, std::nullopt, Ports{1, 4}},
      {"usb://2fe3:514e?port=001.4", true, kDefaultUsbVendorId, kDefaultUsbProductId, std::nullopt,
       Ports{1, 4}},
      {"usb://2fe3:514e?port=1.2.", true, kDefaultUsbVendorId, kDefaultUsbProductId, std::nullopt,
       Ports{1, 2}},
      {"usb://2fe3:514e?port=255", true, kDefaultUsbVendorId, kDefaultUsbProductId, std::nullopt,
       Ports{255}},
      {"usb://2fe3:514e?port=", false},
      {"usb://2fe3:514e?port=0", false},
      {"usb://2fe3:514e?port=256", false},
      {"usb://2fe3:514e?port=99999999999999999999", false},
      {"usb://2fe3:514e?port=1..2", false},
      {"usb://2fe3:514e?port=.1", false},
      {"usb://2fe3:514e?port=.", false},
      {"usb://2fe3:514e?port=1..", false},
      {"usb://2fe3:514e?port=+1", false},
      {"usb://2fe3:514e?port=1&x=2", false},
      {"usb://2fe3:514e?port=1?port=2", false},
      {"usb://2fe3:514e?bus=1", false},
      {"usb://2fe3:514e?", false},
      {"usb://2fe3:514e?port=1/AB", false},
  };
  // ASSERT_EQ ends the test at the first validity mismatch, so the field checks below only run on
  // an accepted URI.
  for (const UriCase& c : cases) {
    const auto selector = parseUsbBulkUri(c.uri);
    ASSERT_EQ(selector.has_value(), c.valid) << c.uri;
    if (!selector) continue;
    EXPECT_EQ(selector->vendor_id, c.vendor) << c.uri;
    EXPECT_EQ(selector->product_id, c.product) << c.uri;
    EXPECT_EQ(selector->serial_number, c.serial) << c.uri;
    EXPECT_EQ(selector->port_path, c.ports) << c.uri;
  }
}

// completeUsbBulkDeviceInfo overwrites the stale fields. The name is the product, else the
// manufacturer, else "USB device vvvv:pppp" in four-digit lowercase hex. The URI uses the serial
// when present, percent-encoding each byte outside letters, digits and -._~ as uppercase %XX.
// Otherwise it uses the port path, and with neither it uses the bare ids. The fake's default port
// path gives "?port=1".
TEST(UsbUri, DisplayNameAndUriOfAListedDevice) {
  struct Case {
    Listed device;
    const char* display_name;
    const char* uri;
  };
  const Case cases[] = {
      {{.serial = "AB 1/?", .product = "Arm"}, "Arm", "usb://2fe3:514e/AB%201%2F%3F"},
      {{.serial = "", .product = "Arm", .ports = {1, 4}}, "Arm", "usb://2fe3:514e?port=1.4"},
      {{.serial = "", .product = "", .ports = {}}, "USB device 2fe3:514e", "usb://2fe3:514e"},
      {{.serial = "", .product = "", .manufacturer = "Maker"}, "Maker", "usb://2fe3:514e?port=1"},
      {{.serial = "", .product = "P", .manufacturer = "Maker"}, "P", "usb://2fe3:514e?port=1"},
      // a serial number wins over the port path
      {{.serial = "S1", .ports = {3, 2, 1}}, "USB device 2fe3:514e", "usb://2fe3:514e/S1"},
      {{.serial = "a-Z.0_9~", .vendor_id = 0x1, .product_id = 0xab}, "USB device 0001:00ab",
       "usb://0001:00ab/a-Z.0_9~"},
      {{.serial = "%+\xC3\xA9\x7f"}, "USB device 2fe3:514e", "usb://2fe3:514e/%25%2B%C3%A9%7F"},
  };
  for (const Case& c : cases) {
    UsbBulkDeviceInfo info = bulkDevice(c.device);
    info.display_name = "stale";
    info.uri = "stale";
    completeUsbBulkDeviceInfo(info);
    EXPECT_EQ(info.display_name, c.display_name) << c.uri;
    EXPECT_EQ(info.uri, c.uri);
  }
}

// Round trip: each generated URI must pick exactly its own device among look-alikes, such as other
// case, a dropped '?', a literal "%41" against "A", or "?port=1" inside a serial. Port path {1,4}
// must not also match {1,4,2}.
TEST(UsbUri, ADevicesOwnUriSelectsItAgain) {
  std::vector<UsbBulkDeviceInfo> devices;
  for (const char* serial : {"AB 1/?", "AB 1/", "ab 1/?", "%41", "x?port=1", "\xff\x80 ~", "S"}) {
    devices.push_back(bulkDevice({.serial = serial}));
  }
  devices.push_back(bulkDevice({.serial = "", .ports = {1, 4}}));
  devices.push_back(bulkDevice({.serial = "", .ports = {1, 4, 2}}));
  for (const UsbBulkDeviceInfo& device : devices) {
    const UsbBulkSelection selection = selectUsbBulkDevice(devices, device.uri);
    ASSERT_EQ(selection.error, UsbDiscoveryError::None) << device.uri;
    EXPECT_EQ(selection.match_count, 1u);
    EXPECT_EQ(selection.device->serial_number, device.serial_number);
    EXPECT_EQ(selection.device->port_path, device.port_path);
  }
}

// Every device in the list is compared, so ambiguity is reported with a count rather than the
// first hit. The first two devices share ids and a port path and differ only in bus, which a URI
// cannot name. Serials compare exactly and case-sensitively, and a port path must match in full.
TEST(UsbSelect, CountsMatchesOverTheWholeList) {
  const std::vector<UsbBulkDeviceInfo> devices = {
      bulkDevice({.serial = "ABC", .ports = {1, 4}, .bus = 1}),
      bulkDevice({.serial = "", .ports = {1, 4}, .bus = 2}),  // same path, other bus
      bulkDevice({.serial = "X", .ports = {2}, .product_id = 0x0001}),
  };
  struct Case {
    const char* uri;
    UsbDiscoveryError error;
    size_t match_count;
    const char* chosen_serial = nullptr;
  };
  const Case cases[] = {
      {"usb://", UsbDiscoveryError::MultipleMatches, 2},
      {"usb://?port=1.4", UsbDiscoveryError::MultipleMatches, 2},  // the bus is not in a URI
      {"usb:///ABC", UsbDiscoveryError::None, 1, "ABC"},
      {"usb:///abc", UsbDiscoveryError::DeviceNotFound, 0},  // case counts
      {"usb:///AB", UsbDiscoveryError::DeviceNotFound, 0},
      {"usb://2fe3:0001", UsbDiscoveryError::None, 1, "X"},
      {"usb://2fe3:0001/ABC", UsbDiscoveryError::DeviceNotFound, 0},
      {"usb://?port=1", UsbDiscoveryError::DeviceNotFound, 0},  // whole paths only
      {"usb:///", UsbDiscoveryError::InvalidUri, 0},
  };
  for (const Case& c : cases) {
    const UsbBulkSelection selection = selectUsbBulkDevice(devices, c.uri);
    EXPECT_EQ(selection.error, c.error) << c.uri;
    EXPECT_EQ(selection.match_count, c.match_count) << c.uri;
    // A device is returned only when the match count is exactly one; MultipleMatches returns none.
    EXPECT_EQ(selection.device.has_value(), c.chosen_serial != nullptr) << c.uri;
    if (selection.device) {
      EXPECT_EQ(selection.device->serial_number, c.chosen_serial);
    }
    // Selecting from a given list never lists anything, so no enumeration error can appear.
    EXPECT_EQ(selection.enumeration_error, std::error_code{}) << c.uri;
  }
  // An empty list with a valid URI reports DeviceNotFound, not InvalidUri.
  EXPECT_EQ(selectUsbBulkDevice({}, "usb://").error, UsbDiscoveryError::DeviceNotFound);
}

// The selection copies the device and renames it with completeUsbBulkDeviceInfo, so a stale name
// and URI in the input never leak out. The list is passed as a pointer and a count.
TEST(UsbSelect, TheChosenCopyIsNamedAnew) {
  UsbBulkDeviceInfo device = bulkDevice({.serial = "S1", .product = "Arm"});
  device.display_name = "old name";
  device.uri = "usb://old";
  const UsbBulkSelection selection = selectUsbBulkDevice({&device, 1}, "usb:///S1");
  ASSERT_TRUE(selection.device);
  EXPECT_EQ(selection.device->display_name, "Arm");
  EXPECT_EQ(selection.device->uri, "usb://2fe3:514e/S1");
}

// Listing keeps the bus's order and copies bus number, address, port path and strings. Entries
// differing in only the vendor or only the product id are dropped.
TEST(UsbListing, KeepsTheExactIdsInListingOrder) {
  FakeBus bus({
      {.serial = "B", .product = "Second", .ports = {2}, .manufacturer = "M", .bus = 3, .address = 9},
      {.serial = "other", .vendor_id = 0x1234},
      {.serial = "", .product = "", .ports = {1, 7}},
      {.serial = "wrong product", .product_id = 0x514f},
  });
  detail::ScopedDeviceSeam use(seamWith(&bus));

  const UsbBulkDiscoveryResult result = discoverUsbBulkDevices(0x2fe3, 0x514e);
  EXPECT_EQ(result.error, std::error_code{});
  ASSERT_EQ(result.devices.size(), 2u);
  const UsbBulkDeviceInfo& first = result.devices[0];
  EXPECT_EQ(first.serial_number, "B");
  EXPECT_EQ(first.bus_number, 3);
  EXPECT_EQ(first.device_address, 9);
  EXPECT_EQ(first.port_path, Ports{2});
  EXPECT_EQ(first.manufacturer, "M");
  EXPECT_EQ(first.product, "Second");
  EXPECT_EQ(first.display_name, "Second");
  EXPECT_EQ(first.uri, "usb://2fe3:514e/B");
  EXPECT_EQ(result.devices[1].display_name, "USB device 2fe3:514e");
  EXPECT_EQ(result.devices[1].uri, "usb://2fe3:514e?port=1.7");

  EXPECT_EQ(discoverUsbBulkDevices(0x1234, 0x514e).devices.size(), 1u);
  // Zero ids are matched literally, and no device here has them.
  EXPECT_TRUE(discoverUsbBulkDevices(0, 0).devices.empty());  // 0 is no wildcard
}

// The lister's error_code passes through unchanged. resolveUsbBulkDevice maps it to
// UsbEnumerationFailed and keeps the original in enumeration_error.
TEST(UsbListing, AFailedListingKeepsTheLibrarysError) {
  FakeBus bus = FakeBus::failing(make_error_code(UsbError::PermissionDenied));
  detail::ScopedDeviceSeam use(seamWith(&bus));

  const UsbBulkDiscoveryResult result = discoverUsbBulkDevices(0x2fe3, 0x514e);
  EXPECT_TRUE(result.devices.empty());
  EXPECT_EQ(result.error, make_error_code(UsbError::PermissionDenied));

  const UsbBulkSelection selection = resolveUsbBulkDevice("usb:///S1");
  EXPECT_EQ(selection.error, UsbDiscoveryError::UsbEnumerationFailed);
  EXPECT_EQ(selection.enumeration_error, make_error_code(UsbError::PermissionDenied));
  EXPECT_EQ(selection.match_count, 0u);
  EXPECT_FALSE(selection.device);
}

TEST(UsbResolve, ListsTheUrisIdsAndSelects) {
  FakeBus bus({
      {.serial = "A", .product = "Arm"},
      {.serial = "B"},
      {.serial = "C", .vendor_id = 0x1234, .product_id = 0x0001},
  });
  detail::ScopedDeviceSeam use(seamWith(&bus));

  UsbBulkSelection selection = resolveUsbBulkDevice("usb://");
  EXPECT_EQ(selection.error, UsbDiscoveryError::MultipleMatches);
  EXPECT_EQ(selection.match_count, 2u);
  EXPECT_FALSE(selection.device);

  selection = resolveUsbBulkDevice("usb:///A");
  ASSERT_EQ(selection.error, UsbDiscoveryError::None);
  EXPECT_EQ(selection.device->uri, "usb://2fe3:514e/A");
  EXPECT_EQ(selection.device->display_name, "Arm");

  selection = resolveUsbBulkDevice("usb://1234:1");
  ASSERT_EQ(selection.error, UsbDiscoveryError::None);
  EXPECT_EQ(selection.device->serial_number, "C");

  // bus.calls() counts listings, so an unchanged count proves the invalid URI was rejected before
  // any listing.
  const size_t listings = bus.calls();
  selection = resolveUsbBulkDevice("usb://2fe3");
  EXPECT_EQ(selection.error, UsbDiscoveryError::InvalidUri);
  EXPECT_EQ(selection.match_count, 0u);
  EXPECT_EQ(selection.enumeration_error, std::error_code{});
  EXPECT_EQ(bus.calls(), listings);  // an invalid URI lists nothing
}

// No controller is attached here: libusb initialises and lists none.
TEST(UsbRealLibusb, ListsNoController) {
  const UsbBulkDiscoveryResult result = discoverUsbBulkDevices(0x2fe3, 0x514e);
  EXPECT_EQ(result.error, std::error_code{});
  EXPECT_TRUE(result.devices.empty());

  const UsbBulkSelection selection = resolveUsbBulkDevice("usb://");
  // An empty but successful listing is DeviceNotFound with no enumeration error, unlike a failed
  // one.
  EXPECT_EQ(selection.error, UsbDiscoveryError::DeviceNotFound);
  EXPECT_EQ(selection.match_count, 0u);
  EXPECT_EQ(selection.enumeration_error, std::error_code{});
  EXPECT_STREQ(usbDiscoveryErrorMessage(selection.error), "USB device not found");
}

// Without a lister of its own the seam lists through the USB library, whatever stack is below.
TEST(UsbListing, TheDefaultListerIsTheUsbLibrarys) {
  // Only the stack below is faked, so the default lister runs through the USB library path. The
  // hub's other ids are filtered out.
  FakeUsbBackend fake;
  usb_backend::ScopedBackend stack(fake);
  FakeUsbBackend::DeviceSetup arm;
  arm.port_path = {2, 1};
  arm.product = "Veltor Arm";
  arm.serial_number = "SN-1";
  fake.add_device(arm);
  FakeUsbBackend::DeviceSetup hub;
  hub.vendor_id = 0x1d6b;
  hub.product_id = 0x0002;
  fake.add_device(hub);

  UsbBulkDiscoveryResult result = discoverUsbBulkDevices(0x2fe3, 0x514e);
  EXPECT_EQ(result.error, std::error_code{});
  ASSERT_EQ(result.devices.size(), 1u);
  EXPECT_EQ(result.devices[0].display_name, "Veltor Arm");
  EXPECT_EQ(result.devices[0].uri, "usb://2fe3:514e/SN-1");

  // The scripted no-device failure surfaces as UsbError::DeviceDisconnected with an empty device
  // list.
  fake.fail_next_list(usb_backend::kErrorNoDevice);
  result = discoverUsbBulkDevices(0x2fe3, 0x514e);
  EXPECT_EQ(result.error, make_error_code(UsbError::DeviceDisconnected));
  EXPECT_TRUE(result.devices.empty());
}

}  // namespace
}  // namespace veltor
