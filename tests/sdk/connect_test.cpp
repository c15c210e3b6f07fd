// The steps of connecting, with a stand-in for the connection itself: it takes the transport and
// the USB serial number it is handed, or throws what a test chooses. USB listings, probes and
// transports come through the device seam; Arm::create's messages are read off file descriptor 2.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "sdk/connect.h"
#include "sdk/exception.h"
#include "sdk/transport.h"
#include "tests/sdk/discovery_fakes.h"

namespace veltor {
namespace {

using namespace std::chrono_literals;
using detail::ArmConnectReport;
using testing::answered;
using testing::bulkDevice;
using testing::FakeBus;
using testing::FakeProber;
using testing::firmware;
using testing::Listed;
using testing::RefusingTransport;
using testing::requestFor;
using testing::TransportFactory;

using Devices = std::vector<Listed>;

// A zero value in the system category, which is also what a default-constructed std::error_code
// holds. Reports with no error, and exceptions thrown with no USB code, are compared against it.
const std::error_code kNoError(0, std::system_category());

// A connection step that throws `E(args...)`.
template <class E, class... Args>
std::function<void()> throws(Args... args) {
  // The arguments are captured by copy and the exception is built anew on each call. Because of
  // that, one Case's `fail` can be copied into several FakeOpen objects, and each call still
  // throws the same thing.
  return [=] { throw E(args...); };
}

// What the stand-in connection was built from.
struct Opened {
  // Tests dynamic_cast this pointer to find out which transport class each road built, and with
  // what configuration.
  std::unique_ptr<Transport> transport;
  // This is "S1" on the USB roads. It stays empty for serial and UDP URIs, which have no USB
  // serial number.
  std::string usb_serial;
};

// The connection step handed to openDescriptor, connectSelector and createFromUri. The tests keep
// what those functions return as unique_ptr<Opened>, so a success is visible as a non-null
// pointer.
struct FakeOpen {
  // When empty, every call succeeds. Cases copy their thrower in with aggregate initialisation, as
  // in FakeOpen{c.fail}.
  std::function<void()> fail;  // throws, when set
  int calls = 0;
  // The transport arrives by value and is moved into the returned Opened. The caller's pointer is
  // empty afterwards, whichever way the call ends.
  std::unique_ptr<Opened> operator()(std::unique_ptr<Transport> transport,
                                     const std::string& usb_serial) {
    // Counted before `fail` runs, so an attempt that throws still counts. The failure tests rely
    // on this when they expect exactly one call.
    ++calls;
    // On a throw, nothing is returned and the transport taken by this call is destroyed with the
    // parameter.
    if (fail) fail();
    // Records exactly what the connection was built from, so the tests can check the transport and
    // the serial number each road passed in.
    return std::make_unique<Opened>(Opened{std::move(transport), usb_serial});
  }
};

// Every request yields a RefusingTransport made with an empty error code, so building one never
// touches hardware. The factory keeps each request, and tests read them through requests() to see
// which USB devices had a transport made, and in what order.
TransportFactory placeholderTransports() {
  // The request is ignored: every device gets the same kind of transport.
  return TransportFactory([](const TransportFactory::Request&) {
    return std::make_unique<RefusingTransport>(std::error_code{});
  });
}

// Extends testing::seamWith with a transport maker. A null factory leaves make_bulk_transport as
// testing::seamWith set it, which tests use when no transport should be reached.
detail::DeviceSeam seamWith(FakeBus* bus, FakeProber* prober, TransportFactory* factory) {
  detail::DeviceSeam seam = testing::seamWith(bus, prober);
  // factory() is called on the object the caller owns, so the caller's requests() sees every
  // transport made through this seam.
  if (factory) seam.make_bulk_transport = factory->factory();
  return seam;
}

// Everything written to file descriptor 2 while `run` runs.
std::string stderrOf(const std::function<void()>& run) {
  // Flushes text already buffered for stderr, so it is written to the real descriptor 2 before the
  // redirection and not counted as output of `run`.
  std::fflush(stderr);
  // std::tmpfile's file is removed automatically when it is closed, so no named file is left
  // behind.
  std::FILE* capture = std::tmpfile();
  // This text equals none of the expected messages, so a missing capture file makes the comparison
  // fail instead of crashing.
  if (capture == nullptr) return "<no capture file>";
  // Keeps a duplicate of the original descriptor 2 so it can be put back after `run`.
  const int saved = ::dup(2);
  ::dup2(::fileno(capture), 2);
  // While `run` runs, writes through stdio's stderr and direct writes to descriptor 2 both go to
  // the capture file.
  run();
  // Flushed again before restoring, so anything `run` left in stdio's buffer lands in the capture
  // and not on the terminal.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Descriptor 2 and `capture` share one file offset, which now sits at the end of the written
  // text.
  std::string text;
  // Rewinds to the start so the whole capture is read back.
  std::rewind(capture);
  // Reads byte by byte until EOF. Converting to char keeps the bytes as written, including the
  // trailing newline each message ends with.
  for (int c; (c = std::fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
  // Closing the tmpfile also deletes it.
  std::fclose(capture);
  return text;
}

// ---------------------------------------------------------------- error texts and conversions

TEST(ArmConnectionError, Texts) {
  // Each enumerator from 0 to 12 has its own text. A value outside the enumerators, such as -1,
  // gets the same "unknown connection error" text as 12.
  const std::pair<int, const char*> cases[] = {
      {0, "no error"},
      {1, "USB enumeration failed"},
      {2, "invalid device selector"},
      {3, "device not found"},
      {4, "selector matches multiple devices"},
      {5, "USB device permission denied"},
      {6, "USB interface is busy"},
      {7, "USB device disconnected"},
      {8, "incompatible device"},
      {9, "device control is unavailable"},
      {10, "transport connection failed"},
      {11, "protocol connection failed"},
      {12, "unknown connection error"},
      {-1, "unknown connection error"},
  };
  for (const auto& [value, text] : cases) {
    // The number is streamed into the failure message, so a mismatch names the case.
    EXPECT_STREQ(armConnectionErrorMessage(static_cast<ArmConnectionError>(value)), text) << value;
  }
}

TEST(ArmConnectionError, FromDiscoveryErrors) {
  // A discovery timeout (5) becomes DeviceNotFound. Both 6 and an unlisted value such as 99 fall
  // back to ProtocolFailed.
  const std::pair<int, ArmConnectionError> cases[] = {
      {0, ArmConnectionError::None},
      {1, ArmConnectionError::UsbEnumerationFailed},
      {2, ArmConnectionError::InvalidSelector},
      {3, ArmConnectionError::DeviceNotFound},
      {4, ArmConnectionError::MultipleMatches},
      {5, ArmConnectionError::DeviceNotFound},  // a timeout
      {6, ArmConnectionError::ProtocolFailed},
      {99, ArmConnectionError::ProtocolFailed},
  };
  for (const auto& [value, error] : cases) {
    // armConnectionErrorFor is checked on raw values cast to DeviceDiscoveryError, including 99,
    // which names no known enumerator.
    EXPECT_EQ(detail::armConnectionErrorFor(static_cast<DeviceDiscoveryError>(value)), error)
        << value;
  }
}

// ---------------------------------------------------------------- connecting a descriptor

DeviceDescriptor describedAs(DeviceAccessStatus access, DeviceCompatibility compatibility,
                             std::string message = {}, std::error_code code = {}) {
  // A USB bulk device with serial "S1", product "Arm" and port path {3, 1}. Later tests expect
  // these exact values to reach the transport configuration and the connection's usb_serial.
  DeviceDescriptor d;
  d.usb = bulkDevice({.serial = "S1", .product = "Arm", .ports = {3, 1}});
  // Copied from the USB listing, so the descriptor's name matches what discovery would show for an
  // unprobed device.
  d.display_name = d.usb.display_name;
  d.access = access;
  d.compatibility = compatibility;
  d.error_message = std::move(message);
  // Refusal tests expect this code to be copied unchanged into the report's error_code.
  d.error_code = code;
  return d;
}

DeviceDescriptor notProbed() {
  // The state a descriptor has when it comes straight from a listing without a probe. Such a
  // descriptor still opens.
  return describedAs(DeviceAccessStatus::NotProbed, DeviceCompatibility::Unknown);
}
DeviceDescriptor compatible() {
  // A descriptor that passes every check, used where a test has to reach the connection step
  // itself.
  return describedAs(DeviceAccessStatus::Ready, DeviceCompatibility::Compatible);
}

// A refused descriptor ends in the report alone: the device is set, there are no candidates, no
// transport request is made and the connection step is not called.
TEST(ConnectDescriptor, ARefusingAccessOrCompatibilityOpensNothing) {
  using A = DeviceAccessStatus;
  using C = DeviceCompatibility;
  // This code is attached to the Busy case. The test then checks that it comes back in
  // report.error_code.
  const std::error_code busy = make_error_code(UsbError::InterfaceBusy);
  struct Case {
    DeviceDescriptor descriptor;
    ArmConnectionError error;
    const char* detail;
  };
  // The detail is the descriptor's own message when it has one. Otherwise it is the error's text:
  // PermissionDenied with "" gives "USB device permission denied", and Unavailable with no message
  // gives "incompatible device".
  const Case cases[] = {
      {describedAs(A::PermissionDenied, C::ProbeFailed, "",
                   make_error_code(UsbError::PermissionDenied)),
       ArmConnectionError::PermissionDenied, "USB device permission denied"},
      // the access status wins over the compatibility
      {describedAs(A::Busy, C::ProbeFailed, "USB interface busy", busy),
       ArmConnectionError::InterfaceBusy, "USB interface busy"},
      {describedAs(A::Disconnected, C::Unknown), ArmConnectionError::Disconnected,
       "USB device disconnected"},
      {describedAs(A::Ready, C::ProtocolMismatch, "unsupported OKP protocol version"),
       ArmConnectionError::IncompatibleDevice, "unsupported OKP protocol version"},
      {describedAs(A::Ready, C::IdentityMismatch, "USB serial and firmware serial do not match"),
       ArmConnectionError::IncompatibleDevice, "USB serial and firmware serial do not match"},
      {describedAs(A::Unavailable, C::ProbeFailed), ArmConnectionError::IncompatibleDevice,
       "incompatible device"},
  };
  // A new factory and seam per case, so requests() shows only what this case made.
  for (const Case& c : cases) {
    TransportFactory factory = placeholderTransports();
    // No bus or prober is given: a descriptor is opened without listing or probing.
    // ScopedDeviceSeam keeps the seam installed only for this iteration.
    detail::ScopedDeviceSeam use(seamWith(nullptr, nullptr, &factory));
    FakeOpen open;
    ArmConnectReport report;
    // A refusal returns an empty pointer, which turns false here.
    EXPECT_FALSE(detail::openDescriptor(c.descriptor, report, open)) << c.detail;
    EXPECT_EQ(report.error, c.error) << c.detail;
    EXPECT_EQ(report.detail, c.detail);
    // The error code comes from the descriptor, not from the error enum. For example, the Busy
    // case reports UsbError::InterfaceBusy, while Disconnected with no code reports kNoError.
    EXPECT_EQ(report.error_code, c.descriptor.error_code) << c.detail;
    ASSERT_TRUE(report.device) << c.detail;
    EXPECT_EQ(report.device->usb.uri, c.descriptor.usb.uri);
    EXPECT_EQ(report.device->access, c.descriptor.access);
    // Only selection fills candidates. Opening a given descriptor leaves the list empty.
    EXPECT_TRUE(report.candidates.empty());
    EXPECT_TRUE(factory.requests().empty()) << c.detail;  // no transport was made
    // Refusal happens before the connection step is reached.
    EXPECT_EQ(open.calls, 0);
  }
}

// Unavailable with compatibility Unknown opens, while Unavailable with ProbeFailed is refused in
// the test above. So what decides here is this pairing, not the access status alone. The "ignored"
// message does not reach the report.
TEST(ConnectDescriptor, APassingDescriptorOpensItsOwnDevice) {
  using A = DeviceAccessStatus;
  using C = DeviceCompatibility;
  for (const DeviceDescriptor& descriptor :
       {describedAs(A::NotProbed, C::Unknown), describedAs(A::Ready, C::Compatible),
        describedAs(A::Unavailable, C::Unknown, "ignored")}) {
    TransportFactory factory = placeholderTransports();
    detail::ScopedDeviceSeam use(seamWith(nullptr, nullptr, &factory));
    FakeOpen open;
    ArmConnectReport report;
    // The result's type is FakeOpen's own return type, so the Opened contents can be checked
    // directly.
    const std::unique_ptr<Opened> opened = detail::openDescriptor(descriptor, report, open);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->transport);
    EXPECT_EQ(opened->usb_serial, "S1");  // compared with the firmware's by the connection
    // Exactly one transport, made from the descriptor's own USB record.
    EXPECT_EQ(factory.requests(), std::vector{requestFor(descriptor.usb)});
    EXPECT_EQ(report.error, ArmConnectionError::None);
    EXPECT_EQ(report.error_code, kNoError);
    // Success leaves every error field of the report at its no-error value, and only device is
    // filled in.
    EXPECT_TRUE(report.detail.empty());
    ASSERT_TRUE(report.device);
    // The report carries the descriptor as given, including an access status of NotProbed or
    // Unavailable.
    EXPECT_EQ(report.device->access, descriptor.access);
  }
}

// No seam is installed here, so makeDescriptorTransport builds its default transport. The vendor
// ID is changed to show that the configuration reads it from the descriptor.
TEST(ConnectDescriptor, TheDefaultTransportIsTheDevicesUsbBulkTransport) {
  DeviceDescriptor descriptor = notProbed();
  descriptor.usb.vendor_id = 0x1234;
  const std::unique_ptr<Transport> transport = detail::makeDescriptorTransport(descriptor);
  // dynamic_cast returns null if the default is any other Transport.
  const auto* bulk = dynamic_cast<const TessaryBulkTransport*>(transport.get());
  ASSERT_NE(bulk, nullptr);
  // 0x1234 comes back, so the vendor ID follows the descriptor.
  EXPECT_EQ(bulk->config().vendor_id, 0x1234);
  // The product ID is expected to be kDefaultUsbProductId.
  EXPECT_EQ(bulk->config().product_id, kDefaultUsbProductId);
  EXPECT_EQ(bulk->config().serial_number, "S1");
  // The port path {3, 1} set by describedAs reaches the configuration in the same order.
  EXPECT_EQ(bulk->config().port_path, (std::vector<uint8_t>{3, 1}));
}

// Every exception type the connection step can throw is mapped to an ArmConnectionError. The
// exception's what() becomes the detail, and its code becomes the report's code.
TEST(ConnectDescriptor, EveryFailureOfTheConnectionIsClassified) {
  // Builds a NetworkException whose code is the given USB error, with the same fixed text each
  // time.
  const auto network = [](UsbError e) {
    return throws<NetworkException>("Quillnet direct transport setup failed: x",
                                     make_error_code(e));
  };
  struct Case {
    const char* what;
    std::function<void()> fail;
    ArmConnectionError error;
    std::error_code code;
    std::string detail;
  };
  // Among network errors, DeviceNotFound and DeviceDisconnected both become Disconnected. IoError,
  // no code, and even a code of the same number in another category (2 in generic_category) all
  // become TransportFailed.
  const Case cases[] = {
      {"version", throws<IncompatibleVersionException>("unsupported OKP protocol version 0.1.0"),
       ArmConnectionError::IncompatibleDevice, kNoError, "unsupported OKP protocol version 0.1.0"},
      {"permission", network(UsbError::PermissionDenied), ArmConnectionError::PermissionDenied,
       UsbError::PermissionDenied, "Quillnet direct transport setup failed: x"},
      {"busy", network(UsbError::InterfaceBusy), ArmConnectionError::InterfaceBusy,
       UsbError::InterfaceBusy, "Quillnet direct transport setup failed: x"},
      {"gone", network(UsbError::DeviceDisconnected), ArmConnectionError::Disconnected,
       UsbError::DeviceDisconnected, "Quillnet direct transport setup failed: x"},
      {"not found", network(UsbError::DeviceNotFound), ArmConnectionError::Disconnected,
       UsbError::DeviceNotFound, "Quillnet direct transport setup failed: x"},
      {"other USB", network(UsbError::IoError), ArmConnectionError::TransportFailed,
       UsbError::IoError, "Quillnet direct transport setup failed: x"},
      {"no code", throws<NetworkException>("ArmImpl requires a transport", kNoError),
       ArmConnectionError::TransportFailed, kNoError, "ArmImpl requires a transport"},
      // the USB library's number in another category is not its error
      {"other category", throws<NetworkException>("n", std::error_code(2, std::generic_category())),
       ArmConnectionError::TransportFailed, std::error_code(2, std::generic_category()), "n"},
      {"lease",
       throws<CommandException>("AcquireControlLease failed (endpoint=12, domain=5, link=0)"),
       ArmConnectionError::ControlUnavailable, kNoError,
       "AcquireControlLease failed (endpoint=12, domain=5, link=0)"},
      {"protocol", throws<ProtocolException>("GetDeviceInfo failed (endpoint=3, domain=0, link=0)"),
       ArmConnectionError::ProtocolFailed, kNoError,
       "GetDeviceInfo failed (endpoint=3, domain=0, link=0)"},
      {"standard", throws<std::runtime_error>("boom"), ArmConnectionError::ProtocolFailed,
       kNoError, "boom"},
      {"memory", throws<std::bad_alloc>(), ArmConnectionError::ProtocolFailed, kNoError,
       std::bad_alloc().what()},
  };
  // A compatible descriptor, so no case is refused before the connection step runs.
  const DeviceDescriptor descriptor = compatible();
  for (const Case& c : cases) {
    TransportFactory factory = placeholderTransports();
    detail::ScopedDeviceSeam use(seamWith(nullptr, nullptr, &factory));
    // Each case's thrower is copied in, so the const table stays reusable.
    FakeOpen open{c.fail};
    ArmConnectReport report;
    EXPECT_FALSE(detail::openDescriptor(descriptor, report, open)) << c.what;
    // Once and no more: a failed connection is not retried.
    EXPECT_EQ(open.calls, 1) << c.what;
    EXPECT_EQ(report.error, c.error) << c.what;
    // The exception's own code is reported, for example UsbError::IoError for "other USB", and
    // kNoError for every exception that carries no code.
    EXPECT_EQ(report.error_code, c.code) << c.what;
    EXPECT_EQ(report.detail, c.detail) << c.what;
    ASSERT_TRUE(report.device) << c.what;
    EXPECT_TRUE(report.candidates.empty()) << c.what;
  }
}

// Exceptions thrown while the transport is being made are caught as well. They are reported as
// ProtocolFailed before the connection step is ever called.
TEST(ConnectDescriptor, ATransportThatCannotBeMadeIsAProtocolFailure) {
  TransportFactory factory([](const TransportFactory::Request&) -> std::unique_ptr<Transport> {
    throw std::bad_alloc();
  });
  detail::ScopedDeviceSeam use(seamWith(nullptr, nullptr, &factory));
  FakeOpen open;
  ArmConnectReport report;
  EXPECT_FALSE(detail::openDescriptor(notProbed(), report, open));
  EXPECT_EQ(report.error, ArmConnectionError::ProtocolFailed);
  // The factory throws first, so FakeOpen never runs.
  EXPECT_EQ(open.calls, 0);
}

// Only exceptions derived from std::exception are classified. Anything else, here an int, reaches
// the caller, and the report is not examined.
TEST(ConnectDescriptor, AnExceptionOutsideTheStandardFamilyIsNotCaught) {
  TransportFactory factory = placeholderTransports();
  detail::ScopedDeviceSeam use(seamWith(nullptr, nullptr, &factory));
  FakeOpen open{[] { throw 42; }};
  ArmConnectReport report;
  EXPECT_THROW(detail::openDescriptor(compatible(), report, open), int);
}

// ---------------------------------------------------------------- connecting a selector

TEST(ConnectSelector, ProbesOnlyForWhatAProbeReads) {
  // Whether discovery should probe depends only on the fields the selector sets.
  struct Case {
    DeviceSelector selector;
    bool probe;
  };
  // A selector that sets only a firmware type needs a probe, because the firmware type can only be
  // learnt by probing.
  DeviceSelector typed;
  typed.firmware_type = FirmwareType::CobotArm;
  // An empty selector and bySerial do not probe, even bySerial(""), which is later rejected as
  // invalid. A custom name or a firmware type requires a probe.
  const Case cases[] = {
      {{}, false},
      {DeviceSelector::bySerial("S1"), false},
      {DeviceSelector::bySerial(""), false},
      {DeviceSelector::byCustomName("left"), true},
      {typed, true},
  };
  for (const Case& c : cases) {
    const DeviceDiscoveryOptions options = detail::discoveryOptionsFor(c.selector);
    EXPECT_EQ(options.probe, c.probe);
    // The probe timeout is 1500 ms whether or not a probe will run.
    EXPECT_EQ(options.probe_timeout, 1500ms);
  }
}

// Selection failures leave the device empty. Discovery runs once, without probing even when a
// prober is installed, and no transport is made.
TEST(ConnectSelector, SelectionFailuresAreReported) {
  // An IoError from the listing must reach the report unchanged as error_code.
  const std::error_code listing_error = make_error_code(UsbError::IoError);
  struct Case {
    const char* what;
    FakeBus bus;
    DeviceSelector selector;
    ArmConnectionError error;
    std::error_code code;
    const char* detail;
    size_t candidates;
  };
  // Only "two controllers" fills candidates, with 2. An empty serial is rejected as
  // InvalidSelector even though "S1" is listed.
  Case cases[] = {
      {"two controllers", FakeBus(Devices{{.serial = "S1"}, {.serial = "S2", .ports = {2}}}),
       {},
       ArmConnectionError::MultipleMatches, kNoError, "selector matches multiple devices", 2},
      {"none", FakeBus(Devices{}), {}, ArmConnectionError::DeviceNotFound, kNoError,
       "device not found", 0},
      {"other serial", FakeBus(Devices{{.serial = "S1"}}), DeviceSelector::bySerial("S9"),
       ArmConnectionError::DeviceNotFound, kNoError, "device not found", 0},
      {"empty serial", FakeBus(Devices{{.serial = "S1"}}), DeviceSelector::bySerial(""),
       ArmConnectionError::InvalidSelector, kNoError, "invalid device selector", 0},
      {"listing fails", FakeBus::failing(listing_error), {},
       ArmConnectionError::UsbEnumerationFailed, listing_error, "USB enumeration failed", 0},
  };
  // Not const, because each Case's FakeBus is passed by pointer and counts its calls.
  for (Case& c : cases) {
    // It would answer any device with firmware(""), but the checks below expect it never to be
    // called.
    FakeProber prober([](const UsbBulkDeviceInfo&) { return answered(firmware("")); });
    TransportFactory factory = placeholderTransports();
    detail::ScopedDeviceSeam use(seamWith(&c.bus, &prober, &factory));
    FakeOpen open;
    ArmConnectReport report;
    EXPECT_FALSE(detail::connectSelector(c.selector, report, open)) << c.what;
    EXPECT_EQ(report.error, c.error) << c.what;
    EXPECT_EQ(report.error_code, c.code) << c.what;
    EXPECT_EQ(report.detail, c.detail) << c.what;
    EXPECT_FALSE(report.device) << c.what;
    EXPECT_EQ(report.candidates.size(), c.candidates) << c.what;
    // The listing failure also counts as that single call.
    EXPECT_EQ(c.bus.calls(), 1u) << c.what;  // discovered once, without probing
    EXPECT_EQ(prober.calls(), 0u) << c.what;
    EXPECT_TRUE(factory.requests().empty()) << c.what;
  }
  // Every match is a candidate, in the listing's order.
  FakeBus two(Devices{{.serial = "S1"}, {.serial = "S2", .ports = {2}}});
  // No prober or factory is supplied: multiple matches stop selection before a probe or a
  // transport could be needed.
  detail::ScopedDeviceSeam use(seamWith(&two, nullptr, nullptr));
  FakeOpen open;
  ArmConnectReport report;
  // The result is ignored. Only the candidates report is checked.
  detail::connectSelector(DeviceSelector{}, report, open);
  ASSERT_EQ(report.candidates.size(), 2u);
  EXPECT_EQ(report.candidates[0].usb.serial_number, "S1");
  EXPECT_EQ(report.candidates[1].usb.serial_number, "S2");
}

TEST(ConnectSelector, TheChosenDeviceIsConnectedAsItsDescriptorWouldBe) {
  // "S1" is product A, and the prober names it "left". "S2" is product B, named "right".
  FakeBus bus(
      Devices{{.serial = "S1", .product = "A"}, {.serial = "S2", .product = "B", .ports = {2}}});
  // Each device answers with its own serial as the firmware serial, so the identity check passes,
  // and the custom name depends on the serial.
  FakeProber prober([](const UsbBulkDeviceInfo& d) {
    return answered(firmware(d.serial_number, d.serial_number == "S2" ? "right" : "left"));
  });
  TransportFactory factory = placeholderTransports();
  detail::ScopedDeviceSeam use(seamWith(&bus, &prober, &factory));

  // By custom name: every listed controller is probed before selecting.
  FakeOpen open;
  // Reused by both calls below. The second call replaces the device recorded by the first.
  ArmConnectReport report;
  const std::unique_ptr<Opened> named =
      detail::connectSelector(DeviceSelector::byCustomName("right"), report, open);
  ASSERT_TRUE(named) << report.detail;
  EXPECT_EQ(named->usb_serial, "S2");
  // Both listed controllers were probed, each with the 1500 ms timeout from discoveryOptionsFor.
  EXPECT_EQ(prober.calls(), 2u);
  EXPECT_EQ(prober.timeouts(), (std::vector<std::chrono::milliseconds>{1500ms, 1500ms}));
  EXPECT_EQ(report.error, ArmConnectionError::None);
  ASSERT_TRUE(report.device);
  // The display name joins the probed custom name with the USB product: "right" and "B" give
  // "right (B)".
  EXPECT_EQ(report.device->display_name, "right (B)");
  EXPECT_EQ(report.device->access, DeviceAccessStatus::Ready);

  // By serial number: no probe; the USB serial number decides.
  const std::unique_ptr<Opened> serial =
      detail::connectSelector(DeviceSelector::bySerial("S1"), report, open);
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->usb_serial, "S1");
  // Still 2: choosing by serial adds no probe.
  EXPECT_EQ(prober.calls(), 2u);
  ASSERT_TRUE(report.device);
  // The chosen device is reported as NotProbed, because no probe ran for it.
  EXPECT_EQ(report.device->access, DeviceAccessStatus::NotProbed);

  // Transports are made in the order the connections were made: "S2" by name first, then "S1" by
  // serial.
  const std::vector<TransportFactory::Request> made = factory.requests();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].serial_number, "S2");
  EXPECT_EQ(made[1].serial_number, "S1");
}

