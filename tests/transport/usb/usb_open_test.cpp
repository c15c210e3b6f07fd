// Listing, matching, opening and teardown of USB bulk devices on the scripted USB stack.

#include <gtest/gtest.h>

#include "tests/support/fake_usb_backend.h"
#include "transport/usb/usb_backend.h"
#include "transport/usb/usb_bulk_device.h"

namespace {

using namespace std::chrono_literals;
using DeviceSetup = FakeUsbBackend::DeviceSetup;
namespace ub = usb_backend;

// These ids are those of a DeviceSetup left at its defaults, so a default fake device is found by
// this config.
UsbBulkConfig arm_config() {
  UsbBulkConfig config;
  config.vendor_id = 0x2fe3;
  config.product_id = 0x514e;
  return config;
}

// Each test gets its own scripted stack, installed as the current backend for the fixture's
// lifetime.
class UsbOpen : public ::testing::Test {
 protected:
  FakeUsbBackend fake;
  // Members are built in declaration order and destroyed in reverse, so the backend is installed
  // after fake exists and removed before fake is destroyed.
  ub::ScopedBackend use{fake};

  // Every handle, context and transfer made by an open or a listing must be back to zero.
  void expect_all_released() {
    EXPECT_EQ(fake.handles_open(), 0);
    EXPECT_EQ(fake.contexts_alive(), 0);
    EXPECT_EQ(fake.transfers_allocated(), 0);
  }
};

// Five devices go in and four come out. The one whose descriptor cannot be read is dropped, while
// a device that cannot be opened or whose strings cannot be read is still listed, only with empty
// strings.
TEST_F(UsbOpen, ListsEveryDeviceWithItsStrings) {
  DeviceSetup arm;
  arm.bus_number = 3;
  arm.device_address = 7;
  arm.port_path = {1, 4, 2};
  arm.manufacturer = "Veltor";
  arm.product = "Arm controller";
  arm.serial_number = "SN-0042";
  DeviceSetup other;  // another vendor, no strings, no port numbers
  other.vendor_id = 0x1234;
  other.product_id = 0x0001;
  other.port_path = {};
  DeviceSetup unreadable;  // descriptor cannot be read: skipped
  unreadable.descriptor_error = ub::kErrorIo;
  DeviceSetup locked = arm;  // cannot be opened: listed without strings
  locked.open_error = ub::kErrorAccess;
  locked.device_address = 8;
  DeviceSetup mute = arm;  // strings cannot be read
  mute.string_error = ub::kErrorPipe;
  mute.device_address = 9;
  for (const DeviceSetup& s : {arm, other, unreadable, locked, mute}) fake.add_device(s);

  const auto devices = UsbBulkDevice::list_devices();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 4u);
  const UsbDeviceInfo& a = (*devices)[0];
  EXPECT_EQ(a.vendor_id, 0x2fe3);
  EXPECT_EQ(a.product_id, 0x514e);
  EXPECT_EQ(a.bus_number, 3);
  EXPECT_EQ(a.device_address, 7);
  EXPECT_EQ(a.port_path, (std::vector<uint8_t>{1, 4, 2}));
  EXPECT_EQ(a.manufacturer, "Veltor");
  EXPECT_EQ(a.product, "Arm controller");
  EXPECT_EQ(a.serial_number, "SN-0042");
  const UsbDeviceInfo& b = (*devices)[1];
  EXPECT_EQ(b.vendor_id, 0x1234);
  EXPECT_TRUE(b.port_path.empty());
  EXPECT_TRUE(b.manufacturer.empty() && b.product.empty() && b.serial_number.empty());
  // Entries 2 and 3 are the locked and mute copies of arm: they keep its port path but carry no
  // strings.
  for (const UsbDeviceInfo* d : {&(*devices)[2], &(*devices)[3]}) {
    EXPECT_EQ(d->port_path, (std::vector<uint8_t>{1, 4, 2}));
    EXPECT_TRUE(d->manufacturer.empty() && d->product.empty() && d->serial_number.empty());
  }
  EXPECT_EQ((*devices)[2].device_address, 8);
  EXPECT_EQ((*devices)[3].device_address, 9);
  // Listing claims nothing and leaves nothing open.
  EXPECT_EQ(fake.claimed(0), 0);
  expect_all_released();
}

