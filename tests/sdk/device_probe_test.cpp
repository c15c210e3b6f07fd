/*
 * Tests probeDevice with the device seam's probe exchange replaced by a FakeProber, so no
 * transport is ever made and each test decides what the exchange ends with. An exchange is a
 * ProbeStage plus, when answered, the device information, or, when the open failed, the
 * transport's error. The tests check how probeDevice turns that into a DeviceDescriptor: access
 * status, compatibility verdict, error code and message, device information and display name. They
 * cover timeouts that are refused before any exchange, the outcome of each stage that gives no
 * answer, how an answer is judged, and how a custom name is joined to the USB name.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>

#include "sdk/discovery.h"
#include "tests/sdk/discovery_fakes.h"

namespace veltor {
namespace {

using namespace std::chrono_literals;
using detail::ProbeExchange;
using detail::ProbeStage;
using testing::answered;
using testing::bulkDevice;
using testing::FakeProber;
using testing::firmware;

// Probes `device` with an exchange that always gives `exchange`.
DeviceDescriptor probeWith(const UsbBulkDeviceInfo& device, ProbeExchange exchange,
                           std::chrono::milliseconds timeout = 1500ms) {
  // The prober's answer captures `exchange` by reference, which is safe because `exchange` is a
  // parameter that outlives the probeDevice call below.
  FakeProber prober([&](const UsbBulkDeviceInfo&) { return exchange; });
  detail::DeviceSeam seam;
  seam.probe_exchange = prober.exchange();
  // `use` lives to the end of the function, so the probe below runs with this seam in scope.
  detail::ScopedDeviceSeam use(std::move(seam));
  return probeDevice(device, timeout);
}

// An exchange that stopped at `stage` with no device information; `open_error` is only read for
// ProbeStage::OpenFailed in these tests.
ProbeExchange stopped(ProbeStage stage, std::error_code open_error = {}) {
  ProbeExchange exchange;
  exchange.stage = stage;
  exchange.open_error = open_error;
  return exchange;
}

// A timeout of zero or below is refused before the exchange is asked, yet the descriptor still
// carries the USB record, its uri and its display name.
TEST(ProbeDevice, ATimeoutNotPositiveOpensNothing) {
  const UsbBulkDeviceInfo device = bulkDevice({.serial = "S1", .product = "Arm"});
  FakeProber prober([](const UsbBulkDeviceInfo&) { return answered(firmware("S1")); });
  detail::DeviceSeam seam;
  seam.probe_exchange = prober.exchange();
  detail::ScopedDeviceSeam use(std::move(seam));

  // milliseconds::min() is refused in the same way as -1ms.
  for (const auto timeout : {0ms, -1ms, std::chrono::milliseconds::min()}) {
    const DeviceDescriptor d = probeDevice(device, timeout);
    EXPECT_EQ(d.access, DeviceAccessStatus::Unavailable);
    EXPECT_EQ(d.compatibility, DeviceCompatibility::ProbeFailed);
    EXPECT_EQ(d.error_message, "probe timeout must be positive");
    EXPECT_EQ(d.error_code, std::error_code{});
    EXPECT_FALSE(d.device_info);
    EXPECT_EQ(d.display_name, "Arm");
    EXPECT_EQ(d.usb.uri, device.uri);
  }
  // No call at all proves the refusal came before the exchange.
  EXPECT_EQ(prober.calls(), 0u);

  // 1ms is the smallest positive timeout and reaches the exchange unchanged; the firmware serial
  // S1 equals the USB serial and the default protocol 0.0.3 is accepted, so the verdict is
  // Compatible.
  EXPECT_EQ(probeDevice(device, 1ms).compatibility, DeviceCompatibility::Compatible);
  EXPECT_EQ(prober.timeouts(), std::vector<std::chrono::milliseconds>{1ms});
}

// Stages before the link runs (initialization, start) leave the device Unavailable; stages after
// it was opened leave it Ready, since it was reached. For OpenFailed the transport's error decides
// both access and message; a zero code gives the generic open message with no code, and code 2 in
// the generic category is not taken as a USB error, so it gives Unavailable with that code's own
// message.
TEST(ProbeDevice, EveryFailedStepHasItsOutcome) {
  const std::error_code none;
  struct Case {
    ProbeExchange exchange;
    DeviceAccessStatus access;
    std::error_code error_code;
    std::string message;
  };
  const Case cases[] = {
      {stopped(ProbeStage::InitializationFailed), DeviceAccessStatus::Unavailable, none,
       "Quillnet probe initialization failed"},
      {stopped(ProbeStage::StartFailed), DeviceAccessStatus::Unavailable, none,
       "Quillnet probe start failed"},
      {stopped(ProbeStage::SubmissionFailed), DeviceAccessStatus::Ready, none,
       "GetDeviceInfo submission failed"},
      {stopped(ProbeStage::TimedOut), DeviceAccessStatus::Ready, none, "GetDeviceInfo probe timed out"},
      {stopped(ProbeStage::RemoteCallFailed), DeviceAccessStatus::Ready, none,
       "GetDeviceInfo probe failed"},
      {stopped(ProbeStage::InvalidAnswer), DeviceAccessStatus::Ready, none,
       "GetDeviceInfo response was invalid"},
      // a failed open: the transport's last error decides
      {stopped(ProbeStage::OpenFailed, UsbError::PermissionDenied), DeviceAccessStatus::PermissionDenied,
       UsbError::PermissionDenied, "permission denied"},
      {stopped(ProbeStage::OpenFailed, UsbError::InterfaceBusy), DeviceAccessStatus::Busy,
       UsbError::InterfaceBusy, "USB interface busy"},
      {stopped(ProbeStage::OpenFailed, UsbError::DeviceDisconnected), DeviceAccessStatus::Disconnected,
       UsbError::DeviceDisconnected, "USB device disconnected"},
      {stopped(ProbeStage::OpenFailed, UsbError::DeviceNotFound), DeviceAccessStatus::Disconnected,
       UsbError::DeviceNotFound, "USB device not found"},
      {stopped(ProbeStage::OpenFailed, UsbError::IoError), DeviceAccessStatus::Unavailable,
       UsbError::IoError, "USB I/O error"},
      {stopped(ProbeStage::OpenFailed), DeviceAccessStatus::Unavailable, none,
       "USB interface open failed"},
      // the same number in another category is not the USB library's error
      {stopped(ProbeStage::OpenFailed, std::error_code(2, std::generic_category())),
       DeviceAccessStatus::Unavailable, std::error_code(2, std::generic_category()),
       std::error_code(2, std::generic_category()).message()},
  };
  const UsbBulkDeviceInfo device = bulkDevice({.serial = "S1", .product = "Arm"});
  for (const Case& c : cases) {
    // Whatever the stage, a failed probe carries no device information and keeps the USB product
    // as its display name.
    const DeviceDescriptor d = probeWith(device, c.exchange);
    EXPECT_EQ(d.access, c.access) << c.message;
    EXPECT_EQ(d.compatibility, DeviceCompatibility::ProbeFailed) << c.message;
    EXPECT_EQ(d.error_code, c.error_code) << c.message;
    EXPECT_EQ(d.error_message, c.message);
    EXPECT_FALSE(d.device_info) << c.message;
    EXPECT_EQ(d.display_name, "Arm") << c.message;
  }
}

// Identity is judged first: two non-empty serials that differ, compared exactly (S1 against s1
// differs), give IdentityMismatch even when the protocol would also be refused (S1/S2 at 0.1.0).
// Then protocol: 0.0.0 and 0.0.5 pass, while 0.1.0, 1.0.0 and 2.0.0 are refused. An empty serial
// on either side skips the identity check.
TEST(ProbeDevice, AnAnswerIsJudgedByIdentityThenProtocol) {
  struct Case {
    const char* usb_serial;
    const char* firmware_serial;
    Version protocol;
    DeviceCompatibility compatibility;
    const char* message;
  };
  const Case cases[] = {
      {"S1", "S1", {0, 0, 5}, DeviceCompatibility::Compatible, ""},
      {"S1", "S1", {0, 0, 0}, DeviceCompatibility::Compatible, ""},
      {"S1", "S1", {0, 1, 0}, DeviceCompatibility::ProtocolMismatch, "unsupported OKP protocol version"},
      {"S1", "S1", {1, 0, 0}, DeviceCompatibility::ProtocolMismatch, "unsupported OKP protocol version"},
      {"S1", "S2", {0, 0, 5}, DeviceCompatibility::IdentityMismatch,
       "USB serial and firmware serial do not match"},
      {"S1", "S2", {0, 1, 0}, DeviceCompatibility::IdentityMismatch,
       "USB serial and firmware serial do not match"},
      {"S1", "s1", {0, 0, 5}, DeviceCompatibility::IdentityMismatch,
       "USB serial and firmware serial do not match"},
      // an empty serial number on either side is unknown, not a mismatch
      {"", "S2", {0, 0, 5}, DeviceCompatibility::Compatible, ""},
      {"", "S2", {0, 1, 0}, DeviceCompatibility::ProtocolMismatch, "unsupported OKP protocol version"},
      {"S1", "", {0, 0, 5}, DeviceCompatibility::Compatible, ""},
      {"S1", "", {2, 0, 0}, DeviceCompatibility::ProtocolMismatch, "unsupported OKP protocol version"},
      {"", "", {0, 0, 1}, DeviceCompatibility::Compatible, ""},
  };
  for (const Case& c : cases) {
    DeviceInfo info = firmware(c.firmware_serial, "", FirmwareType::CobotArm, c.protocol);
    // A board name set here shows that the answer's device information is carried into the
    // descriptor whole.
    info.board_name = "board";
    const DeviceDescriptor d = probeWith(bulkDevice({.serial = c.usb_serial}), answered(info));
    const std::string what = std::string(c.usb_serial) + "/" + c.firmware_serial;
    EXPECT_EQ(d.access, DeviceAccessStatus::Ready) << what;
    EXPECT_EQ(d.compatibility, c.compatibility) << what;
    EXPECT_EQ(d.error_message, c.message) << what;
    EXPECT_EQ(d.error_code, std::error_code{}) << what;
    // The device information is kept even when the verdict refuses the device.
    ASSERT_TRUE(d.device_info) << what;  // present whatever the verdict
    EXPECT_EQ(d.device_info->serial_number, c.firmware_serial);
    EXPECT_EQ(d.device_info->board_name, "board");
    EXPECT_EQ(d.device_info->fw_type, FirmwareType::CobotArm);
  }
}

// A custom name is put before the USB display name in parentheses, unless it is empty or equal to
// that name. With no product the USB record's fallback name is used instead; the S9 case is an
// IdentityMismatch against firmware serial S1 and is still named.
TEST(ProbeDevice, ACustomNameJoinsTheUsbDisplayName) {
  struct Case {
    testing::Listed device;
    const char* custom_name;
    DeviceCompatibility compatibility;
    const char* display_name;
  };
  const Case cases[] = {
      {{.serial = "S1", .product = "Arm"}, "left", DeviceCompatibility::Compatible, "left (Arm)"},
      {{.serial = "S1", .product = "Arm"}, "Arm", DeviceCompatibility::Compatible, "Arm"},
      {{.serial = "S1", .product = "Arm"}, "", DeviceCompatibility::Compatible, "Arm"},
      {{.serial = "S1", .product = ""}, "left", DeviceCompatibility::Compatible,
       "left (USB device 2fe3:514e)"},
      // named whatever the verdict
      {{.serial = "S9", .product = "Arm"}, "left", DeviceCompatibility::IdentityMismatch, "left (Arm)"},
  };
  for (const Case& c : cases) {
    const DeviceDescriptor d =
        probeWith(bulkDevice(c.device), answered(firmware("S1", c.custom_name)));
    EXPECT_EQ(d.compatibility, c.compatibility) << c.display_name;
    EXPECT_EQ(d.display_name, c.display_name);
    // Only the descriptor's display name changes; the USB record's name stays as bulkDevice made
    // it.
    EXPECT_EQ(d.usb.display_name, bulkDevice(c.device).display_name);  // the USB record's stays
  }

  // A USB display name that is empty gives the custom name alone.
  UsbBulkDeviceInfo unnamed = bulkDevice({.serial = "S1"});
  // The name is cleared after bulkDevice, which fills it in; with no USB name the custom name
  // stands alone, without parentheses.
  unnamed.display_name.clear();
  EXPECT_EQ(probeWith(unnamed, answered(firmware("S1", "left"))).display_name, "left");
}

}  // namespace
}  // namespace veltor