// Selection succeeds on the single listing. The connection failure is then classified as for a
// descriptor, and the chosen device stays in the report.
TEST(ConnectSelector, AChosenDeviceThatFailsToOpenIsReportedWithIt) {
  FakeBus bus(Devices{{.serial = "S1"}});
  TransportFactory factory = placeholderTransports();
  detail::ScopedDeviceSeam use(seamWith(&bus, nullptr, &factory));
  // A NetworkException carrying InterfaceBusy, expected to be reported as
  // ArmConnectionError::InterfaceBusy.
  FakeOpen open{
      throws<NetworkException>("setup failed", make_error_code(UsbError::InterfaceBusy))};
  ArmConnectReport report;
  EXPECT_FALSE(detail::connectSelector(DeviceSelector{}, report, open));
  EXPECT_EQ(report.error, ArmConnectionError::InterfaceBusy);
  EXPECT_EQ(report.detail, "setup failed");
  ASSERT_TRUE(report.device);
  // The report identifies the device that failed to open, not just the error.
  EXPECT_EQ(report.device->usb.serial_number, "S1");
}

// ---------------------------------------------------------------- URIs

TEST(ArmUri, Grammar) {
  using detail::ArmUriError;
  using detail::SerialUri;
  using detail::UdpUri;
  using detail::UsbUri;
  // Each case holds either the variant alternative parsing should give or the error it should
  // give.
  struct Case {
    const char* uri;
    detail::ArmUri expected;
  };
  // A UDP URI with no peer: an empty peer host and a peer port of 0.
  const auto udp = [](const char* host, uint16_t port) { return UdpUri{host, port, "", 0}; };
  // A UDP URI with a fixed peer address and port.
  const auto pinned = [](const char* host, uint16_t port, const char* peer, uint16_t peer_port) {
    return UdpUri{host, port, peer, peer_port};
  };
  // The default port is 5080. Leading zeros parse ("0005080" gives 5080). A bind port of 0 is
  // valid, but a peer port of 0 is not. A peer must be a numeric address of the bind address's
  // family, except when the bind host is a name.
  const Case cases[] = {
      // schemes: exact, case-sensitive prefixes
      {"", ArmUriError::UnknownScheme},
      {"tcp://x", ArmUriError::UnknownScheme},
      {"USB://", ArmUriError::UnknownScheme},
      {"Udp://h", ArmUriError::UnknownScheme},
      {"serial:/x", ArmUriError::UnknownScheme},
      {"usb:/", ArmUriError::UnknownScheme},
      {" usb://", ArmUriError::UnknownScheme},
      {"usb://", UsbUri{}},
      {"usb://2fe3:514e/SERIAL", UsbUri{}},
      {"usb://nonsense", UsbUri{}},  // resolving it tells what is wrong
      // serial: the path verbatim
      {"serial://", ArmUriError::EmptySerialPath},
      {"serial:///dev/ttyACM0", SerialUri{"/dev/ttyACM0"}},
      {"serial:// a%20b ", SerialUri{" a%20b "}},
      // UDP: host, then an optional port of decimal digits up to 65535
      {"udp://", ArmUriError::EmptyHost},
      {"udp://host", udp("host", 5080)},
      {"udp://0.0.0.0", udp("0.0.0.0", 5080)},
      {"udp://127.0.0.1:6000", udp("127.0.0.1", 6000)},
      {"udp://host:0", udp("host", 0)},
      {"udp://host:65535", udp("host", 65535)},
      {"udp://host:0005080", udp("host", 5080)},
      {"udp://host:", ArmUriError::InvalidPort},
      {"udp://host:abc", ArmUriError::InvalidPort},
      {"udp://host:5080abc", ArmUriError::InvalidPort},
      {"udp://host:65536", ArmUriError::InvalidPort},
      {"udp://host:70000", ArmUriError::InvalidPort},
      {"udp://host:-1", ArmUriError::InvalidPort},
      {"udp://host:+80", ArmUriError::InvalidPort},
      {"udp://host: 80", ArmUriError::InvalidPort},
      {"udp://host:80 ", ArmUriError::InvalidPort},
      {"udp://host:99999999999999999999999999", ArmUriError::InvalidPort},
      {"udp://:5080", ArmUriError::EmptyHost},
      {"udp://:5080x", ArmUriError::InvalidPort},  // the port is read first
      {"udp://:", ArmUriError::InvalidPort},
      // IPv6 in brackets, with or without a port
      {"udp://[::1]:5080", udp("::1", 5080)},
      {"udp://[::1]", udp("::1", 5080)},
      {"udp://[fe80::1%eth0]:7000", udp("fe80::1%eth0", 7000)},
      {"udp://[::1]:", ArmUriError::InvalidPort},
      {"udp://[::1]:70000", ArmUriError::InvalidPort},
      {"udp://[]", ArmUriError::EmptyHost},
      {"udp://[]:80", ArmUriError::EmptyHost},
      {"udp://[]:x", ArmUriError::InvalidPort},
      // anything else is split at its last ':'
      {"udp://[::1]x", ArmUriError::InvalidPort},
      {"udp://::1", udp(":", 1)},
      {"udp://[::1", udp("[:", 1)},
      // a fixed controller: ?peer= with an address of the bind address's family and a port
      {"udp://127.0.0.1:6000?peer=127.0.0.1:7000", pinned("127.0.0.1", 6000, "127.0.0.1", 7000)},
      {"udp://0.0.0.0?peer=10.1.2.3:65535", pinned("0.0.0.0", 5080, "10.1.2.3", 65535)},
      {"udp://[::1]:6000?peer=[::1]:7000", pinned("::1", 6000, "::1", 7000)},
      {"udp://[fe80::1%eth0]?peer=[fe80::2%eth0]:9", pinned("fe80::1%eth0", 5080, "fe80::2%eth0", 9)},
      {"udp://host?peer=10.0.0.1:1", pinned("host", 5080, "10.0.0.1", 1)},  // bound later
      {"udp://0.0.0.0?", ArmUriError::InvalidPeer},
      {"udp://0.0.0.0?peer=", ArmUriError::InvalidPeer},
      {"udp://0.0.0.0?port=7000", ArmUriError::InvalidPeer},
      {"udp://0.0.0.0?peer=10.0.0.1", ArmUriError::InvalidPeer},
      {"udp://0.0.0.0?peer=10.0.0.1:", ArmUriError::InvalidPeer},
      {"udp://0.0.0.0?peer=10.0.0.1:0", ArmUriError::InvalidPeer},
      {"udp://0.0.0.0?peer=10.0.0.1:65536", ArmUriError::InvalidPeer},
      {"udp://0.0.0.0?peer=10.0.0.1:80&x=1", ArmUriError::InvalidPeer},
      {"udp://0.0.0.0?peer=controller:80", ArmUriError::InvalidPeer},
      {"udp://0.0.0.0?peer=[::1]:80", ArmUriError::InvalidPeer},
      {"udp://[::]?peer=127.0.0.1:80", ArmUriError::InvalidPeer},
      {"udp://[::]?peer=::1:80", ArmUriError::InvalidPeer},
      {"udp://[::]?peer=[::1]80", ArmUriError::InvalidPeer},
      {"udp://[::]?peer=[::1:80", ArmUriError::InvalidPeer},
      {"udp://host:70000?peer=10.0.0.1:80", ArmUriError::InvalidPort},  // the address first
      {"udp://?peer=10.0.0.1:80", ArmUriError::EmptyHost},
  };
  // ASSERT_EQ returns from the whole test, so the first case that gives the wrong alternative
  // stops the remaining cases.
  for (const Case& c : cases) {
    const detail::ArmUri parsed = detail::parseArmUri(c.uri);
    // Compares which alternative was parsed before reading its fields. A UsbUri match checks no
    // fields, because its text is only interpreted when it is resolved.
    ASSERT_EQ(parsed.index(), c.expected.index()) << c.uri;
    if (const auto* e = std::get_if<ArmUriError>(&c.expected)) {
      EXPECT_EQ(std::get<ArmUriError>(parsed), *e) << c.uri;
    } else if (const auto* s = std::get_if<SerialUri>(&c.expected)) {
      EXPECT_EQ(std::get<SerialUri>(parsed).path, s->path) << c.uri;
    } else if (const auto* u = std::get_if<UdpUri>(&c.expected)) {
      EXPECT_EQ(std::get<UdpUri>(parsed).host, u->host) << c.uri;
      EXPECT_EQ(std::get<UdpUri>(parsed).port, u->port) << c.uri;
      EXPECT_EQ(std::get<UdpUri>(parsed).peer_host, u->peer_host) << c.uri;
      EXPECT_EQ(std::get<UdpUri>(parsed).peer_port, u->peer_port) << c.uri;
    }
  }
}