TEST_F(UsbOpen, OpensAndReportsEndpointSizes) {
  DeviceSetup setup;
  // wMaxPacketSize carries extra bits for high-bandwidth endpoints; only 11 bits are the size.
  setup.interfaces = {FakeUsbBackend::bulk_interface(0, 0x1840, 64)};
  const auto id = fake.add_device(setup);
  auto device = UsbBulkDevice::open(arm_config());
  ASSERT_TRUE(device.has_value()) << device.error().message();
  EXPECT_EQ(device->state(), UsbBulkState::Connected);
  // 0x1840 masked to its low 11 bits is 0x040, which is 64; the bits 0x1800 are dropped.
  EXPECT_EQ(device->endpoint_info().in_max_packet_size, 0x040);
  EXPECT_EQ(device->endpoint_info().out_max_packet_size, 64);
  EXPECT_EQ(fake.claimed(id), 1);
  EXPECT_EQ(fake.contexts_alive(), 1);
  EXPECT_EQ(fake.transfers_allocated(), 3);  // two reads (the default) and one write

  device->close();
  EXPECT_EQ(device->state(), UsbBulkState::Closed);
  EXPECT_EQ(fake.claimed(id), 0);
  expect_all_released();
  device->close();  // a second close does nothing
  EXPECT_EQ(device->state(), UsbBulkState::Closed);
  // Endpoint sizes stay readable after close; only the state and the USB resources are released.
  EXPECT_EQ(device->endpoint_info().out_max_packet_size, 64);
}

struct MatchCase {
  const char* what;
  std::vector<DeviceSetup> devices;
  void (*configure)(UsbBulkConfig&);
  int opened;         // index of the device expected to be claimed, or -1
  UsbError error;     // when none is
};

// Starts from a default device, which would open, and applies one change, so each case names only
// what differs.
DeviceSetup with(void (*change)(DeviceSetup&)) {
  DeviceSetup s;
  change(s);
  return s;
}

