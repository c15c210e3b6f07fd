// The endpoint over each transport, against the simulated controller behind the same medium: UDP
// sockets on 127.0.0.1 and ::1, a pseudo-terminal pair for the serial port, and the scripted USB
// stack for USB bulk. Each runs a connection's first steps: identity, lease, a command, a state,
// the release, and a stop that closes the medium.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sdk/transport.h"
#include "tests/support/endpoint_sim.h"
#include "tests/support/fake_usb_backend.h"
#include "tests/support/sim_links.h"
#include "transport/usb/usb_backend.h"

namespace veltor::test {
namespace {

using Status = OkpEndpointStatus;

// One connection's worth of traffic over whatever joins the endpoint to the controller.
void converse(OkpQuillnetEndpoint& ep, SimController& sim, Telemetry& telemetry) {
    const OkpSubmitResult s = ep.getDeviceInfo(1000);
    OkpOperationResult r;
    DeviceInfo info;
    ASSERT_EQ(ep.waitOperation(s.id, kLong, r), Status::Ok);
    ASSERT_EQ(ep.takeDeviceInfo(s.id, r, info), Status::Ok);
    EXPECT_EQ(info.serial_number, "SIM-000042");

    const OkpSubmitResult lease = ep.acquireControlLease(2000, 1000);
    ASSERT_EQ(ep.waitOperation(lease.id, kLong, r), Status::Ok);
    ASSERT_EQ(ep.takeOperation(lease.id, r), Status::Ok);
    EXPECT_EQ(ep.controlLease().token, sim.lease_token());

    JointMIT mit;
    mit.q[2] = 0.125f;
    ASSERT_EQ(ep.sendJointMit(mit, 2000, 4242), Status::Ok);
    ASSERT_TRUE(sim.wait_for([&] { return sim.command_count() >= 1; }));
    const SimCommand c = sim.commands()[0];
    EXPECT_EQ(c.message_id, 0x6301);
    EXPECT_TRUE(c.token_valid);
    EXPECT_EQ(c.timestamp_us, 4242u);

    const size_t before = telemetry.statuses().size();
    sim.send_status_now();
    ASSERT_TRUE(telemetry.wait_statuses(before + 1));
    EXPECT_NE(telemetry.statuses().back().slot_sequence, 0u);

    const OkpSubmitResult release = ep.releaseControlLease(1000);
    ASSERT_EQ(ep.waitOperation(release.id, kLong, r), Status::Ok);
    ASSERT_EQ(ep.takeOperation(release.id, r), Status::Ok);
    EXPECT_EQ(sim.lease_token(), 0u);
}

uint64_t kDrawn = 0x5EED;

void setup(OkpQuillnetEndpoint& ep, Transport& t, Telemetry& telemetry) {
    ASSERT_EQ(ep.initialize(endpoint_config(&kDrawn)), Status::Ok);
    ASSERT_EQ(ep.attachDirectTransport(t), Status::Ok);
    ASSERT_EQ(ep.setCallbacks(&Telemetry::on_status, &Telemetry::on_diagnostics, &telemetry),
              Status::Ok);
}

class EndpointUdpTest : public ::testing::TestWithParam<const char*> {};

TEST_P(EndpointUdpTest, ConversationOverLoopback) {
    const std::string host = GetParam();
    UdpTransport udp(host, 0, 0ms);  // outlives the endpoint's thread
    Telemetry telemetry;
    OkpQuillnetEndpoint ep;
    setup(ep, udp, telemetry);
    const uint16_t port = udp.localPort();
    ASSERT_NE(port, 0);
    ASSERT_EQ(ep.start(), Status::Ok);

    // The transport learns its peer from the first datagram: the controller speaks first.
    SimController::Options o;
    o.threaded = true;
    o.status_period_ms = 5;
    SimController sim(o);
    SimUdpLink link(sim, host, host, port);
    ASSERT_TRUE(link.ok()) << link.error().message();
    ASSERT_EQ(sim.start(), QN_OK);
    ASSERT_TRUE(telemetry.wait_statuses(1));

    converse(ep, sim, telemetry);
    ep.stop();
    EXPECT_EQ(udp.localPort(), 0);  // quiesced: the socket is closed
}

INSTANTIATE_TEST_SUITE_P(Families, EndpointUdpTest, ::testing::Values("127.0.0.1", "::1"));

TEST(EndpointSerialTest, ConversationOverAPseudoTerminal) {
    SimController sim(threaded_sim());
    SimPtyLink pty(sim);
    ASSERT_EQ(sim.start(), QN_OK);
    TessaryUSBTransport serial(pty.slave_path(), 115200);
    Telemetry telemetry;
    OkpQuillnetEndpoint ep;
    setup(ep, serial, telemetry);
    ASSERT_EQ(ep.start(), Status::Ok);
    converse(ep, sim, telemetry);
    ep.stop();
    EXPECT_EQ(serial.serviceQuillnet(), -33);  // the port is closed and its thread joined
}

TEST(EndpointUsbTest, ConversationOverTheScriptedUsbStack) {
    FakeUsbBackend fake;
    usb_backend::ScopedBackend use(fake);
    FakeUsbBackend::DeviceSetup device;
    device.serial_number = "SIM-000042";
    fake.add_device(device);
    SimController sim(threaded_sim());
    SimUsbLink usb(sim, fake);
    ASSERT_EQ(sim.start(), QN_OK);
    TessaryBulkTransport bulk(0x2fe3, 0x514e, "SIM-000042", {});
    Telemetry telemetry;
    OkpQuillnetEndpoint ep;
    setup(ep, bulk, telemetry);
    EXPECT_EQ(bulk.connectionState(), 1);
    ASSERT_EQ(ep.start(), Status::Ok);
    converse(ep, sim, telemetry);
    const UsbBulkTransportStats stats = bulk.stats();
    EXPECT_GT(stats.tx_submitted, 0u);
    EXPECT_GT(stats.rx_units, 0u);
    ep.stop();
    EXPECT_EQ(bulk.connectionState(), 4);
    EXPECT_EQ(fake.handles_open(), 0);
}

TEST(EndpointUsbTest, AttachFailureKeepsTheUsbError) {
    FakeUsbBackend fake;
    usb_backend::ScopedBackend use(fake);
    FakeUsbBackend::DeviceSetup device;
    device.claim_error = usb_backend::kErrorBusy;
    fake.add_device(device);
    TessaryBulkTransport bulk(0x2fe3, 0x514e, "", {});
    OkpQuillnetEndpoint ep;
    ASSERT_EQ(ep.initialize(endpoint_config(&kDrawn)), Status::Ok);
    EXPECT_EQ(ep.attachDirectTransport(bulk), Status::Failed);
    EXPECT_EQ(bulk.lastError(), make_error_code(UsbError::InterfaceBusy));
    EXPECT_EQ(bulk.lastError().message(), "USB interface busy");
}

}  // namespace
}  // namespace veltor::test