// The transport each parsed URI turns into, built directly without any seam.
TEST(ArmUri, EachRoadsTransport) {
  const std::unique_ptr<Transport> serial =
      detail::makeUriTransport(detail::SerialUri{"/dev/ttyACM0"});
  // A serial path becomes a TessaryUSBTransport at 115200 baud.
  const auto* port = dynamic_cast<const TessaryUSBTransport*>(serial.get());
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->config().port, "/dev/ttyACM0");
  EXPECT_EQ(port->config().baud_rate, 115200u);

  // Without a peer, the UDP transport learns its peer: learn_peer is set and the peer port starts
  // at 0.
  const std::unique_ptr<Transport> udp = detail::makeUriTransport(detail::UdpUri{"::1", 6000, "", 0});
  const auto* socket = dynamic_cast<const UdpTransport*>(udp.get());
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->config().bind_address, "::1");
  EXPECT_EQ(socket->config().bind_port, 6000);
  EXPECT_TRUE(socket->config().learn_peer);
  EXPECT_EQ(socket->peerPort(), 0);

  // With a peer, learning is turned off and the given address and port are used as the peer.
  const std::unique_ptr<Transport> fixed =
      detail::makeUriTransport(detail::UdpUri{"127.0.0.1", 6000, "127.0.0.2", 7000});
  const auto* pinned = dynamic_cast<const UdpTransport*>(fixed.get());
  ASSERT_NE(pinned, nullptr);
  EXPECT_FALSE(pinned->config().learn_peer);
  EXPECT_EQ(pinned->peerHost(), "127.0.0.2");
  EXPECT_EQ(pinned->peerPort(), 7000);

  // A USB URI and a parse error both give no transport from makeUriTransport.
  EXPECT_EQ(detail::makeUriTransport(detail::UsbUri{}), nullptr);
  EXPECT_EQ(detail::makeUriTransport(detail::ArmUriError::EmptyHost), nullptr);
}

