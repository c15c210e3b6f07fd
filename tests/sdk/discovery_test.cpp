/*
 * Tests device discovery: the error texts, the selector constructors, selectDevice over
 * descriptors built here, and discoverDevices and waitForDevice over a FakeBus listing and
 * FakeProber exchange installed through the device seam. unprobed and probed build descriptors the
 * way listing and a successful probe would, so the selection table needs no bus. Tests without a
 * seam run against the real USB library and pass only where it lists no controller. Bus call
 * counts show when waitForDevice lists, polls again or returns early, and prober timeouts show
 * which waits probe.
 */
#include "sdk/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sdk/interrupt.h"
#include "tests/sdk/discovery_fakes.h"
#include "tests/sdk/interrupt_check.h"

namespace veltor {
namespace {

using namespace std::chrono_literals;
using testing::answered;
using testing::bulkDevice;
using testing::FakeBus;
using testing::FakeProber;
using testing::firmware;
using testing::Listed;
using testing::seamWith;

// A descriptor as listing alone makes it: the USB record and its display name, with every other
// field left at its default.
DeviceDescriptor unprobed(const Listed& device) {
  DeviceDescriptor d;
  d.usb = bulkDevice(device);
  d.display_name = d.usb.display_name;
  return d;
}

// A descriptor as a finished probe makes it: Ready, with the firmware's information and the given
// verdict.
DeviceDescriptor probed(const Listed& device, DeviceInfo info,
                        DeviceCompatibility compatibility = DeviceCompatibility::Compatible) {
  DeviceDescriptor d = unprobed(device);
  d.device_info = std::move(info);
  d.access = DeviceAccessStatus::Ready;
  d.compatibility = compatibility;
  return d;
}

// Every known value has its own text; values past the last one (6) and below zero (-1) fall to the
// unknown text.
TEST(DeviceDiscoveryTexts, EveryErrorHasItsText) {
  struct Case {
    int value;
    const char* text;
  };
  const Case cases[] = {
      {0, "no error"},
      {1, "USB enumeration failed"},
      {2, "invalid device selector"},
      {3, "device not found"},
      {4, "selector matches multiple devices"},
      {5, "timed out waiting for device"},
      {6, "unknown device discovery error"},
      {-1, "unknown device discovery error"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(deviceDiscoveryErrorMessage(static_cast<DeviceDiscoveryError>(c.value)), c.text);
  }
}

// Each named constructor sets only its own optional field; byCustomName("") still sets it, and
// selectDevice then treats that empty name as invalid.
TEST(DeviceSelectorTest, NamedConstructorsSetOneField) {
  const DeviceSelector serial = DeviceSelector::bySerial("SN1");
  EXPECT_EQ(serial.serial_number, "SN1");
  EXPECT_FALSE(serial.custom_name);
  EXPECT_FALSE(serial.firmware_type);
  const DeviceSelector name = DeviceSelector::byCustomName("");
  EXPECT_EQ(name.custom_name, "");  // present though empty
  EXPECT_FALSE(name.serial_number);
  EXPECT_FALSE(name.firmware_type);
}

// Rules traced by the table: a serial or custom name that is set but empty makes the selector
// invalid, even on an empty list. Failed or refused probes are never eligible, and unprobed
// devices are. A serial is compared exactly, with no case folding or trimming, against the
// firmware serial when one was probed and is not empty, and against the USB serial otherwise. A
// name or firmware type needs device information, so unprobed devices never match it. Several
// matches keep their input order.
TEST(SelectDevice, Table) {
  const DeviceDescriptor plainA = unprobed({.serial = "A", .product = "left"});
  const DeviceDescriptor plainB = unprobed({.serial = "B", .product = "right"});
  const DeviceDescriptor named = unprobed({.serial = "N", .product = "left"});
  const DeviceDescriptor armA = probed({.serial = "A"}, firmware("A", "left", FirmwareType::CobotArm));
  const DeviceDescriptor armFwSerial = probed({.serial = "U"}, firmware("F", "right"));
  const DeviceDescriptor armNoFwSerial = probed({.serial = "U2"}, firmware("", "mid"));
  // A probe that failed: not eligible even for the empty selector, which then picks plainB alone.
  const DeviceDescriptor failed = [] {
    DeviceDescriptor d = unprobed({.serial = "A"});
    d.access = DeviceAccessStatus::Unavailable;
    d.compatibility = DeviceCompatibility::ProbeFailed;
    return d;
  }();
  // Probed but refused devices keep their device information and still never match, whatever the
  // selector.
  const DeviceDescriptor oldProtocol =
      probed({.serial = "A"}, firmware("A", "left"), DeviceCompatibility::ProtocolMismatch);
  const DeviceDescriptor otherIdentity =
      probed({.serial = "A"}, firmware("Z", "left"), DeviceCompatibility::IdentityMismatch);

  DeviceSelector cobotLeft;
  cobotLeft.custom_name = "left";
  cobotLeft.firmware_type = FirmwareType::CobotArm;
  DeviceSelector mobile;
  mobile.firmware_type = FirmwareType::MobileArm;
  // A valid serial does not rescue an empty custom name set beside it.
  DeviceSelector emptySerialAndName;
  emptySerialAndName.serial_number = "A";
  emptySerialAndName.custom_name = "";

  struct Case {
    const char* what;
    std::vector<DeviceDescriptor> devices;
    DeviceSelector selector;
    DeviceDiscoveryError error;
    // Matches are reported by USB serial even when found through the firmware serial, so "firmware
    // serial" expects U.
    std::vector<std::string> matched_serials;  // USB serial numbers, in order
  };
  const Case cases[] = {
      {"empty list", {}, {}, DeviceDiscoveryError::DeviceNotFound, {}},
      {"empty serial, empty list", {}, DeviceSelector::bySerial(""),
       DeviceDiscoveryError::InvalidSelector, {}},
      {"empty serial", {plainA}, DeviceSelector::bySerial(""), DeviceDiscoveryError::InvalidSelector, {}},
      {"empty custom name", {armA}, DeviceSelector::byCustomName(""),
       DeviceDiscoveryError::InvalidSelector, {}},
      {"empty name beside a serial", {armA}, emptySerialAndName,
       DeviceDiscoveryError::InvalidSelector, {}},
      {"one unprobed", {plainA}, {}, DeviceDiscoveryError::None, {"A"}},
      {"two unprobed", {plainA, plainB}, {}, DeviceDiscoveryError::MultipleMatches, {"A", "B"}},
      {"failed probe not eligible", {failed, plainB}, {}, DeviceDiscoveryError::None, {"B"}},
      {"protocol mismatch not chosen", {oldProtocol}, DeviceSelector::bySerial("A"),
       DeviceDiscoveryError::DeviceNotFound, {}},
      {"identity mismatch not chosen", {otherIdentity}, DeviceSelector::byCustomName("left"),
       DeviceDiscoveryError::DeviceNotFound, {}},
      {"unprobed serial", {plainA, plainB}, DeviceSelector::bySerial("B"), DeviceDiscoveryError::None,
       {"B"}},
      {"serial letter case", {plainA}, DeviceSelector::bySerial("a"),
       DeviceDiscoveryError::DeviceNotFound, {}},
      {"serial not trimmed", {plainA}, DeviceSelector::bySerial("A "),
       DeviceDiscoveryError::DeviceNotFound, {}},
      {"firmware serial", {armFwSerial}, DeviceSelector::bySerial("F"), DeviceDiscoveryError::None,
       {"U"}},
      {"firmware serial hides the USB one", {armFwSerial}, DeviceSelector::bySerial("U"),
       DeviceDiscoveryError::DeviceNotFound, {}},
      {"empty firmware serial falls back to USB", {armNoFwSerial}, DeviceSelector::bySerial("U2"),
       DeviceDiscoveryError::None, {"U2"}},
      {"name needs a probe", {named}, DeviceSelector::byCustomName("left"),
       DeviceDiscoveryError::DeviceNotFound, {}},
      {"probed name", {named, armA, armFwSerial}, DeviceSelector::byCustomName("left"),
       DeviceDiscoveryError::None, {"A"}},
      {"name and type together", {armA, probed({.serial = "C"}, firmware("C", "left"))}, cobotLeft,
       DeviceDiscoveryError::None, {"A"}},
      {"type needs a probe", {plainA}, mobile, DeviceDiscoveryError::DeviceNotFound, {}},
      {"type differs", {armA}, mobile, DeviceDiscoveryError::DeviceNotFound, {}},
      {"several named alike", {armA, probed({.serial = "C"}, firmware("C", "left"))},
       DeviceSelector::byCustomName("left"), DeviceDiscoveryError::MultipleMatches, {"A", "C"}},
  };
  for (const Case& c : cases) {
    const DeviceSelection selection = selectDevice(c.devices, c.selector);
    EXPECT_EQ(selection.error, c.error) << c.what;
    std::vector<std::string> serials;
    for (const DeviceDescriptor& d : selection.matches) serials.push_back(d.usb.serial_number);
    EXPECT_EQ(serials, c.matched_serials) << c.what;
    // A device is chosen only when the error is None, and it is then the first match; on
    // MultipleMatches every match is listed but none is chosen.
    EXPECT_EQ(selection.device.has_value(), c.error == DeviceDiscoveryError::None) << c.what;
    if (selection.device) {
      EXPECT_EQ(selection.device->usb.serial_number, serials.front()) << c.what;
    }
  }
}

// No seam is installed, so the real USB library lists; with no controller attached every option
// set gives no error and no devices, and probing has nothing to probe.
TEST(DiscoverDevices, RealLibusbListsNoController) {
  for (const DeviceDiscoveryOptions options :
       {DeviceDiscoveryOptions{false, 1500ms}, DeviceDiscoveryOptions{true, 0ms},
        DeviceDiscoveryOptions{true, 1500ms}}) {
    const DeviceDiscoveryResult result = discoverDevices(options);
    EXPECT_EQ(result.error, DeviceDiscoveryError::None);
    EXPECT_EQ(result.usb_error, std::error_code{});
    EXPECT_TRUE(result.devices.empty());
  }
}

// The device with another vendor id is dropped, so three of the four remain, in listing order. The
// name comes from the product, else the manufacturer, else the fallback naming the ids; the uri
// carries the serial, else the port path, else only the ids. Without probing the prober is never
// called and the descriptor stays NotProbed and Unknown.
TEST(DiscoverDevices, WithoutProbingDescribesEachListedControllerInOrder) {
  FakeBus bus({
      {.serial = "S2", .product = "Arm two", .ports = {2}},
      {.serial = "", .product = "", .ports = {1, 3}, .manufacturer = "Maker"},
      {.serial = "mouse", .vendor_id = 0x046d},
      {.serial = "", .product = "", .ports = {}},
  });
  FakeProber prober([](const UsbBulkDeviceInfo&) { return answered(firmware("")); });
  detail::ScopedDeviceSeam use(seamWith(&bus, &prober));

  const DeviceDiscoveryResult result = discoverDevices({.probe = false, .probe_timeout = 1500ms});
  EXPECT_EQ(result.error, DeviceDiscoveryError::None);
  EXPECT_EQ(result.usb_error, std::error_code{});
  ASSERT_EQ(result.devices.size(), 3u);
  const char* names[] = {"Arm two", "Maker", "USB device 2fe3:514e"};
  const char* uris[] = {"usb://2fe3:514e/S2", "usb://2fe3:514e?port=1.3", "usb://2fe3:514e"};
  for (size_t i = 0; i < 3; ++i) {
    const DeviceDescriptor& d = result.devices[i];
    EXPECT_EQ(d.display_name, names[i]);
    EXPECT_EQ(d.usb.display_name, names[i]);
    EXPECT_EQ(d.usb.uri, uris[i]);
    EXPECT_FALSE(d.device_info);
    EXPECT_EQ(d.access, DeviceAccessStatus::NotProbed);
    EXPECT_EQ(d.compatibility, DeviceCompatibility::Unknown);
    EXPECT_EQ(d.error_code, std::error_code{});
    // The empty error code is checked down to its category, not only its value.
    EXPECT_EQ(&d.error_code.category(), &std::system_category());
    EXPECT_TRUE(d.error_message.empty());
  }
  EXPECT_EQ(prober.calls(), 0u);
}

// A listing that fails gives UsbEnumerationFailed with the lister's own code and no devices,
// whether probing was asked or not.
TEST(DiscoverDevices, AFailedListingIsUsbEnumerationFailedWithItsCode) {
  FakeBus bus = FakeBus::failing(make_error_code(UsbError::IoError));
  detail::ScopedDeviceSeam use(seamWith(&bus));
  for (const bool probe : {false, true}) {
    const DeviceDiscoveryResult result = discoverDevices({.probe = probe, .probe_timeout = 1500ms});
    EXPECT_EQ(result.error, DeviceDiscoveryError::UsbEnumerationFailed);
    EXPECT_EQ(result.usb_error, make_error_code(UsbError::IoError));
    EXPECT_EQ(result.usb_error.category().name(), std::string("tessary.usb"));
    EXPECT_TRUE(result.devices.empty());
  }
}

// A probe timeout of zero or below still lists every device, but marks each as a refused probe, as
// probeDevice does, without calling the prober; since all have failed, even the empty selector
// finds none.
TEST(DiscoverDevices, ProbingWithATimeoutNotPositiveTouchesNoDevice) {
  FakeBus bus({{.serial = "S1", .product = "Arm"}, {.serial = "S2"}});
  FakeProber prober([](const UsbBulkDeviceInfo& d) { return answered(firmware(d.serial_number)); });
  detail::ScopedDeviceSeam use(seamWith(&bus, &prober));

  for (const auto timeout : {0ms, -5ms}) {
    const DeviceDiscoveryResult result = discoverDevices({.probe = true, .probe_timeout = timeout});
    EXPECT_EQ(result.error, DeviceDiscoveryError::None);
    ASSERT_EQ(result.devices.size(), 2u);
    for (const DeviceDescriptor& d : result.devices) {
      EXPECT_EQ(d.access, DeviceAccessStatus::Unavailable);
      EXPECT_EQ(d.compatibility, DeviceCompatibility::ProbeFailed);
      EXPECT_EQ(d.error_message, "probe timeout must be positive");
      EXPECT_EQ(d.error_code, std::error_code{});
      EXPECT_FALSE(d.device_info);
      EXPECT_EQ(d.display_name, d.usb.display_name);
    }
    EXPECT_EQ(result.devices[0].display_name, "Arm");
    EXPECT_EQ(selectDevice(result.devices, {}).error, DeviceDiscoveryError::DeviceNotFound);
  }
  EXPECT_EQ(prober.calls(), 0u);
}

// Every listed device is probed with the one timeout given, in listing order, and S2's busy
// interface does not stop the others. S2 ends as a failed probe, so selecting it by serial finds
// nothing.
TEST(DiscoverDevices, ProbesEveryControllerAndRecordsEachOutcome) {
  FakeBus bus({{.serial = "S1", .product = "Arm"}, {.serial = "S2"}, {.serial = "S3"}});
  FakeProber prober([](const UsbBulkDeviceInfo& d) {
    if (d.serial_number == "S2") {
      detail::ProbeExchange busy;
      busy.stage = detail::ProbeStage::OpenFailed;
      busy.open_error = make_error_code(UsbError::InterfaceBusy);
      return busy;
    }
    return answered(firmware(d.serial_number, d.serial_number == "S1" ? "left" : ""));
  });
  detail::ScopedDeviceSeam use(seamWith(&bus, &prober));

  const DeviceDiscoveryResult result = discoverDevices({.probe = true, .probe_timeout = 250ms});
  EXPECT_EQ(result.error, DeviceDiscoveryError::None);
  ASSERT_EQ(result.devices.size(), 3u);
  EXPECT_EQ(prober.timeouts(), (std::vector<std::chrono::milliseconds>{250ms, 250ms, 250ms}));

  EXPECT_EQ(result.devices[0].compatibility, DeviceCompatibility::Compatible);
  EXPECT_EQ(result.devices[0].display_name, "left (Arm)");
  EXPECT_EQ(result.devices[1].access, DeviceAccessStatus::Busy);
  EXPECT_EQ(result.devices[1].compatibility, DeviceCompatibility::ProbeFailed);
  EXPECT_EQ(result.devices[1].error_code, make_error_code(UsbError::InterfaceBusy));
  EXPECT_EQ(result.devices[2].compatibility, DeviceCompatibility::Compatible);
  EXPECT_EQ(result.devices[2].usb.serial_number, "S3");

  const DeviceSelection selection = selectDevice(result.devices, DeviceSelector::bySerial("S2"));
  EXPECT_EQ(selection.error, DeviceDiscoveryError::DeviceNotFound);
}

// One row of invalid waitForDevice arguments, labelled by `what`.
struct InvalidWait {
  const char* what;
  DeviceSelector selector;
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds poll;
};

// A negative timeout, a poll interval of zero or below, or an empty serial or name is refused
// before the bus is listed even once; a timeout of zero is valid and is not in this list.
TEST(WaitForDevice, RefusesBadArgumentsAtOnceWithoutListing) {
  FakeBus bus({{.serial = "S1"}});
  detail::ScopedDeviceSeam use(seamWith(&bus));
  const InvalidWait cases[] = {
      {"negative timeout", {}, -1ms, 10ms},
      {"zero poll interval", {}, 1000ms, 0ms},
      {"negative poll interval", {}, 1000ms, -1ms},
      {"empty serial", DeviceSelector::bySerial(""), 60000ms, 10ms},
      {"empty custom name", DeviceSelector::byCustomName(""), 60000ms, 10ms},
  };
  for (const InvalidWait& c : cases) {
    const DeviceSelection selection = waitForDevice(c.selector, c.timeout, c.poll);
    EXPECT_EQ(selection.error, DeviceDiscoveryError::InvalidSelector) << c.what;
    EXPECT_FALSE(selection.device) << c.what;
    EXPECT_TRUE(selection.matches.empty()) << c.what;
  }
  EXPECT_EQ(bus.calls(), 0u);
}

// With the real USB library a wait of 0ms or 20ms times out; the argument checks still come first,
// so poll 0ms or an empty serial is invalid even here.
TEST(WaitForDevice, RealLibusbTimesOut) {
  for (const auto timeout : {0ms, 20ms}) {
    const DeviceSelection selection = waitForDevice({}, timeout, 5ms);
    EXPECT_EQ(selection.error, DeviceDiscoveryError::Timeout);
    EXPECT_FALSE(selection.device);
    EXPECT_TRUE(selection.matches.empty());
  }
  EXPECT_EQ(waitForDevice({}, 20ms, 0ms).error, DeviceDiscoveryError::InvalidSelector);
  EXPECT_EQ(waitForDevice(DeviceSelector::bySerial(""), 0ms, 5ms).error,
            DeviceDiscoveryError::InvalidSelector);
}

// A timeout of zero still makes exactly one listing pass: S2 is missing and times out after one
// call, while S1 is found on the second wait's one call.
TEST(WaitForDevice, ATimeoutOfZeroRunsOnePass) {
  FakeBus bus({{.serial = "S1"}});
  detail::ScopedDeviceSeam use(seamWith(&bus));
  const DeviceSelection selection = waitForDevice(DeviceSelector::bySerial("S2"), 0ms, 100ms);
  EXPECT_EQ(selection.error, DeviceDiscoveryError::Timeout);
  EXPECT_FALSE(selection.device);
  EXPECT_TRUE(selection.matches.empty());
  EXPECT_EQ(bus.calls(), 1u);

  ASSERT_EQ(waitForDevice(DeviceSelector::bySerial("S1"), 0ms, 100ms).error,
            DeviceDiscoveryError::None);
  EXPECT_EQ(bus.calls(), 2u);
}

// The device appears from the third listing on (call index 2), so it is found after three calls,
// long before the deadline.
TEST(WaitForDevice, PollsUntilTheDeviceAppears) {
  FakeBus bus([](size_t call) {
    std::vector<::UsbDeviceInfo> devices{testing::usbDevice({.serial = "other"})};
    if (call >= 2) devices.push_back(testing::usbDevice({.serial = "S1", .product = "Arm"}));
    return FakeBus::Listing(std::move(devices));
  });
  detail::ScopedDeviceSeam use(seamWith(&bus));

  const DeviceSelection selection = waitForDevice(DeviceSelector::bySerial("S1"), 600000ms, 1ms);
  ASSERT_EQ(selection.error, DeviceDiscoveryError::None);
  ASSERT_TRUE(selection.device);
  EXPECT_EQ(selection.device->display_name, "Arm");
  ASSERT_EQ(selection.matches.size(), 1u);
  EXPECT_EQ(selection.matches[0].usb.serial_number, "S1");
  EXPECT_EQ(bus.calls(), 3u);
}

// An empty bus times out; the number of passes depends on timing, so only the first one is
// checked.
TEST(WaitForDevice, KeepsPollingAnEmptyBusUntilTheDeadline) {
  FakeBus bus(std::vector<Listed>{});
  detail::ScopedDeviceSeam use(seamWith(&bus));
  const DeviceSelection selection = waitForDevice({}, 30ms, 1ms);
  EXPECT_EQ(selection.error, DeviceDiscoveryError::Timeout);
  EXPECT_GE(bus.calls(), 1u);
}

// Several matches or a failed listing end the wait on the first pass instead of polling again.
TEST(WaitForDevice, ReturnsAtOnceOnSeveralMatchesOrAFailedListing) {
  {
    FakeBus bus({{.serial = "S1"}, {.serial = "S2"}});
    detail::ScopedDeviceSeam use(seamWith(&bus));
    const DeviceSelection selection = waitForDevice({}, 600000ms, 1ms);
    EXPECT_EQ(selection.error, DeviceDiscoveryError::MultipleMatches);
    EXPECT_FALSE(selection.device);
    EXPECT_EQ(selection.matches.size(), 2u);
    EXPECT_EQ(bus.calls(), 1u);
  }
  {
    FakeBus bus = FakeBus::failing(make_error_code(UsbError::IoError));
    detail::ScopedDeviceSeam use(seamWith(&bus));
    const DeviceSelection selection = waitForDevice({}, 600000ms, 1ms);
    EXPECT_EQ(selection.error, DeviceDiscoveryError::UsbEnumerationFailed);
    EXPECT_FALSE(selection.device);
    EXPECT_TRUE(selection.matches.empty());
    EXPECT_EQ(bus.calls(), 1u);
  }
}

// A serial is answered from the listing alone, so the device stays NotProbed and the prober is not
// called. A custom name or firmware type needs device information, so each of those two waits
// probes both listed devices, four probes in all, each with 1500ms, a timeout the caller never
// gives here.
TEST(WaitForDevice, ProbesOnlyForSelectorsThatNeedDeviceInformation) {
  FakeBus bus({{.serial = "S1", .product = "Arm"}, {.serial = "S2"}});
  FakeProber prober([](const UsbBulkDeviceInfo& d) {
    return answered(firmware(d.serial_number, d.serial_number == "S2" ? "right" : "left",
                             d.serial_number == "S2" ? FirmwareType::MobileArm
                                                     : FirmwareType::StandardArm));
  });
  detail::ScopedDeviceSeam use(seamWith(&bus, &prober));

  DeviceSelection selection = waitForDevice(DeviceSelector::bySerial("S1"), 0ms, 1ms);
  ASSERT_EQ(selection.error, DeviceDiscoveryError::None);
  EXPECT_EQ(selection.device->access, DeviceAccessStatus::NotProbed);
  EXPECT_EQ(prober.calls(), 0u);

  selection = waitForDevice(DeviceSelector::byCustomName("right"), 0ms, 1ms);
  ASSERT_EQ(selection.error, DeviceDiscoveryError::None);
  EXPECT_EQ(selection.device->usb.serial_number, "S2");
  // S2 has no product, so its custom name joins the fallback USB name.
  EXPECT_EQ(selection.device->display_name, "right (USB device 2fe3:514e)");

  DeviceSelector standard;
  standard.firmware_type = FirmwareType::StandardArm;
  selection = waitForDevice(standard, 0ms, 1ms);
  ASSERT_EQ(selection.error, DeviceDiscoveryError::None);
  EXPECT_EQ(selection.device->usb.serial_number, "S1");

  EXPECT_EQ(prober.timeouts(), (std::vector<std::chrono::milliseconds>(4, 1500ms)));
}

// The check answers stop on its third ask. After one listing pass the 1000ms poll interval is
// slept in slices, with the check asked in each, so Interrupted is thrown before a second listing.
TEST(WaitForDevice, AnInterruptionCheckIsAskedWhileItSleeps) {
  FakeBus bus(std::vector<Listed>{});
  detail::ScopedDeviceSeam use(seamWith(&bus));
  testing::StopCheck stop([](int asks) { return asks == 3; });
  {
    const detail::InterruptScope watch(&testing::StopCheck::ask, &stop);
    EXPECT_THROW(waitForDevice({}, 600000ms, 1000ms), detail::Interrupted);
  }
  // Stopped within the first sleep between passes, which it slept in slices.
  EXPECT_EQ(stop.asks(), 3);
  EXPECT_EQ(bus.calls(), 1u);
  // Without a check it waits as before.
  EXPECT_EQ(waitForDevice({}, 0ms, 1000ms).error, DeviceDiscoveryError::Timeout);
}

// With both durations at their maximum the arguments are still valid, and S1 is found on the first
// pass without sleeping.
TEST(WaitForDevice, AnUnboundedTimeoutStillFindsTheDevice) {
  FakeBus bus({{.serial = "S1"}});
  detail::ScopedDeviceSeam use(seamWith(&bus));
  const DeviceSelection selection =
      waitForDevice({}, std::chrono::milliseconds::max(), std::chrono::milliseconds::max());
  EXPECT_EQ(selection.error, DeviceDiscoveryError::None);
}

}  // namespace
}  // namespace veltor