// Devices are tried in list order, and the first one that opens, has the bulk endpoints in
// alternate setting 0 of the asked interface and can be claimed is used. Port path and serial
// number must match in full, not as a prefix. A device without a serial never matches a requested
// one.
std::vector<MatchCase> match_cases() {
  auto none = [](UsbBulkConfig&) {};
  // When no device works, the error of the last device that matched the ids and serial and then
  // failed is reported. A later device rejected only for its ids or serial does not replace it. An
  // unsupported kernel-driver detach is ignored, while a refused one fails with PermissionDenied
  // unless detaching is turned off.
  return {
      {"first claimed elsewhere, second used",
       {with([](DeviceSetup& s) { s.claim_error = ub::kErrorBusy; }), DeviceSetup{}}, none, 1, {}},
      {"claimed elsewhere, no other", {with([](DeviceSetup& s) { s.claim_error = ub::kErrorBusy; })},
       none, -1, UsbError::InterfaceBusy},
      {"no rights", {with([](DeviceSetup& s) { s.open_error = ub::kErrorAccess; })}, none, -1,
       UsbError::PermissionDenied},
      {"other ids", {with([](DeviceSetup& s) { s.product_id = 0x9999; })}, none, -1,
       UsbError::DeviceNotFound},
      {"only interrupt endpoints",
       {with([](DeviceSetup& s) {
          // Attribute value 3 is the USB interrupt transfer type, so the interface offers no bulk
          // endpoint and the device is refused with InvalidArgument.
          for (auto& ep : s.interfaces[0].endpoints) ep.attributes = 3;
        })},
       none, -1, UsbError::InvalidArgument},
      {"interrupt-only device skipped for a good one",
       {with([](DeviceSetup& s) {
          // A refused device first in the list does not end the search; the good second device is
          // claimed.
          for (auto& ep : s.interfaces[0].endpoints) ep.attributes = 3;
        }),
        DeviceSetup{}},
       none, 1, {}},
      {"endpoints only in alternate setting 1",
       {with([](DeviceSetup& s) { s.interfaces[0].alternate_setting = 1; })}, none, -1,
       UsbError::InvalidArgument},
      {"interface missing", {DeviceSetup{}}, [](UsbBulkConfig& c) { c.interface_number = 1; }, -1,
       UsbError::InvalidArgument},
      {"second interface holds the endpoints",
       {with([](DeviceSetup& s) {
          // Interface 0 has no endpoints, and asking for interface 1 finds the bulk pair there, so
          // device 0 opens.
          s.interfaces = {FakeUsbBackend::Interface{0, 0, {}}, FakeUsbBackend::bulk_interface(1)};
        })},
       [](UsbBulkConfig& c) { c.interface_number = 1; }, 0, {}},
      {"OUT endpoint missing", {DeviceSetup{}}, [](UsbBulkConfig& c) { c.endpoint_out = 0x02; }, -1,
       UsbError::InvalidArgument},
      {"port path names another port", {with([](DeviceSetup& s) {
         // Same serial but a different last port number: both must match, so nothing is found.
         s.port_path = {1, 2};
         s.serial_number = "A";
       })},
       [](UsbBulkConfig& c) {
         c.port_path = {1, 3};
         c.serial_number = "A";
       },
       -1, UsbError::DeviceNotFound},
      {"port path prefix only", {with([](DeviceSetup& s) { s.port_path = {1, 2}; })},
       [](UsbBulkConfig& c) { c.port_path = {1}; }, -1, UsbError::DeviceNotFound},
      {"port path picks the second",
       {with([](DeviceSetup& s) { s.port_path = {1, 1}; }), with([](DeviceSetup& s) { s.port_path = {1, 2}; })},
       [](UsbBulkConfig& c) { c.port_path = {1, 2}; }, 1, {}},
      {"serial asked, device has none", {DeviceSetup{}},
       [](UsbBulkConfig& c) { c.serial_number = "SN-1"; }, -1, UsbError::DeviceNotFound},
      {"serial picks the second",
       {with([](DeviceSetup& s) { s.serial_number = "SN-1"; }),
        with([](DeviceSetup& s) { s.serial_number = "SN-2"; })},
       [](UsbBulkConfig& c) { c.serial_number = "SN-2"; }, 1, {}},
      {"serial prefix is no match", {with([](DeviceSetup& s) { s.serial_number = "SN-12"; })},
       [](UsbBulkConfig& c) { c.serial_number = "SN-1"; }, -1, UsbError::DeviceNotFound},
      {"configuration unreadable", {with([](DeviceSetup& s) { s.config_error = ub::kErrorIo; })}, none,
       -1, UsbError::IoError},
      {"kernel driver detaching unsupported",
       {with([](DeviceSetup& s) { s.detach_error = ub::kErrorNotSupported; })}, none, 0, {}},
      {"kernel driver detaching refused",
       {with([](DeviceSetup& s) { s.detach_error = ub::kErrorAccess; })}, none, -1,
       UsbError::PermissionDenied},
      {"detaching not asked for",
       {with([](DeviceSetup& s) { s.detach_error = ub::kErrorAccess; })},
       [](UsbBulkConfig& c) { c.detach_kernel_driver = false; }, 0, {}},
      {"the last failure is reported",
       {with([](DeviceSetup& s) { s.open_error = ub::kErrorAccess; }),
        with([](DeviceSetup& s) { s.claim_error = ub::kErrorBusy; }),
        with([](DeviceSetup& s) { s.vendor_id = 0x1111; })},
       none, -1, UsbError::InterfaceBusy},
      {"a serial mismatch keeps the earlier failure",
       {with([](DeviceSetup& s) {
          // This device matches the serial and fails to claim. The second device does not match
          // the serial, so the InterfaceBusy stays the result.
          s.serial_number = "SN-1";
          s.claim_error = ub::kErrorBusy;
        }),
        with([](DeviceSetup& s) { s.serial_number = "SN-2"; })},
       [](UsbBulkConfig& c) { c.serial_number = "SN-1"; }, -1, UsbError::InterfaceBusy},
  };
}