// A USB device resolved from a URI is turned into a descriptor with no device information,
// NotProbed, Unknown, no error, and its USB name for display.
TEST(ArmUri, AResolvedUsbDeviceIsAnUnprobedDescriptor) {
  const UsbBulkDeviceInfo device = bulkDevice({.serial = "S1", .product = "Arm"});
  const DeviceDescriptor d = detail::unprobedDescriptor(device);
  EXPECT_EQ(d.usb.uri, device.uri);
  EXPECT_FALSE(d.device_info);
  EXPECT_EQ(d.access, DeviceAccessStatus::NotProbed);
  EXPECT_EQ(d.compatibility, DeviceCompatibility::Unknown);
  EXPECT_EQ(d.error_code, kNoError);
  EXPECT_TRUE(d.error_message.empty());
  EXPECT_EQ(d.display_name, "Arm");
}

// ---------------------------------------------------------------- Arm::create's messages

TEST(ArmCreate, MessagesForEachUriError) {
  struct Case {
    const char* uri;
    const char* message;
  };
  // An unknown scheme is quoted in full, even when it is empty (''). The empty serial path message
  // quotes nothing. Every other message quotes the URI. Each message ends with a newline. "?peer"
  // without '=' is an invalid peer.
  const Case cases[] = {
      {"", "Arm::create: unknown URI scheme ''\n"},
      {"tcp://x", "Arm::create: unknown URI scheme 'tcp://x'\n"},
      {"USB://", "Arm::create: unknown URI scheme 'USB://'\n"},
      {"serial:/x", "Arm::create: unknown URI scheme 'serial:/x'\n"},
      {"usb:/", "Arm::create: unknown URI scheme 'usb:/'\n"},
      {"serial://", "Arm::create: empty serial path\n"},
      {"udp://", "Arm::create: empty host in 'udp://'\n"},
      {"udp://:5080", "Arm::create: empty host in 'udp://:5080'\n"},
      {"udp://[]", "Arm::create: empty host in 'udp://[]'\n"},
      {"udp://host:", "Arm::create: invalid port in 'udp://host:'\n"},
      {"udp://host:abc", "Arm::create: invalid port in 'udp://host:abc'\n"},
      {"udp://host:70000", "Arm::create: invalid port in 'udp://host:70000'\n"},
      {"udp://host:-1", "Arm::create: invalid port in 'udp://host:-1'\n"},
      {"udp://:5080x", "Arm::create: invalid port in 'udp://:5080x'\n"},
      {"udp://host:99999999999999999999999",
       "Arm::create: invalid port in 'udp://host:99999999999999999999999'\n"},
      {"udp://0.0.0.0?peer=10.0.0.1:0", "Arm::create: invalid peer in 'udp://0.0.0.0?peer=10.0.0.1:0'\n"},
      {"udp://[::]?peer=127.0.0.1:80", "Arm::create: invalid peer in 'udp://[::]?peer=127.0.0.1:80'\n"},
      {"udp://0.0.0.0?peer", "Arm::create: invalid peer in 'udp://0.0.0.0?peer'\n"},
  };
  // These URIs fail while being parsed, so no device seam is set up and the connection step must
  // never be reached.
  for (const Case& c : cases) {
    FakeOpen open;
    std::unique_ptr<Opened> made;
    // The lambda assigns `made` so the result can be checked after stderr has been captured.
    EXPECT_EQ(stderrOf([&] { made = detail::createFromUri(c.uri, open); }), c.message);
    EXPECT_FALSE(made) << c.uri;
    EXPECT_EQ(open.calls, 0) << c.uri;
  }
}

