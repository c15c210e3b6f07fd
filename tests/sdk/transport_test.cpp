// The three transports on their own: configuration, attach rules and errors, quiesce, state and
// statistics, over a plain link context. USB runs against the scripted USB stack (and once
// against what libusb really reports here), serial against a pseudo-terminal, UDP on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "sdk/transport.h"
#include "tests/support/fake_usb_backend.h"
#include "tests/support/link_wire.h"
#include "tests/transport/serial/serial_test_support.h"
#include "transport/serial/serial.h"
#include "transport/usb/usb_backend.h"

namespace veltor {
namespace {

using namespace std::chrono_literals;
namespace ub = usb_backend;

constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;

// A link context with the arm link's configuration.
struct Link {
    Link() : config(test::arm_config(0x0A0A)), storage(config, 4096) {
        const qn_storage_t st = storage.storage();
        EXPECT_EQ(qn_init(&ctx, &config, &st), QN_OK);
    }
    qn_config_t config;
    test::LinkStorage storage;
    qn_ctx ctx{};
};

struct Wakes {
    std::atomic<int> count{0};
    static void wake(void* self) noexcept { static_cast<Wakes*>(self)->count.fetch_add(1); }
};

class PlainTransport : public Transport {
public:
    bool send(const uint8_t*, size_t) override { return false; }
    void setReceiveCallback(TransportReceiveFn, void*) override {}
};

TEST(TransportTest, InterfaceDefaults) {
    PlainTransport t;
    Link link;
    EXPECT_FALSE(t.usesDirectQuillnet());
    EXPECT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, nullptr), -3);
    EXPECT_EQ(t.serviceQuillnet(), -3);
    EXPECT_EQ(t.quillnetDeadlineHint(0), kNoDeadline);
    EXPECT_EQ(t.lastError(), std::error_code(0, std::system_category()));
    EXPECT_EQ(t.connectionState(), 0);
    t.quiesceQuillnet();
}

// ---------------------------------------------------------------- USB bulk

TEST(BulkTransportTest, Configuration) {
    TessaryBulkTransport t(0x1234, 0x5678, "SER-1", {1, 4});
    const auto& c = t.config();
    EXPECT_EQ(c.vendor_id, 0x1234);
    EXPECT_EQ(c.product_id, 0x5678);
    EXPECT_EQ(c.serial_number, "SER-1");
    EXPECT_EQ(c.port_path, (std::vector<uint8_t>{1, 4}));
    EXPECT_EQ(c.interface_number, 0);
    EXPECT_EQ(c.endpoint_in, 0x81);
    EXPECT_EQ(c.endpoint_out, 0x01);
    EXPECT_EQ(c.read_transfers, 1u);
    EXPECT_TRUE(c.detach_kernel_driver);
    EXPECT_TRUE(c.auto_reconnect);
    EXPECT_EQ(c.reconnect_interval, 500ms);
    EXPECT_EQ(c.rx_buffer_size, 512u);
    EXPECT_EQ(c.rx_units, 4);
    EXPECT_EQ(static_cast<uint32_t>(c.wake_policy), 0u);
    EXPECT_EQ(c.wake_user, &t);
    EXPECT_TRUE(t.usesDirectQuillnet());
    EXPECT_FALSE(t.send(nullptr, 0));
}

TEST(BulkTransportTest, DetachedAnswers) {
    TessaryBulkTransport t(0x2fe3, 0x514e, "", {});
    EXPECT_EQ(t.connectionState(), 4);
    EXPECT_EQ(t.quillnetDeadlineHint(0), kNoDeadline);
    EXPECT_EQ(t.serviceQuillnet(), -33);
    const UsbBulkTransportStats s = t.stats();
    EXPECT_EQ(s.rx_units + s.tx_submitted + s.errors + s.device_counter, 0u);
}

