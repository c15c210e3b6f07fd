// The probe's own exchange with a device: a temporary endpoint over the transport the device seam
// makes. Transports that refuse to open or never answer stand in for troubled devices; the
// scripted USB stack with the simulated controller behind it stands in for a controller, reached
// by the real USB bulk transport; and without any seam the probe meets the real USB library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "protocol/okp_arm_catalogue.h"
#include "sdk/discovery.h"
#include "sdk/interrupt.h"
#include "sdk/transport.h"
#include "tests/sdk/discovery_fakes.h"
#include "tests/sdk/interrupt_check.h"
#include "tests/support/endpoint_sim.h"
#include "tests/support/fake_usb_backend.h"
#include "tests/support/process_census.h"
#include "tests/support/sim_links.h"
#include "transport/usb/usb_backend.h"

namespace veltor {
namespace {

using namespace std::chrono_literals;
using test::SimController;
using test::SimFault;
using test::SimUsbLink;
using test::ThreadBaseline;
using test::ThreadIds;
using testing::bulkDevice;
using testing::RefusingTransport;
using testing::requestFor;
using testing::SilentTransport;
using testing::TransportFactory;

detail::DeviceSeam seamMaking(TransportFactory& factory) {
  detail::DeviceSeam seam;
  seam.make_bulk_transport = factory.factory();
  return seam;
}

void expectFailedProbe(const DeviceDescriptor& d, DeviceAccessStatus access, const char* message) {
  EXPECT_EQ(d.access, access) << message;
  EXPECT_EQ(d.compatibility, DeviceCompatibility::ProbeFailed) << message;
  EXPECT_EQ(d.error_message, message);
  EXPECT_FALSE(d.device_info) << message;
}

TEST(ProbeExchange, AFailedOpenTellsTheAccessStatusFromTheTransportsError) {
  struct Case {
    std::error_code error;
    DeviceAccessStatus access;
    const char* message;
  };
  const Case cases[] = {
      {UsbError::PermissionDenied, DeviceAccessStatus::PermissionDenied, "permission denied"},
      {UsbError::InterfaceBusy, DeviceAccessStatus::Busy, "USB interface busy"},
      {UsbError::DeviceNotFound, DeviceAccessStatus::Disconnected, "USB device not found"},
      {UsbError::DeviceDisconnected, DeviceAccessStatus::Disconnected, "USB device disconnected"},
      {UsbError::IoError, DeviceAccessStatus::Unavailable, "USB I/O error"},
      {std::error_code(0, std::system_category()), DeviceAccessStatus::Unavailable,
       "USB interface open failed"},
  };
  const UsbBulkDeviceInfo device =
      bulkDevice({.serial = "S1", .product = "Arm", .ports = {1, 4}, .vendor_id = 0x1234});
  const ThreadBaseline threads;
  for (const Case& c : cases) {
    TransportFactory factory([&](const TransportFactory::Request&) {
      return std::make_unique<RefusingTransport>(c.error);
    });
    detail::ScopedDeviceSeam use(seamMaking(factory));
    const DeviceDescriptor d = probeDevice(device, 1500ms);
    expectFailedProbe(d, c.access, c.message);
    EXPECT_EQ(d.error_code, c.error) << c.message;
    EXPECT_EQ(d.display_name, "Arm");
    // The transport is made for exactly the listed device.
    EXPECT_EQ(factory.requests(), std::vector{requestFor(device)}) << c.message;
  }
  EXPECT_EQ(threads.started(), ThreadIds{});  // an open that fails starts no thread
}

TEST(ProbeExchange, ATimeoutNotPositiveMakesNoTransport) {
  TransportFactory factory([](const TransportFactory::Request&) {
    return std::make_unique<RefusingTransport>(UsbError::IoError);
  });
  detail::ScopedDeviceSeam use(seamMaking(factory));
  for (const auto timeout : {0ms, -5ms}) {
    const DeviceDescriptor d = probeDevice(bulkDevice({.serial = "S1"}), timeout);
    expectFailedProbe(d, DeviceAccessStatus::Unavailable, "probe timeout must be positive");
    EXPECT_EQ(d.error_code, std::error_code{});
  }
  EXPECT_TRUE(factory.requests().empty());
}

TEST(ProbeExchange, ADeviceThatTakesTheRequestAndNeverAnswersFails) {
  SilentTransport::Seen seen;
  TransportFactory factory(
      [&](const TransportFactory::Request&) { return std::make_unique<SilentTransport>(seen); });
  detail::ScopedDeviceSeam use(seamMaking(factory));
  const ThreadBaseline threads;
  // Unacknowledged, the request is sent again and then given up by the link; the device may
  // still have taken it and answer late, so the probe waits for an answer until its own time.
  const DeviceDescriptor d = probeDevice(bulkDevice({.serial = "S1", .product = "Arm"}), 300ms);
  expectFailedProbe(d, DeviceAccessStatus::Ready, "GetDeviceInfo probe timed out");
  EXPECT_EQ(d.error_code, std::error_code{});
  EXPECT_EQ(d.display_name, "Arm");
  EXPECT_GE(seen.frames.load(), 3u);  // the request and its two retransmissions
  EXPECT_TRUE(seen.quiesced.load());  // the endpoint's executor closed the transport
  EXPECT_EQ(threads.left_behind(), ThreadIds{});
}

// The simulated controller on the scripted USB stack's device, which the probe opens through the
// real USB bulk transport.
class SimulatedUsbController {
 public:
  SimulatedUsbController() : use_(fake_), sim_(test::threaded_sim()) {
    FakeUsbBackend::DeviceSetup setup;
    setup.serial_number = "SIM-000042";
    setup.product = "Veltor arm";
    setup.port_path = {1, 2};
    id_ = fake_.add_device(setup);
    link_ = std::make_unique<SimUsbLink>(sim_, fake_);
    started_ = sim_.start() == QN_OK;
  }
  ~SimulatedUsbController() { link_.reset(); }