TEST_F(UsbOpen, MatchesTheFirstUsableDevice) {
  for (const MatchCase& c : match_cases()) {
    SCOPED_TRACE(c.what);
    // A fresh stack per case keeps claims and counters from earlier cases out of the checks.
    FakeUsbBackend stack;
    ub::ScopedBackend use_stack(stack);
    for (const DeviceSetup& s : c.devices) stack.add_device(s);
    UsbBulkConfig config = arm_config();
    c.configure(config);
    auto device = UsbBulkDevice::open(config);
    if (c.opened >= 0) {
      ASSERT_TRUE(device.has_value()) << device.error().message();
      for (size_t i = 0; i < c.devices.size(); ++i) {
        // Only the expected index holds a claim; any device tried before it was released again.
        EXPECT_EQ(stack.claimed(i), static_cast<int>(i) == c.opened ? 1 : 0) << i;
      }
      EXPECT_EQ(stack.handles_open(), 1);  // the devices tried before were closed again
    } else {
      ASSERT_FALSE(device.has_value());
      EXPECT_EQ(device.error(), c.error) << device.error().message();
      // A failed open leaves no handle, context or transfer behind, whichever step failed.
      EXPECT_EQ(stack.handles_open(), 0);
      EXPECT_EQ(stack.contexts_alive(), 0);
      EXPECT_EQ(stack.transfers_allocated(), 0);
    }
  }
}

TEST_F(UsbOpen, OpensAListedDevice) {
  // Both devices share the default ids, so only the serial and port path copied from the record
  // can select the second one.
  fake.add_device(with([](DeviceSetup& s) {
    s.serial_number = "SN-1";
    s.port_path = {2, 1};
  }));
  const auto second = fake.add_device(with([](DeviceSetup& s) {
    s.serial_number = "SN-2";
    s.port_path = {2, 2};
  }));
  const auto devices = UsbBulkDevice::list_devices();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 2u);
  UsbBulkConfig config;  // ids, serial number and port path come from the record
  config.read_transfers = 1;
  auto device = UsbBulkDevice::open((*devices)[1], config);
  ASSERT_TRUE(device.has_value()) << device.error().message();
  EXPECT_EQ(fake.claimed(second), 1);
  // One read transfer plus the write transfer.
  EXPECT_EQ(fake.transfers_allocated(), 2);
}

TEST_F(UsbOpen, ThirtyTwoReadTransfers) {
  fake.add_device({});
  UsbBulkConfig config = arm_config();
  config.read_transfers = 32;
  config.reconnect_interval = 0ms;
  auto device = UsbBulkDevice::open(config);
  ASSERT_TRUE(device.has_value());
  // The 32 reads plus the one write; 32 is the largest accepted read count.
  EXPECT_EQ(fake.transfers_allocated(), 33);
}