TEST(BulkTransportTest, AttachRulesAndErrors) {
    FakeUsbBackend fake;
    ub::ScopedBackend use(fake);
    Link link;
    Wakes wakes;
    TessaryBulkTransport t(0x2fe3, 0x514e, "", {});
    // No wake function: nothing is opened.
    EXPECT_EQ(t.attachQuillnet(link.ctx, nullptr, nullptr), -33);
    EXPECT_EQ(fake.init_calls(), 0);
    // No such device: the reason is kept.
    EXPECT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), -38);
    EXPECT_EQ(t.lastError(), make_error_code(UsbError::DeviceNotFound));
    EXPECT_STREQ(t.lastError().category().name(), "tessary.usb");
    EXPECT_EQ(t.connectionState(), 4);
    // Opening fails for a reason of the device's own.
    const struct {
        int open_error, claim_error;
        UsbError expected;
    } table[] = {
        {ub::kErrorAccess, 0, UsbError::PermissionDenied},
        {0, ub::kErrorBusy, UsbError::InterfaceBusy},
        {ub::kErrorIo, 0, UsbError::IoError},
    };
    for (const auto& row : table) {
        FakeUsbBackend::DeviceSetup setup;
        setup.open_error = row.open_error;
        setup.claim_error = row.claim_error;
        const auto id = fake.add_device(setup);
        EXPECT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), -38);
        EXPECT_EQ(t.lastError(), make_error_code(row.expected)) << t.lastError().message();
        fake.unplug(id);
    }
    // A device that opens: attached, and the earlier error is gone.
    const auto id = fake.add_device({});
    ASSERT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), 0);
    EXPECT_EQ(t.lastError(), std::error_code(0, std::system_category()));
    EXPECT_EQ(t.connectionState(), 1);
    EXPECT_EQ(t.quillnetDeadlineHint(0), kNoDeadline);
    // A second attach is refused and the first adapter keeps working.
    EXPECT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), -33);
    EXPECT_EQ(fake.opens(id), 1);
    fake.set_auto_complete_writes(true);
    const uint8_t payload[] = {1, 2, 3};
    ASSERT_EQ(qn_send_unreliable(&link.ctx, 0x10, payload, sizeof payload), QN_OK);
    ASSERT_TRUE(fake.wait_until([&] { return fake.submissions(0x01) >= 1; }));
    // The event thread wakes its owner, whose service hands the finished write to the link.
    ASSERT_TRUE(fake.wait_until([&] { return wakes.count.load() >= 1; }));
    ASSERT_TRUE(fake.wait_until([&] {
        t.serviceQuillnet();
        return t.stats().tx_completed >= 1;
    }));
    const UsbBulkTransportStats s = t.stats();
    EXPECT_EQ(s.tx_submitted, 1u);
    EXPECT_GT(s.tx_bytes, 0u);
    // Quiesced: closed, and the state reads closed.
    t.quiesceQuillnet();
    EXPECT_EQ(t.connectionState(), 4);
    EXPECT_EQ(t.serviceQuillnet(), -33);
    EXPECT_EQ(fake.handles_open(), 0);
}

TEST(BulkTransportTest, WhatLibusbReportsHere) {
    // No scripted stack: the real USB library, on a machine without this controller.
    Link link;
    Wakes wakes;
    TessaryBulkTransport t(0x2fe3, 0x514e, "no-such-serial", {});
    EXPECT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), -38);
    const std::error_code e = t.lastError();
    RecordProperty("usb_error", e.message());
    EXPECT_NE(e.value(), 0);
    EXPECT_STREQ(e.category().name(), "tessary.usb");
    EXPECT_FALSE(e.message().empty());
    EXPECT_EQ(t.connectionState(), 4);
}

// ---------------------------------------------------------------- serial

