// The connection handshake over UDP loopback and a pseudo-terminal pair against the simulated
// controller: its order, each failure and its text, and what a connection leaves behind when it
// ends or fails.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/arm_sim.h"
#include "tests/support/endpoint_sim.h"
#include "tests/support/process_census.h"
#include "tests/support/fake_usb_backend.h"
#include "tests/transport/adapters/udp_test_peer.h"
#include "transport/usb/usb_backend.h"

namespace veltor::test {
namespace {

using namespace std::chrono_literals;

// The ids of the remote calls the controller received, in order (requests travel reliably); a
// request sent again because its answer was slow to come counts once.
std::vector<uint16_t> requests_received(const SimController& sim) {
    std::vector<uint16_t> ids;
    for (const SimMessage& m : first_sendings(sim.messages())) {
        if (m.reliable) ids.push_back(m.message_id);
    }
    return ids;
}

constexpr uint16_t kGetDeviceInfo = 0x6215;
constexpr uint16_t kAcquire = 0x6209;
constexpr uint16_t kRelease = 0x620b;
constexpr uint16_t kGetDeviceSettings = 0x6228;

// The handshake must end with exactly this exception and text.
template <class Refusal>
void expect_refused(ArmSim& f, const char* text) {
    try {
        f.connect();
        ADD_FAILURE() << "connected";
    } catch (const Refusal& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

class ArmConnectTest : public ::testing::TestWithParam<SimMedium> {
protected:
    ArmSim::Options options() const {
        ArmSim::Options o;
        o.medium = GetParam();
        return o;
    }
};

TEST_P(ArmConnectTest, HandshakeFetchesIdentityLeasesAndFetchesSettings) {
    ArmSim f(options());
    device_settings_value settings = SimController::default_device_settings();
    settings.firmware_period_us = 1000;
    f.sim.set_device_settings(settings);
    std::unique_ptr<Arm> arm = f.connect();

    EXPECT_EQ(requests_received(f.sim),
              (std::vector<uint16_t>{kGetDeviceInfo, kAcquire, kGetDeviceSettings}));
    const DeviceInfo& info = arm->deviceInfo();
    EXPECT_EQ(info.serial_number, "SIM-000042");
    EXPECT_EQ(info.board_name, "veltor-sim");
    EXPECT_EQ(info.custom_name, "sim-arm");
    EXPECT_EQ(info.fw_type, FirmwareType::MobileArm);
    EXPECT_EQ(info.fw_version.major, 1u);
    EXPECT_EQ(info.protocol_version.patch, 3u);
    EXPECT_EQ(info.command_capabilities, 0x3Fu);
    EXPECT_EQ(arm->firmwarePeriodUs(), 1000u);
    EXPECT_EQ(arm->deviceSettings().firmware_period_us, 1000u);
    EXPECT_EQ(arm->deviceSettings().joint_limits[3].max, 3.0f);
    EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
    const auto leases = f.sim.lease_requests();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].duration_ms, 2000u);
    EXPECT_EQ(leases[0].renew_token, 0u);
    EXPECT_NE(f.sim.lease_token(), 0u);
}

TEST_P(ArmConnectTest, ProtocolVersionsOtherThanZeroZeroAreRefused) {
    const struct {
        uint32_t major, minor, patch;
        const char* refusal;  // null: accepted
    } table[] = {
        {0, 0, 9, nullptr},
        {0, 1, 0, "unsupported OKP protocol version 0.1.0"},
        {1, 0, 0, "unsupported OKP protocol version 1.0.0"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor) + "." +
                     std::to_string(row.patch));
        ArmSim f(options());
        device_info_value info = SimController::default_device_info();
        info.protocol_version.major = row.major;
        info.protocol_version.minor = row.minor;
        info.protocol_version.patch = row.patch;
        f.sim.set_device_info(info);
        if (row.refusal == nullptr) {
            EXPECT_NO_THROW(f.connect());
            continue;
        }
        expect_refused<IncompatibleVersionException>(f, row.refusal);
        EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_acquire_control_lease), 0u);
    }
}