  bool started() const { return started_; }
  SimController& sim() { return sim_; }
  FakeUsbBackend& usb() { return fake_; }
  FakeUsbBackend::DeviceId id() const { return id_; }

  // The device as discovery lists it.
  UsbBulkDeviceInfo listed(std::string usb_serial = "SIM-000042") const {
    return bulkDevice({.serial = std::move(usb_serial), .product = "Veltor arm", .ports = {1, 2}});
  }

  void answer(Version protocol, const char* serial, const char* custom_name) {
    device_info_value info = SimController::default_device_info();
    info.protocol_version.major = protocol.major;
    info.protocol_version.minor = protocol.minor;
    info.protocol_version.patch = protocol.patch;
    s_setText(info.serial_number, serial);
    s_setText(info.custom_name, custom_name);
    sim_.set_device_info(info);
  }

 private:
  static void s_setText(okp_arm_str_value& field, const char* text) {
    field = okp_arm_str_value{};
    field.len = std::strlen(text);
    std::memcpy(field.text, text, field.len);
  }

  FakeUsbBackend fake_;
  usb_backend::ScopedBackend use_;
  FakeUsbBackend::DeviceId id_ = 0;
  SimController sim_;
  std::unique_ptr<SimUsbLink> link_;
  bool started_ = false;
};

TEST(ProbeExchange, AControllersAnswerIsJudged) {
  struct Case {
    Version protocol;
    const char* usb_serial;
    const char* firmware_serial;
    const char* custom_name;
    DeviceCompatibility compatibility;
    const char* message;
    const char* display_name;
  };
  const Case cases[] = {
      {{0, 0, 5}, "SIM-000042", "SIM-000042", "left", DeviceCompatibility::Compatible, "",
       "left (Veltor arm)"},
      {{0, 1, 0}, "SIM-000042", "SIM-000042", "", DeviceCompatibility::ProtocolMismatch,
       "unsupported OKP protocol version", "Veltor arm"},
      {{0, 0, 5}, "SIM-000042", "OTHER", "Veltor arm", DeviceCompatibility::IdentityMismatch,
       "USB serial and firmware serial do not match", "Veltor arm"},
      // an empty serial number on either side is unknown, not a mismatch
      {{0, 0, 1}, "SIM-000042", "", "", DeviceCompatibility::Compatible, "", "Veltor arm"},
      {{1, 0, 0}, "", "OTHER", "", DeviceCompatibility::ProtocolMismatch,
       "unsupported OKP protocol version", "Veltor arm"},
  };
  SimulatedUsbController controller;
  ASSERT_TRUE(controller.started());
  const ThreadBaseline threads;
  for (const Case& c : cases) {
    controller.answer(c.protocol, c.firmware_serial, c.custom_name);
    const DeviceDescriptor d = probeDevice(controller.listed(c.usb_serial), 30s);
    EXPECT_EQ(d.access, DeviceAccessStatus::Ready) << c.message;
    EXPECT_EQ(d.compatibility, c.compatibility) << c.message;
    EXPECT_EQ(d.error_message, c.message);
    EXPECT_EQ(d.error_code, std::error_code{}) << c.message;
    EXPECT_EQ(d.display_name, c.display_name);
    ASSERT_TRUE(d.device_info) << c.message;
    EXPECT_EQ(d.device_info->protocol_version.minor, c.protocol.minor);
    EXPECT_EQ(d.device_info->protocol_version.major, c.protocol.major);
    EXPECT_EQ(d.device_info->protocol_version.patch, c.protocol.patch);
    EXPECT_EQ(d.device_info->serial_number, c.firmware_serial);
    EXPECT_EQ(d.device_info->board_name, "veltor-sim");
    EXPECT_EQ(d.device_info->command_capabilities, 0x3Fu);
    // Closed again, and neither the executor nor the USB event thread is left.
    EXPECT_EQ(controller.usb().handles_open(), 0) << c.message;
    EXPECT_EQ(threads.left_behind(), ThreadIds{}) << c.message;
  }
  // One open per probe, of the listed device; only GetDeviceInfo was asked, never the lease.
  EXPECT_EQ(controller.usb().opens(controller.id()), static_cast<int>(std::size(cases)));
  EXPECT_EQ(controller.sim().requests(OKP_ARM_RPC_get_device_info), std::size(cases));
  EXPECT_EQ(controller.sim().requests(OKP_ARM_RPC_acquire_control_lease), 0u);
  EXPECT_EQ(controller.sim().lease_token(), 0u);
}

TEST(ProbeExchange, AnUnansweredOrRefusedCallFailsTheProbe) {
  SimulatedUsbController controller;
  ASSERT_TRUE(controller.started());
  const ThreadBaseline threads;

  controller.sim().script(OKP_ARM_RPC_get_device_info, SimFault::never());
  expectFailedProbe(probeDevice(controller.listed(), 50ms), DeviceAccessStatus::Ready,
                    "GetDeviceInfo probe timed out");
  EXPECT_EQ(threads.left_behind(), ThreadIds{});

  controller.sim().script(OKP_ARM_RPC_get_device_info, SimFault::reject(9));
  expectFailedProbe(probeDevice(controller.listed(), 30s), DeviceAccessStatus::Ready,
                    "GetDeviceInfo probe failed");
  EXPECT_EQ(threads.left_behind(), ThreadIds{});
  EXPECT_EQ(controller.usb().handles_open(), 0);
}

TEST(ProbeExchange, AnInterruptedWaitForTheAnswerClosesTheProbe) {
  SimulatedUsbController controller;
  ASSERT_TRUE(controller.started());
  const ThreadBaseline threads;
  controller.sim().script(OKP_ARM_RPC_get_device_info, SimFault::never());
  testing::StopCheck stop(
      [&](int) { return controller.sim().requests(OKP_ARM_RPC_get_device_info) >= 1; });
  {
    const detail::InterruptScope watch(&testing::StopCheck::ask, &stop);
    EXPECT_THROW(probeDevice(controller.listed(), 30s), detail::Interrupted);
  }
  EXPECT_EQ(controller.usb().handles_open(), 0);
  EXPECT_EQ(threads.left_behind(), ThreadIds{});
  // The next probe of the same device finds it.
  EXPECT_EQ(probeDevice(controller.listed(), 30s).compatibility, DeviceCompatibility::Compatible);
}

TEST(ProbeExchange, ATimeoutBeyondTheEndpointsLimitIsHeldToIt) {
  // 2^32 ms cut to 32 bits would be a time limit of 0, which the endpoint refuses.
  SimulatedUsbController controller;
  ASSERT_TRUE(controller.started());
  const DeviceDescriptor d = probeDevice(controller.listed(), std::chrono::milliseconds(1ll << 32));
  EXPECT_EQ(d.compatibility, DeviceCompatibility::Compatible) << d.error_message;
  EXPECT_TRUE(d.device_info);
}

// No controller is attached here and no seam is installed: the real USB library finds no such
// device, so the probe's open fails.
TEST(ProbeExchange, NoDeviceWithTheRealUsbLibrary) {
  const ThreadBaseline threads;
  const DeviceDescriptor d = probeDevice(bulkDevice({.serial = "no-such-serial"}), 200ms);
  EXPECT_EQ(d.compatibility, DeviceCompatibility::ProbeFailed);
  EXPECT_STREQ(d.error_code.category().name(), "tessary.usb");
  EXPECT_NE(d.error_code.value(), 0);
  EXPECT_EQ(d.error_message, d.error_code.message());
  EXPECT_NE(d.access, DeviceAccessStatus::Ready);
  EXPECT_FALSE(d.device_info);
  EXPECT_EQ(threads.left_behind(), ThreadIds{});
}

}  // namespace
}  // namespace veltor