TEST(SerialTransportTest, ConfigurationAndAttach) {
    serial_test::Pty pty;
    TessaryUSBTransport t(pty.slave_path(), 115200);
    const auto& c = t.config();
    EXPECT_EQ(c.port, pty.slave_path());
    EXPECT_EQ(c.baud_rate, 115200u);
    EXPECT_EQ(c.parity, Parity::None);
    EXPECT_EQ(c.stop_bits, StopBits::One);
    EXPECT_EQ(c.data_bits, DataBits::Eight);
    EXPECT_TRUE(c.auto_reconnect);
    EXPECT_EQ(c.reconnect_interval, 2000ms);
    EXPECT_EQ(c.wake_user, &t);
    EXPECT_EQ(t.connectionState(), 0);
    EXPECT_EQ(t.serviceQuillnet(), -33);
    Link link;
    Wakes wakes;
    EXPECT_EQ(t.attachQuillnet(link.ctx, nullptr, nullptr), -33);
    ASSERT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), 0);
    EXPECT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), -33);
    // A frame from the link reaches the line.
    const uint8_t payload[] = {9, 8, 7};
    ASSERT_EQ(qn_send_unreliable(&link.ctx, 0x10, payload, sizeof payload), QN_OK);
    const std::string line = pty.read_exact(1);
    EXPECT_EQ(line.size(), 1u);
    EXPECT_EQ(t.serviceQuillnet(), 0);
    t.quiesceQuillnet();
    EXPECT_EQ(t.serviceQuillnet(), -33);
    EXPECT_EQ(t.quillnetDeadlineHint(0), kNoDeadline);
}

TEST(SerialTransportTest, MissingPortKeepsTheSystemsReason) {
    Link link;
    Wakes wakes;
    TessaryUSBTransport t("/dev/veltor-no-such-port", 115200);
    EXPECT_EQ(t.lastError().value(), 0);
    EXPECT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), -38);
    EXPECT_EQ(t.lastError().value(), ENOENT);
    EXPECT_EQ(t.lastError().message(), std::make_error_code(std::errc::no_such_file_or_directory).message());
    // Nothing is left half attached: a later attach is tried again (and fails again).
    EXPECT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), -38);
}

TEST(SerialTransportTest, ListsWhatTheSerialLibraryLists) {
    const std::vector<SerialInfo> ports = Serial::list_ports();
    const std::vector<UsbDeviceInfo> listed = TessaryUSBTransport::listDevices();
    ASSERT_EQ(listed.size(), ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(listed[i].port_name, ports[i].port_name);
        EXPECT_EQ(listed[i].description, ports[i].description);
        EXPECT_EQ(listed[i].vendor_id, ports[i].vendor_id);
        EXPECT_EQ(listed[i].product_id, ports[i].product_id);
        EXPECT_EQ(listed[i].serial_number, ports[i].serial_number);
        EXPECT_EQ(listed[i].manufacturer, ports[i].manufacturer);
    }
}

// ---------------------------------------------------------------- UDP

TEST(UdpTransportTest, Configuration) {
    UdpTransport t("0.0.0.0", 5080, 123ms);
    const auto& c = t.config();
    EXPECT_EQ(c.bind_address, "0.0.0.0");
    EXPECT_EQ(c.bind_port, 5080);
    EXPECT_EQ(c.max_datagram, 2048u);
    EXPECT_EQ(c.poll_interval_ms, 1);
    EXPECT_TRUE(c.learn_peer);
    EXPECT_EQ(c.rx_units, 4);
    EXPECT_EQ(c.max_datagrams_per_service, 8u);
    EXPECT_EQ(t.connectionState(), 0);
    EXPECT_EQ(t.localPort(), 0);
}