TEST_P(ArmConnectTest, UsbSerialMustMatchTheFirmwares) {
    for (const char* serial : {"SIM-000042", "", "SIM-000043", "SIM-00004"}) {
        SCOPED_TRACE(serial);
        ArmSim::Options o = options();
        o.usb_serial = serial;
        ArmSim f(o);
        const bool same = std::string(serial).empty() || std::string(serial) == "SIM-000042";
        if (same) {
            EXPECT_NO_THROW(f.connect());
            continue;
        }
        expect_refused<IncompatibleVersionException>(f, "USB serial and firmware serial do not match");
    }
}

TEST_P(ArmConnectTest, ARefusedLeaseIsACommandFailure) {
    ArmSim f(options());
    f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::reject(3));
    expect_refused<CommandException>(f, "AcquireControlLease failed (endpoint=12, domain=3, link=0)");
    EXPECT_EQ(requests_received(f.sim), (std::vector<uint16_t>{kGetDeviceInfo, kAcquire}));
}

TEST_P(ArmConnectTest, FailedFetchesAreProtocolFailures) {
    {
        ArmSim f(options());
        f.sim.script(OKP_ARM_RPC_get_device_info, SimFault::reject(9));
        expect_refused<ProtocolException>(f, "GetDeviceInfo failed (endpoint=12, domain=9, link=0)");
    }
    {
        ArmSim f(options());
        f.sim.script(OKP_ARM_RPC_get_device_settings, SimFault::reject(4));
        expect_refused<ProtocolException>(f, "GetDeviceSettings failed (endpoint=12, domain=4, link=0)");
    }
}

TEST_P(ArmConnectTest, NoControllerAnsweringEndsTheHandshakeAndLeavesNoThread) {
    ArmSim::Options o = options();
    o.serve = false;
    ArmSim f(o);
    const ThreadBaseline threads;
    try {
        f.connect();
        ADD_FAILURE() << "connected";
    } catch (const ProtocolException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("GetDeviceInfo failed (endpoint=", 0), 0u) << e.what();
    }
    EXPECT_EQ(threads.left_behind(), ThreadIds{});
}

TEST_P(ArmConnectTest, TheLastHolderReleasesTheLease) {
    const ThreadBaseline idle;
    ArmSim f(options());
    std::unique_ptr<Arm> arm = f.connect();
    const uint64_t token = f.sim.lease_token();
    ASSERT_NE(token, 0u);
    Gripper gripper = arm->gripper();  // a second share
    arm.reset();
    EXPECT_EQ(f.sim.lease_token(), token);  // still held through the gripper
    { Gripper last = std::move(gripper); }
    EXPECT_EQ(f.sim.lease_token(), 0u);
    EXPECT_GE(f.sim.messages(kRelease).size(), 1u);
    f.vanish();
    EXPECT_EQ(idle.left_behind(), ThreadIds{});  // the connection's threads were joined
}

// The settings fetch is never answered, after the lease was granted: the connection gives the
// lease back before it fails, so that a controller that takes one holder at a time lets an
// immediate retry connect. (Over a pseudo-terminal, which a second connection opens again.)
TEST(ArmConnectFailureTest, AConnectionThatFailsAfterItsLeaseReleasesIt) {
    ArmSim::Options o;
    o.medium = SimMedium::kPty;
    o.sim.exclusive_lease = true;
    ArmSim f(o);
    f.sim.script(OKP_ARM_RPC_get_device_settings, SimFault::never());
    try {
        f.connect();
        ADD_FAILURE() << "connected";
    } catch (const ProtocolException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("GetDeviceSettings failed (endpoint=10, ", 0), 0u)
            << e.what();
    }
    const std::vector<uint16_t> received = requests_received(f.sim);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), kRelease);
    // The release quoted the granted token: the controller holds no lease any more.
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_release_control_lease), 1u);
    EXPECT_EQ(f.sim.lease_token(), 0u);
    std::unique_ptr<Arm> again;
    EXPECT_NO_THROW(again = f.connect());
    EXPECT_TRUE(again && again->connectionState() == ArmConnectionState::Ready);
}

INSTANTIATE_TEST_SUITE_P(Media, ArmConnectTest,
                         ::testing::Values(SimMedium::kUdp, SimMedium::kPty),
                         [](const auto& info) { return medium_name(info.param); });