TEST_F(UsbOpen, MovingHandsOverTheDevice) {
  const auto id = fake.add_device({});
  auto opened = UsbBulkDevice::open(arm_config());
  ASSERT_TRUE(opened.has_value());
  UsbBulkDevice device = std::move(*opened);
  // The moved-from handle reads as empty: it reports Closed, zero statistics and zero endpoint
  // sizes.
  EXPECT_EQ(opened->state(), UsbBulkState::Closed);  // NOLINT: moved-from handle is empty
  EXPECT_EQ(opened->stats().reads_submitted, 0u);
  EXPECT_EQ(opened->endpoint_info().out_max_packet_size, 0u);
  EXPECT_EQ(device.state(), UsbBulkState::Connected);
  // The default fake endpoint reports 512, so the endpoint info travelled with the device to the
  // target.
  EXPECT_EQ(device.endpoint_info().out_max_packet_size, 512u);

  UsbBulkDevice& empty = *opened;  // every operation of an empty handle refuses or does nothing
  EXPECT_EQ(empty.start_reads([] { return UsbBorrowedBuffer{}; },
                              [](const std::error_code&, UsbBorrowedBuffer, size_t) {})
                .error(),
            UsbError::DeviceDisconnected);
  EXPECT_EQ(empty.stop_reads().error(), UsbError::DeviceDisconnected);
  const uint8_t byte = 0;
  EXPECT_EQ(empty.async_write_borrowed({&byte, 1}, [](const std::error_code&, size_t) {}).error(),
            UsbError::DeviceDisconnected);
  // These calls have no result to check. The target's state, checked below, shows that they did
  // not reach the moved device.
  empty.resume_reads();
  empty.on_disconnect([](const std::error_code&) {});
  empty.on_reconnect([] {});
  empty.close();
  EXPECT_EQ(empty.state(), UsbBulkState::Closed);
  EXPECT_EQ(device.state(), UsbBulkState::Connected);

  // Move assignment releases the device the target held.
  const auto other = fake.add_device(with([](DeviceSetup& s) { s.serial_number = "B"; }));
  UsbBulkConfig config = arm_config();
  config.serial_number = "B";
  auto second = UsbBulkDevice::open(config);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(fake.claimed(id), 1);
  // The assignment releases the device the target held, id, before taking over other.
  device = std::move(*second);
  EXPECT_EQ(fake.claimed(id), 0);
  EXPECT_EQ(fake.claimed(other), 1);
  // Only the context moved in with second stays alive; the target's old one was destroyed.
  EXPECT_EQ(fake.contexts_alive(), 1);
  EXPECT_EQ(device.state(), UsbBulkState::Connected);
}

TEST_F(UsbOpen, DestroyingAClosedHandleOnlyFreesMemory) {
  const auto id = fake.add_device({});
  {
    auto device = UsbBulkDevice::open(arm_config());
    ASSERT_TRUE(device.has_value());
    // close already released the claim, handle, context and transfers. The destructor at the end
    // of the scope must release nothing again.
    device->close();
    EXPECT_EQ(fake.claimed(id), 0);
    expect_all_released();
  }
  // The counts stay at zero after destruction, so nothing was released twice or left behind.
  expect_all_released();
}

TEST_F(UsbOpen, StackFailuresAreReported) {
  const auto id = fake.add_device({});
  // A plain listing first shows that the device setup itself succeeds, so the errors below come
  // only from the armed failures.
  auto empty = UsbBulkDevice::list_devices();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 1u);

  // Each armed failure hits only the next call. After the init failure, the following listing gets
  // past init and fails in the device list itself.
  fake.fail_next_init(ub::kErrorNoMem);
  EXPECT_EQ(UsbBulkDevice::list_devices().error(), UsbError::IoError);
  fake.fail_next_list(ub::kErrorAccess);
  EXPECT_EQ(UsbBulkDevice::list_devices().error(), UsbError::PermissionDenied);
  // Even when listing fails after init succeeded, the context made for that listing is destroyed
  // again.
  EXPECT_EQ(fake.contexts_alive(), 0);  // the context made for the listing is gone again

  fake.fail_next_init(ub::kErrorOther);
  // Open goes through the same libusb error translation, so OTHER becomes IoError.
  EXPECT_EQ(UsbBulkDevice::open(arm_config()).error(), UsbError::IoError);
  fake.fail_next_list(ub::kErrorNoMem);
  // A failed device list during open also becomes IoError. Nothing is claimed, and the context
  // made for the attempt is freed.
  EXPECT_EQ(UsbBulkDevice::open(arm_config()).error(), UsbError::IoError);
  EXPECT_EQ(fake.claimed(id), 0);
  expect_all_released();
}

}  // namespace