// A USB URI that parses but does not resolve gets its own message. The connection step is not
// called and no transport is made.
TEST(ArmCreate, MessagesForAUsbUriThatDoesNotResolve) {
  const std::error_code listing_error = make_error_code(UsbError::PermissionDenied);
  struct Case {
    const char* uri;
    FakeBus bus;
    std::string message;
  };
  Case cases[] = {
      {"usb://", FakeBus(Devices{}), "Arm::create: USB device not found for 'usb://'\n"},
      {"usb://", FakeBus(Devices{{.serial = "S1"}, {.serial = "S2", .ports = {2}}}),
       "Arm::create: USB selector matches multiple devices for 'usb://'"
       " (2 matches; use an exact URI)\n"},
      {"usb://2fe3:514e/S9", FakeBus(Devices{{.serial = "S1"}}),
       "Arm::create: USB device not found for 'usb://2fe3:514e/S9'\n"},
      {"usb://", FakeBus::failing(listing_error),
       "Arm::create: USB enumeration failed for 'usb://': permission denied\n"},
      {"usb://zz", FakeBus(Devices{{.serial = "S1"}}),
       "Arm::create: invalid USB URI for 'usb://zz'\n"},
  };
  // Not const: each bus is passed by pointer and may count calls.
  for (Case& c : cases) {
    TransportFactory factory = placeholderTransports();
    detail::ScopedDeviceSeam use(seamWith(&c.bus, nullptr, &factory));
    FakeOpen open;
    std::unique_ptr<Opened> made;
    EXPECT_EQ(stderrOf([&] { made = detail::createFromUri(c.uri, open); }), c.message);
    EXPECT_FALSE(made) << c.message;
    EXPECT_EQ(open.calls, 0) << c.message;
    EXPECT_TRUE(factory.requests().empty()) << c.message;
  }
}