// A transport that cannot attach to the link directly: the connection hands it encoded frames
// through send() and gets received bytes through its receive callback.
class ByteTransport final : public Transport {
public:
    explicit ByteTransport(SimController& sim) : sim_(sim) {
        sim.set_output([this](const uint8_t* data, size_t length) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (callback_ != nullptr) callback_(user_, data, length);
        });
    }
    ~ByteTransport() override { sim_.set_output(nullptr); }
    bool send(const uint8_t* data, size_t length) override {
        if (refuse.load()) return false;
        sim_.feed(data, length);
        return true;
    }
    void setReceiveCallback(TransportReceiveFn callback, void* user) override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = callback;
        user_ = user;
    }
    bool receiving() {
        std::lock_guard<std::mutex> lock(mutex_);
        return callback_ != nullptr;
    }
    std::atomic<bool> refuse{false};

private:
    SimController& sim_;
    std::mutex mutex_;
    TransportReceiveFn callback_ = nullptr;
    void* user_ = nullptr;
};

TEST(ArmConnectByteTest, TheByteWayCarriesTheConnection) {
    SimController sim(threaded_sim());
    ASSERT_EQ(sim.start(), QN_OK);
    auto transport = std::make_unique<ByteTransport>(sim);
    ByteTransport* t = transport.get();
    {
        Arm arm(std::make_shared<ArmImpl>(std::move(transport), ""));
        EXPECT_TRUE(t->receiving());
        EXPECT_EQ(arm.deviceInfo().serial_number, "SIM-000042");
        EXPECT_EQ(arm.connectionState(), ArmConnectionState::Ready);
        arm.enable();
        // A transport that cannot send fails the call on the link.
        t->refuse.store(true);
        EXPECT_THROW(arm.disable(), CommandException);
        t->refuse.store(false);
        arm.disable();
        EXPECT_EQ(sim.arm_mode(), 2);
        sim.stop();  // before the transport goes with the connection
    }
}

// ---------------------------------------------------------------- the connect operations

TEST(ArmCreateTest, ASerialUriConnects) {
    ArmSim::Options o;
    o.medium = SimMedium::kPty;
    ArmSim f(o);
    std::unique_ptr<Arm> arm = Arm::create("serial://" + f.serial_path());
    ASSERT_NE(arm, nullptr);
    EXPECT_EQ(arm->deviceInfo().serial_number, "SIM-000042");
    EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
}