TEST(UdpTransportTest, AttachRules) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        Link link;
        Wakes wakes;
        UdpTransport t(host, 0, 0ms);
        EXPECT_EQ(t.quillnetDeadlineHint(0), kNoDeadline) << host;
        EXPECT_EQ(t.serviceQuillnet(), -33) << host;
        EXPECT_EQ(t.attachQuillnet(link.ctx, nullptr, nullptr), -33) << host;
        ASSERT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), 0) << host;
        EXPECT_NE(t.localPort(), 0) << host;
        EXPECT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), -33) << host;
        // Polled every millisecond while open, until an owner takes the socket to wait on.
        EXPECT_LE(t.quillnetDeadlineHint(0), 1u) << host;
        EXPECT_EQ(t.serviceQuillnet(), QN_ERR_NOTHING) << host;
        t.quiesceQuillnet();
        EXPECT_EQ(t.localPort(), 0) << host;
        EXPECT_EQ(t.serviceQuillnet(), -33) << host;
        EXPECT_EQ(wakes.count.load(), 0) << host;  // nothing arrived, nothing woke
    }
    Link link;
    Wakes wakes;
    UdpTransport bad("not-an-address", 0, 0ms);
    EXPECT_EQ(bad.attachQuillnet(link.ctx, &Wakes::wake, &wakes), -38);
    EXPECT_NE(bad.lastError().value(), 0);  // the address parser's reason
    EXPECT_FALSE(bad.lastError().message().empty());
    EXPECT_EQ(bad.quillnetWaitDescriptor(), -1);
}

// A fixed peer the socket cannot send to (another family) fails the attach and leaves nothing
// open; one it can is where frames go before anything has arrived.
TEST(UdpTransportTest, AFixedPeerIsCheckedAtAttach) {
    Link link;
    Wakes wakes;
    UdpTransport wrong("127.0.0.1", 0, 0ms);
    wrong.setPeer("::1", 7000);
    EXPECT_FALSE(wrong.config().learn_peer);
    EXPECT_EQ(wrong.attachQuillnet(link.ctx, &Wakes::wake, &wakes), -38);
    EXPECT_TRUE(wrong.lastError() == std::errc::invalid_argument);
    EXPECT_EQ(wrong.localPort(), 0);

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof self;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&self), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
    Link link2;
    UdpTransport right("127.0.0.1", 0, 0ms);
    right.setPeer("127.0.0.1", ntohs(self.sin_port));
    ASSERT_EQ(right.attachQuillnet(link2.ctx, &Wakes::wake, &wakes), 0);
    const uint8_t frame[] = {0x02, 0xA4, 0x00};
    EXPECT_EQ(qn_send_unreliable(&link2.ctx, 0x1234, frame, 1), 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    ::close(fd);
}

// The executor waits on the socket itself: once it has the descriptor the transport asks for no
// poll, and the socket is read only after a wait found it readable - one datagram per report,
// so a quiet socket is never read for nothing. Quiesced, there is no descriptor to wait on.
TEST(UdpTransportTest, TheOwnerWaitsOnTheSocket) {
    Link link;
    Wakes wakes;
    UdpTransport t("127.0.0.1", 0, 0ms);
    ASSERT_EQ(t.attachQuillnet(link.ctx, &Wakes::wake, &wakes), 0);
    const int socket_fd = t.quillnetWaitDescriptor();
    ASSERT_GE(socket_fd, 0);
    EXPECT_EQ(t.quillnetDeadlineHint(0), kNoDeadline);
    EXPECT_EQ(t.serviceQuillnet(), QN_ERR_NOTHING);  // what came before the first wait is read
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(t.localPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8_t frame[] = {0x02, 0xA4, 0x00};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to),
                  static_cast<ssize_t>(sizeof frame));
    }
    pollfd p{socket_fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(t.serviceQuillnet(), QN_ERR_NOTHING);  // not reported yet: not read
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << i;  // still readable while a datagram waits
        t.quillnetDescriptorReady();
        EXPECT_EQ(t.serviceQuillnet(), QN_OK) << i;
        EXPECT_EQ(t.serviceQuillnet(), QN_ERR_NOTHING) << i;
    }
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_EQ(t.quillnetDeadlineHint(0), kNoDeadline);
    EXPECT_EQ(wakes.count.load(), 0);  // the owner's own wait saw it; nobody else woke it
    t.quiesceQuillnet();
    EXPECT_EQ(t.quillnetWaitDescriptor(), -1);
    ::close(fd);
}

}  // namespace
}  // namespace veltor