// No controller is attached here: the real USB library lists none.
TEST(ArmCreate, UsbWithTheRealUsbLibraryFindsNoController) {
  // No seam is installed, so discovery goes through the USB library itself, which is expected to
  // list no controller on the machine running this test.
  FakeOpen open;
  std::unique_ptr<Opened> made;
  EXPECT_EQ(stderrOf([&] { made = detail::createFromUri("usb://", open); }),
            "Arm::create: USB device not found for 'usb://'\n");
  EXPECT_FALSE(made);
}

// One seam serves all three roads. Only the USB road goes through it, so exactly one transport
// request is made.
TEST(ArmCreate, EachRoadHandsItsTransportToTheConnection) {
  FakeBus bus(Devices{{.serial = "S1", .product = "Arm"}});
  TransportFactory factory = placeholderTransports();
  detail::ScopedDeviceSeam use(seamWith(&bus, nullptr, &factory));
  FakeOpen open;
  std::unique_ptr<Opened> made;

  // USB: the resolved device, unprobed, with its USB serial number.
  EXPECT_EQ(stderrOf([&] { made = detail::createFromUri("usb://2fe3:514e/S1", open); }), "");
  // Each assignment to `made` destroys the previous Opened and the transport it held.
  ASSERT_TRUE(made);
  EXPECT_EQ(made->usb_serial, "S1");
  // The USB road's transport comes from the seam's factory, so it is the RefusingTransport.
  EXPECT_NE(dynamic_cast<RefusingTransport*>(made->transport.get()), nullptr);
  EXPECT_EQ(factory.requests().size(), 1u);

  // Serial and UDP: no USB serial number to compare.
  EXPECT_EQ(stderrOf([&] { made = detail::createFromUri("serial:///dev/ttyACM7", open); }), "");
  // The serial road builds its transport directly, not through the seam's factory.
  ASSERT_TRUE(made);
  EXPECT_EQ(made->usb_serial, "");
  const auto* port = dynamic_cast<const TessaryUSBTransport*>(made->transport.get());
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->config().port, "/dev/ttyACM7");
  EXPECT_EQ(port->config().baud_rate, 115200u);

  // A bracketed IPv6 host with an explicit port, bound as given.
  EXPECT_EQ(stderrOf([&] { made = detail::createFromUri("udp://[::1]:6001", open); }), "");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->usb_serial, "");
  const auto* socket = dynamic_cast<const UdpTransport*>(made->transport.get());
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->config().bind_address, "::1");
  EXPECT_EQ(socket->config().bind_port, 6001);
  // One call per road. None of them failed before the connection step.
  EXPECT_EQ(open.calls, 3);
}