TEST(ArmCreateTest, AControllerThatDoesNotAnswerLeavesAMessageAndNoThread) {
    ArmSim::Options o;
    o.medium = SimMedium::kPty;
    o.serve = false;
    ArmSim f(o);
    const ThreadBaseline threads;
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Arm> arm = Arm::create("serial://" + f.serial_path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(arm, nullptr);
    EXPECT_EQ(err.rfind("Arm::create failed: GetDeviceInfo failed (endpoint=", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(threads.left_behind(), ThreadIds{});
}

// With ?peer= the connection speaks first, to the controller it names, and takes nothing from
// anyone else: a stranger sending to its port before and during the handshake is ignored.
TEST(ArmCreateTest, AFixedPeerSpeaksFirstAndIgnoresStrangers) {
    SimController sim(threaded_sim());
    SimUdpLink link(sim, "127.0.0.1", "127.0.0.1", 0);  // a controller that waits to be asked
    ASSERT_TRUE(link.ok());
    ASSERT_EQ(sim.start(), QN_OK);
    uint16_t port = 0;
    {
        RawPeer probe(AF_INET);  // a port that was free a moment ago
        ASSERT_TRUE(probe.ok());
        port = probe.port();
    }
    RawPeer stranger(AF_INET);
    ASSERT_TRUE(stranger.ok());
    std::atomic<bool> connected{false};
    std::thread noise([&] {
        const std::vector<uint8_t> junk = {0x02, 0x41, 0x00};
        while (!connected.load()) {
            stranger.send_to(port, junk);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::unique_ptr<Arm> arm = Arm::create("udp://127.0.0.1:" + std::to_string(port) +
                                           "?peer=127.0.0.1:" + std::to_string(link.port()));
    connected.store(true);
    noise.join();
    ASSERT_NE(arm, nullptr);
    EXPECT_EQ(arm->deviceInfo().serial_number, "SIM-000042");
    EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
    EXPECT_EQ(sim.requests(OKP_ARM_RPC_get_device_info), 1u);
}

// Arm::connect with a descriptor, over the scripted USB stack with the simulated controller as
// the device: the USB serial of the descriptor meets the firmware's, and the handshake's
// failures become the result's errors with the core's texts.
class ArmConnectUsbTest : public ::testing::Test {
protected:
    ArmConnectUsbTest() : use_(fake_), sim_(threaded_sim()) {}
    void SetUp() override {
        for (const char* serial : {"SIM-000042", "SIM-000043"}) {
            FakeUsbBackend::DeviceSetup device;
            device.serial_number = serial;
            device.port_path = {static_cast<uint8_t>(serial[9] - '0')};
            fake_.add_device(device);
        }
        link_ = std::make_unique<SimUsbLink>(sim_, fake_);
        ASSERT_EQ(sim_.start(), QN_OK);
    }
    void TearDown() override { link_.reset(); }

    static DeviceDescriptor descriptor(const std::string& serial) {
        DeviceDescriptor d;
        d.usb.vendor_id = 0x2fe3;
        d.usb.product_id = 0x514e;
        d.usb.serial_number = serial;
        return d;
    }

    FakeUsbBackend fake_;
    usb_backend::ScopedBackend use_;
    SimController sim_;
    std::unique_ptr<SimUsbLink> link_;
};

TEST_F(ArmConnectUsbTest, ADescriptorConnects) {
    ArmConnectResult r = Arm::connect(descriptor("SIM-000042"));
    ASSERT_NE(r.arm, nullptr) << r.detail;
    EXPECT_EQ(r.error, ArmConnectionError::None);
    EXPECT_EQ(r.detail, "");
    ASSERT_TRUE(r.device.has_value());
    EXPECT_EQ(r.device->usb.serial_number, "SIM-000042");
    EXPECT_EQ(r.arm->deviceInfo().serial_number, "SIM-000042");
    EXPECT_EQ(r.arm->connectionState(), ArmConnectionState::Ready);
    r.arm.reset();
    EXPECT_EQ(sim_.lease_token(), 0u);
}

TEST_F(ArmConnectUsbTest, HandshakeFailuresAreTheResultsErrors) {
    const struct {
        const char* name;
        const char* serial;
        std::function<void()> script;
        ArmConnectionError error;
        const char* detail;
    } table[] = {
        {"serials differ", "SIM-000043", [] {}, ArmConnectionError::IncompatibleDevice,
         "USB serial and firmware serial do not match"},
        {"lease refused", "SIM-000042",
         [&] { sim_.script(OKP_ARM_RPC_acquire_control_lease, SimFault::reject(3)); },
         ArmConnectionError::ControlUnavailable,
         "AcquireControlLease failed (endpoint=12, domain=3, link=0)"},
        {"protocol refused", "SIM-000042",
         [&] {
             device_info_value info = SimController::default_device_info();
             info.protocol_version.minor = 1;
             sim_.set_device_info(info);
         },
         ArmConnectionError::IncompatibleDevice, "unsupported OKP protocol version 0.1.3"},
        {"settings refused", "SIM-000042",
         [&] { sim_.script(OKP_ARM_RPC_get_device_settings, SimFault::reject(4)); },
         ArmConnectionError::ProtocolFailed, "GetDeviceSettings failed (endpoint=12, domain=4, link=0)"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        row.script();
        ArmConnectResult r = Arm::connect(descriptor(row.serial));
        EXPECT_EQ(r.arm, nullptr);
        EXPECT_EQ(r.error, row.error);
        EXPECT_EQ(r.detail, row.detail);
        sim_.set_device_info(SimController::default_device_info());
    }
}

TEST(ArmConnectFailureTest, ANullTransportIsRefusedBeforeAnythingStarts) {
    try {
        ArmImpl impl(nullptr, "");
        ADD_FAILURE() << "constructed";
    } catch (const NetworkException& e) {
        EXPECT_STREQ(e.what(), "ArmImpl requires a transport");
        EXPECT_EQ(e.code(), std::error_code(0, std::system_category()));
    }
}

// A transport that cannot be set up says why, in the operating system's words, both in the
// connection's exception and in Arm::create's message.
TEST(ArmConnectFailureTest, ATransportThatCannotBeSetUpNamesTheReason) {
    // A UDP port that another socket holds.
    RawPeer holder(AF_INET);
    ASSERT_TRUE(holder.ok());
    const std::string taken = "udp://127.0.0.1:" + std::to_string(holder.port());
    struct Case {
        std::string uri;
        std::function<std::unique_ptr<Transport>()> make;
        std::errc reason;
    };
    const Case cases[] = {
        {"serial:///dev/veltor-no-such-port",
         [] { return std::make_unique<TessaryUSBTransport>("/dev/veltor-no-such-port", 115200); },
         std::errc::no_such_file_or_directory},
        {taken,
         [&] {
             return std::make_unique<UdpTransport>("127.0.0.1", holder.port(), 1000ms);
         },
         std::errc::address_in_use},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const std::string why = std::make_error_code(c.reason).message();
        const std::string text = "Quillnet direct transport setup failed: " + why;
        try {
            ArmImpl impl(c.make(), "");
            ADD_FAILURE() << "constructed";
        } catch (const NetworkException& e) {
            EXPECT_EQ(e.what(), text);
            EXPECT_EQ(e.code().value(), static_cast<int>(c.reason)) << e.code().message();
        }
        ::testing::internal::CaptureStderr();
        const std::unique_ptr<Arm> arm = Arm::create(c.uri);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Arm::create failed: " + text + "\n");
        EXPECT_EQ(arm, nullptr);
    }
}

// Lets the lease run out: renewals are granted 300 ms from now on, then go unanswered. The
// connection tries a renewal again after each goes unanswered, so the controller holds several;
// they are answered (too late) once the lease is lost, which frees the controller's room for
// requests. Too late means once the connection's calls have ended: a renewal still running
// when the lease expired would take its grant and hold the lease again.
void lose_lease(SimController& sim, Arm& arm, const OkpQuillnetEndpoint& endpoint) {
    sim.set_grant_duration(300);
    ASSERT_TRUE(sim.wait_for([&] { return sim.lease_duration_ms() == 300; }));
    sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::never(), 100);
    ASSERT_TRUE(eventually([&] {
        return arm.connectionState() == ArmConnectionState::ControlUnavailable;
    }));
    // A lost lease is not renewed again, so the last renewal is the last call to end.
    ASSERT_TRUE(eventually([&] {
        const auto stats = endpoint.stats();
        return stats.operations_finished == stats.operations_started;
    }));
    sim.clear_script();
    sim.set_grant_duration(0);
    sim.release_held();
}

TEST(ArmConnectFailureTest, ALostLeaseIsTakenAgainAndNotReleased) {
    ArmSim f;
    std::shared_ptr<ArmImpl> impl = f.connect_impl();
    const OkpQuillnetEndpoint& endpoint = impl->endpoint();
    auto arm = std::make_unique<Arm>(std::move(impl));
    EXPECT_FALSE(arm->waitUntilReady(-1ms));
    EXPECT_TRUE(arm->waitUntilReady(0ms));
    // The unanswered renewal runs until its own timeout; the acquires queued behind it give up
    // and are withdrawn until it has ended. A timeout past the clock's range waits as long.
    for (const std::chrono::milliseconds timeout : {10000ms, std::chrono::milliseconds::max()}) {
        SCOPED_TRACE(timeout.count());
        lose_lease(f.sim, *arm, endpoint);
        EXPECT_FALSE(arm->waitUntilReady(0ms));
        EXPECT_TRUE(arm->waitUntilReady(timeout));
        EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
    }

    lose_lease(f.sim, *arm, endpoint);
    arm.reset();
    EXPECT_EQ(f.sim.messages(kRelease).size(), 0u);
}

TEST(ArmConnectFailureTest, AMovedFromArmHoldsNoConnection) {
    ArmSim f;
    std::unique_ptr<Arm> arm = f.connect();
    Arm other(std::move(*arm));
    EXPECT_EQ(arm->connectionState(), ArmConnectionState::Closed);
    EXPECT_FALSE(arm->waitUntilReady(100ms));
    EXPECT_THROW(arm->readOnce(), InvalidOperationException);
    EXPECT_THROW(arm->gripper(), InvalidOperationException);
    EXPECT_EQ(other.connectionState(), ArmConnectionState::Ready);
    EXPECT_EQ(other.deviceInfo().serial_number, "SIM-000042");
    *arm = std::move(other);  // assignment gives it a connection again
    EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
    EXPECT_EQ(other.connectionState(), ArmConnectionState::Closed);
    Gripper& g = arm->gripper();
    EXPECT_EQ(&g, &arm->gripper());
}

}  // namespace
}  // namespace veltor::test