// Whatever the road, a failing connection step produces one line: "Arm::create failed: " followed
// by the exception's what() and a newline.
TEST(ArmCreate, AFailedConnectionIsOneMessage) {
  FakeBus bus(Devices{{.serial = "S1"}});
  TransportFactory factory = placeholderTransports();
  detail::ScopedDeviceSeam use(seamWith(&bus, nullptr, &factory));
  struct Case {
    const char* uri;
    std::function<void()> fail;
    const char* message;
  };
  // A connection failure on USB, serial and UDP roads alike. std::bad_alloc is reported by its
  // what() text.
  const Case cases[] = {
      {"usb://",
       throws<NetworkException>("Quillnet direct transport setup failed: USB interface busy",
                                make_error_code(UsbError::InterfaceBusy)),
       "Arm::create failed: Quillnet direct transport setup failed: USB interface busy\n"},
      {"usb://", throws<IncompatibleVersionException>("unsupported OKP protocol version 0.1.0"),
       "Arm::create failed: unsupported OKP protocol version 0.1.0\n"},
      {"serial:///dev/none",
       throws<ProtocolException>("Quillnet direct transport setup failed (endpoint=9)"),
       "Arm::create failed: Quillnet direct transport setup failed (endpoint=9)\n"},
      {"udp://127.0.0.1", throws<CommandException>("AcquireControlLease failed"),
       "Arm::create failed: AcquireControlLease failed\n"},
      {"udp://127.0.0.1", throws<std::bad_alloc>(),
       "Arm::create failed: std::bad_alloc\n"},
  };
  for (const Case& c : cases) {
    FakeOpen open{c.fail};
    std::unique_ptr<Opened> made;
    EXPECT_EQ(stderrOf([&] { made = detail::createFromUri(c.uri, open); }), c.message);
    EXPECT_FALSE(made) << c.message;
    // The transport was made and the connection step called once before the throw, so a failure
    // after resolution is still a single attempt.
    EXPECT_EQ(open.calls, 1) << c.message;
  }
}

// writeArmCreateMessage writes its text to descriptor 2 exactly as given. The captured output
// matches byte for byte, so no newline or prefix is added.
TEST(ArmCreate, TheMessageWriterWritesToFileDescriptorTwo) {
  EXPECT_EQ(stderrOf([] { detail::writeArmCreateMessage("Arm::create: empty serial path\n"); }),
            "Arm::create: empty serial path\n");
}

}  // namespace
}  // namespace veltor
