// The serial link adapter with the test thread as the link's owner: it calls service and polls
// the link by hand, so every handover between the port's I/O thread and the owner can be looked
// at in between.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "tests/transport/adapters/serial_adapter_fixture.h"
#include "transport/serial/serial_error.h"

namespace {

using namespace sa_test;
using serial_test::DeviceLink;

// ---------------------------------------------------------------- opening

TEST(SerialAdapterOpen, RefusesABadLinkOrPortBeforeOpeningAnything) {
    struct Case {
        const char* name;
        uint32_t framing;
        const char* port;
    };
    // The missing device node shows that nothing was opened: it would fail with ENOENT.
    const Case cases[] = {
        {"raw framing", QN_FRAMING_RAW, "/nonexistent/ttyX"},
        {"length-prefixed framing", QN_FRAMING_LEN_PREFIX, "/nonexistent/ttyX"},
        {"empty port", QN_FRAMING_COBS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qn_config_t cfg = link_config(1);
        cfg.framing = c.framing;
        veltor::test::LinkEnd end(cfg);
        SerialConfig sc;
        sc.port = c.port;
        auto r = SerialAdapter::open(end.ctx, sc);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), make_error_code(SerialError::InvalidArgument));
        EXPECT_EQ(end.ctx.sink_user, &end.sink);  // the link's sink is untouched
    }
}

TEST(SerialAdapterOpen, RefusesALinkContextThatIsNotInitialised) {
    qn_ctx ctx{};
    Pty pty;
    SerialConfig sc;
    sc.port = pty.slave_path();
    auto r = SerialAdapter::open(ctx, sc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), make_error_code(SerialError::InvalidArgument));
}

TEST(SerialAdapterOpen, PassesOnTheSystemErrorOfAMissingDevice) {
    veltor::test::LinkEnd end(link_config(1));
    SerialConfig sc;
    sc.port = "/nonexistent/ttyX";
    auto r = SerialAdapter::open(end.ctx, sc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value(), ENOENT);
    EXPECT_STREQ(r.error().category().name(), "asio.system");
}

TEST(SerialAdapterOpen, DataBitsOutOfRangeThrowFromTheSerialLibrary) {
    veltor::test::LinkEnd end(link_config(1));
    Pty pty;
    SerialConfig sc;
    sc.port = pty.slave_path();
    sc.data_bits = static_cast<DataBits>(9);
    EXPECT_THROW((void)SerialAdapter::open(end.ctx, sc), std::out_of_range);
}

TEST(SerialAdapterOpen, InstallsItsSinkAndStartsOnce) {
    ManualSide side(link_config(1));
    Pty pty;
    ASSERT_FALSE(side.open(pty.slave_path()));
    EXPECT_EQ(side.end.ctx.sink, &SerialAdapter::sink);
    EXPECT_EQ(side.end.ctx.sink_user, side.adapter.get());
    EXPECT_TRUE(side.stats().started);
    EXPECT_EQ(side.adapter->start(), QN_ERR_STATE);
    EXPECT_EQ(side.adapter->deadline_hint(0), QN_NO_DEADLINE);
    EXPECT_TRUE(eventually([&] { return side.stats().rx_buffers == 1; }));  // a read is armed
}

// ---------------------------------------------------------------- frames both ways

TEST(SerialAdapterManual, CarriesReliableAndUnreliableFramesBothWays) {
    ManualSide side(link_config(1));
    MasterPeer peer(link_config(2));
    Pty pty;
    ASSERT_FALSE(side.open(pty.slave_path()));
    peer.attach(pty);

    // Unreliable, adapter to peer: exactly the link core's encoded frame reaches the master.
    const Bytes a = pattern(40, 1);
    ASSERT_EQ(qn_send_unreliable(&side.end.ctx, 0x5101, a.data(), a.size()), QN_OK);
    const Bytes expected = veltor::test::encode_frame(side.end.config, QN_FRAME_DATA, 0, 0x5101, 1, 0, a);
    ASSERT_TRUE(drive(side, peer, [&] { return peer.end.received.size() == 1; }));
    EXPECT_EQ(peer.raw, expected);
    EXPECT_EQ(peer.end.received[0].ev.msg_id, 0x5101);
    EXPECT_EQ(peer.end.received[0].payload, a);
    ASSERT_TRUE(drive(side, peer, [&] { return count_kind(side.end.events, QN_EVENT_TX_DONE) == 1; }));

    // Reliable, adapter to peer: delivered once, and the peer's acknowledgement completes it.
    uint32_t id = 0;
    const Bytes b = pattern(64, 2);
    ASSERT_EQ(qn_send_reliable(&side.end.ctx, 0x5102, b.data(), b.size(), side.clock.now_ms, &id),
              QN_OK);
    ASSERT_TRUE(drive(side, peer, [&] { return side.end.taken.size() == 1; }));
    EXPECT_EQ(side.end.taken[0].state, QN_TX_DONE);
    EXPECT_EQ(side.end.taken[0].error, 0);
    ASSERT_EQ(peer.end.received.size(), 2u);
    EXPECT_EQ(peer.end.received[1].ev.kind, QN_EVENT_RELIABLE_DATA);
    EXPECT_EQ(peer.end.received[1].payload, b);

    // Peer to adapter: an unreliable frame, then a reliable one that the adapter acknowledges.
    const Bytes c = pattern(1, 3), d = pattern(64, 4);
    ASSERT_EQ(peer.send_unreliable(0x6301, c), QN_OK);
    ASSERT_EQ(peer.send_reliable(0x6302, d, &id), QN_OK);
    ASSERT_TRUE(drive(side, peer, [&] { return !peer.end.taken.empty(); }));
    EXPECT_EQ(peer.end.taken[0].state, QN_TX_DONE);
    ASSERT_EQ(side.end.received.size(), 2u);
    EXPECT_EQ(side.end.received[0].ev.kind, QN_EVENT_DATA);
    EXPECT_EQ(side.end.received[0].payload, c);
    EXPECT_EQ(side.end.received[1].ev.kind, QN_EVENT_RELIABLE_DATA);
    EXPECT_EQ(side.end.received[1].ev.msg_id, 0x6302);
    EXPECT_EQ(side.end.received[1].payload, d);
    EXPECT_EQ(side.end.counters().malformed, 0u);
}

TEST(SerialAdapterManual, StatisticsCountWhatCrossedThePort) {
    ManualSide side(link_config(1));
    MasterPeer peer(link_config(2));
    Pty pty;
    ASSERT_FALSE(side.open(pty.slave_path()));
    peer.attach(pty);

    const Bytes out = pattern(30, 5);
    ASSERT_EQ(qn_send_unreliable(&side.end.ctx, 0x10, out.data(), out.size()), QN_OK);
    const size_t frame_len =
        veltor::test::encode_frame(side.end.config, QN_FRAME_DATA, 0, 0x10, 1, 0, out).size();
    ASSERT_TRUE(drive(side, peer, [&] { return count_kind(side.end.events, QN_EVENT_TX_DONE) == 1; }));

    const Bytes in = veltor::test::encode_frame(peer.end.config, QN_FRAME_DATA, 0, 0x20, 2, 0, pattern(20, 6));
    pty.write_all(std::span(in.data(), in.size()));
    ASSERT_TRUE(drive(side, peer, [&] { return side.end.received.size() == 1; }));

    // The link may take the frame the moment the reader commits it, before the reader has woken
    // the owner and lent the next span: the figures are read once it has.
    SerialAdapterStats s;
    qn_adapter_stats c;
    uint64_t woken = 0;
    EXPECT_TRUE(eventually([&] {
        woken = side.waker.count.load();
        s = side.stats();
        c = side.common();
        return s.rx_buffers == c.rx_units + 1 && c.wakeups == woken;
    }));
    EXPECT_EQ(s.tx_submitted, 1u);
    EXPECT_EQ(s.tx_completed, 1u);
    EXPECT_EQ(c.tx_submitted, 1u);
    EXPECT_EQ(c.tx_completed, 1u);
    EXPECT_EQ(c.tx_bytes, frame_len);
    EXPECT_EQ(s.rx_bytes, in.size());
    EXPECT_EQ(c.rx_bytes, in.size());
    EXPECT_GE(c.rx_units, 1u);
    EXPECT_LE(c.rx_units, in.size());
    EXPECT_EQ(s.rx_buffers, c.rx_units + 1);  // one more span is lent to the read now waiting
    EXPECT_EQ(s.rx_no_space, 0u);
    EXPECT_EQ(c.rx_no_space, 0u);
    EXPECT_EQ(s.errors, 0u);
    EXPECT_EQ(c.errors, 0u);
    EXPECT_GE(c.service_calls, 1u);
    EXPECT_GE(c.wakeups, c.rx_units + 1);  // every read and the write completion woke the owner
    EXPECT_EQ(c.wakeups, woken);
    EXPECT_TRUE(s.started);
    EXPECT_TRUE(c.started);
    EXPECT_FALSE(s.tx_busy);
    EXPECT_FALSE(s.rx_stalled);
}

// ---------------------------------------------------------------- the sink

TEST(SerialAdapterSink, RefusesBadArguments) {
    ManualSide side(link_config(1));
    Pty pty;
    ASSERT_FALSE(side.open(pty.slave_path()));
    const uint8_t byte = 1;
    EXPECT_EQ(SerialAdapter::sink(side.adapter.get(), 2, nullptr, 1), QN_SINK_REFUSED);
    EXPECT_EQ(SerialAdapter::sink(side.adapter.get(), 2, &byte, 0), QN_SINK_REFUSED);
    EXPECT_EQ(SerialAdapter::sink(nullptr, 2, &byte, 1), QN_SINK_REFUSED);
    EXPECT_EQ(side.stats().tx_submitted, 0u);
}

TEST(SerialAdapterSink, StaysBusyUntilServiceHasReportedTheFrame) {
    ManualSide side(link_config(1));
    MasterPeer peer(link_config(2));
    Pty pty;
    ASSERT_FALSE(side.open(pty.slave_path()));
    peer.attach(pty);

    const Bytes a = pattern(16, 7);
    ASSERT_EQ(qn_send_unreliable(&side.end.ctx, 0x11, a.data(), a.size()), QN_OK);
    const uint8_t other[3] = {1, 2, 3};
    // With the port, or written but not yet reported: busy either way.
    EXPECT_EQ(SerialAdapter::sink(side.adapter.get(), 99, other, sizeof other), QN_SINK_BUSY);
    ASSERT_TRUE(peer.pump_until([&] { return peer.end.received.size() == 1; }));
    ASSERT_TRUE(eventually([&] { return side.common().tx_bytes != 0; }));
    EXPECT_TRUE(side.stats().tx_busy);
    EXPECT_EQ(SerialAdapter::sink(side.adapter.get(), 99, other, sizeof other), QN_SINK_BUSY);
    EXPECT_EQ(qn_send_unreliable(&side.end.ctx, 0x12, a.data(), a.size()), QN_ERR_BUSY);

    ASSERT_EQ(side.adapter->service(), QN_OK);
    EXPECT_FALSE(side.stats().tx_busy);
    EXPECT_EQ(side.stats().tx_completed, 1u);
    ASSERT_EQ(qn_send_unreliable(&side.end.ctx, 0x12, a.data(), a.size()), QN_OK);
    EXPECT_EQ(side.stats().tx_submitted, 2u);
    ASSERT_TRUE(drive(side, peer, [&] { return peer.end.received.size() == 2; }));
    EXPECT_EQ(side.stats().tx_submitted, 2u);  // the refused offers were never submitted
}

// ---------------------------------------------------------------- device loss

// A device reached through a symlink: unplugged by closing the master, replugged by pointing the
// link at a new pty. The link goes with the device, as a udev link does: left pointing at the lost
// pty's node, it would name whatever pty the kernel creates next under that number, in any process
// (other tests run in parallel), and a reconnection attempt would open someone else's device. The
// device goes the same way at the end of a test, while the adapter may still be open.
struct Replug {
    DeviceLink link;
    std::unique_ptr<Pty> device = std::make_unique<Pty>();
    Replug() { link.point_to(device->slave_path()); }
    Replug(const Replug&) = delete;
    Replug& operator=(const Replug&) = delete;
    ~Replug() { unplug(); }
    void unplug() {
        link.point_nowhere();
        device->close_master();
    }
    void replug() {
        device = std::make_unique<Pty>();
        link.point_to(device->slave_path());
    }
};

TEST(SerialAdapterDeviceLoss, AFrameSentWhileUnpluggedFailsAtTheNextServiceAndIsRetransmitted) {
    ManualSide side(link_config(1, 64, 2));
    Replug dev;
    ASSERT_FALSE(side.open(dev.link.path(), kNoReconnect));  // no reconnection during the test
    dev.unplug();
    ASSERT_TRUE(eventually([&] { return side.port_state() != SerialState::Connected; }));
    const uint64_t errors_before = side.stats().errors;  // the read that met the hang-up
    EXPECT_GE(errors_before, 1u);

    uint32_t id = 0;
    const Bytes a = pattern(8, 8);
    const uint64_t wakes = side.waker.count.load();
    ASSERT_EQ(qn_send_reliable(&side.end.ctx, 0x13, a.data(), a.size(), 0, &id), QN_OK);
    // Accepted, and the refusal is recorded at once: the owner is woken from inside the sink.
    EXPECT_EQ(side.stats().tx_submitted, 1u);
    EXPECT_EQ(side.waker.count.load(), wakes + 1);
    EXPECT_TRUE(side.stats().tx_busy);
    EXPECT_TRUE(side.end.events.empty());

    // Each service reports -38; the link core retransmits twice, then fails the frame.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(side.adapter->service(), QN_OK);
        side.end.poll_all(0);
    }
    ASSERT_EQ(side.end.taken.size(), 1u);
    EXPECT_EQ(side.end.taken[0].state, QN_TX_FAILED);
    EXPECT_EQ(side.end.taken[0].error, QN_ERR_LINK);
    EXPECT_EQ(side.end.taken[0].retransmits, 2);
    EXPECT_EQ(side.stats().tx_submitted, 3u);
    EXPECT_EQ(side.stats().tx_completed, 3u);
    EXPECT_EQ(side.common().tx_bytes, 0u);
    EXPECT_EQ(side.stats().errors, errors_before);  // failed writes are the link core's to count
}

// The peer's reliable frame is in the ring when the device goes; the acknowledgement then meets a
// closed port. The link core answers that completion with -38; the service step must not pass it
// on, or an owner that treats it as fatal would never see the device come back.
TEST(SerialAdapterDeviceLoss, AFailedAcknowledgementIsNotAServiceFailureAndIsRepeatedAfterReplug) {
    ManualSide side(link_config(1));
    MasterPeer peer(link_config(2, 64, 5, 20));
    Replug dev;
    ASSERT_FALSE(side.open(dev.link.path(), 10ms));
    peer.attach(*dev.device);

    uint32_t id = 0;
    const Bytes a = pattern(24, 9);
    ASSERT_EQ(peer.send_reliable(0x6303, a, &id), QN_OK);
    ASSERT_EQ(peer.end.sink.offered.size(), 1u);
    const Bytes frame = peer.end.sink.offered.back().frame;
    ASSERT_TRUE(eventually([&] { return side.stats().rx_bytes == frame.size(); }));
    peer.detach();
    dev.unplug();
    ASSERT_TRUE(eventually([&] { return side.port_state() != SerialState::Connected; }));

    side.end.poll_all(0);  // the frame is delivered; its acknowledgement is refused by the port
    ASSERT_EQ(side.end.received.size(), 1u);
    EXPECT_EQ(side.end.received[0].payload, a);
    EXPECT_TRUE(side.stats().tx_busy);
    const uint64_t errors = side.stats().errors;
    EXPECT_EQ(side.adapter->service(), QN_OK);
    EXPECT_EQ(side.stats().errors, errors + 1);
    EXPECT_EQ(side.stats().tx_completed, 1u);
    EXPECT_FALSE(side.stats().tx_busy);

    // Back again: the peer repeats its frame, the duplicate is acknowledged and not delivered.
    dev.replug();
    ASSERT_TRUE(eventually([&] { return side.port_state() == SerialState::Connected; }));
    peer.attach(*dev.device);
    peer.clock.advance(20);
    ASSERT_TRUE(drive(side, peer, [&] { return !peer.end.taken.empty(); }));
    EXPECT_EQ(peer.end.taken[0].state, QN_TX_DONE);
    EXPECT_EQ(side.end.received.size(), 1u);
    EXPECT_EQ(side.end.counters().duplicates, 1u);

    // And traffic flows both ways on the new device.
    const Bytes b = pattern(12, 10);
    bool sent = false;  // the slot frees once the acknowledgement's write has been reported
    ASSERT_TRUE(drive(side, peer, [&] {
        if (!sent) sent = qn_send_reliable(&side.end.ctx, 0x14, b.data(), b.size(), side.clock.now_ms, &id) == QN_OK;
        return side.end.taken.size() == 1;
    }));
    EXPECT_EQ(side.end.taken[0].state, QN_TX_DONE);
    ASSERT_FALSE(peer.end.received.empty());
    EXPECT_EQ(peer.end.received.back().payload, b);
}

// A frame cut short by the device's loss must not be joined to the bytes read after it comes back
// (the arm link has no CRC to catch the splice): the failed read marks a gap, the cut bytes are
// dropped, and the first frame on the new device arrives intact.
TEST(SerialAdapterDeviceLoss, AFrameCutByTheLossIsNotSplicedToTheNextDevice) {
    const qn_config_t cfg = link_config(1);
    ManualSide side(cfg);
    Replug dev;
    ASSERT_FALSE(side.open(dev.link.path(), 10ms));

    const Bytes cut = veltor::test::encode_frame(cfg, QN_FRAME_DATA, 0, 0x6301, 0, 0, pattern(40, 3));
    const Bytes half(cut.begin(), cut.begin() + 20);
    dev.device->write_all(std::span(half.data(), half.size()));
    ASSERT_TRUE(eventually([&] { return side.stats().rx_bytes == half.size(); }));
    dev.unplug();
    ASSERT_TRUE(eventually([&] { return side.port_state() != SerialState::Connected; }));
    side.step();  // the receiver takes the gap and drops the cut bytes
    EXPECT_EQ(side.end.counters().overflows, 1u);

    dev.replug();
    ASSERT_TRUE(eventually([&] { return side.port_state() == SerialState::Connected; }));
    const Bytes b = pattern(12, 5);
    const Bytes next = veltor::test::encode_frame(cfg, QN_FRAME_DATA, 0, 0x6302, 0, 0, b);
    dev.device->write_all(std::span(next.data(), next.size()));
    ASSERT_TRUE(eventually([&] {
        side.step();
        return !side.end.received.empty();
    }));
    ASSERT_EQ(side.end.received.size(), 1u);
    EXPECT_EQ(side.end.received[0].ev.msg_id, 0x6302);
    EXPECT_EQ(side.end.received[0].payload, b);
    EXPECT_EQ(side.end.counters().malformed, 0u);
}

// ---------------------------------------------------------------- a full ring

// Bytes without a delimiter fill the ring. The read loop pauses; servicing it while the ring is
// still full must neither restart the read nor wake the owner again (that only spins). Once the
// link core has dropped the run, the deadline hint asks for a service and reading resumes.
TEST(SerialAdapterFullRing, PausesWithoutSpinningAndResumesAfterTheLinkDropsTheRun) {
    ManualSide side(link_config(1, 16));
    MasterPeer peer(link_config(2, 16));
    Pty pty;
    ASSERT_FALSE(side.open(pty.slave_path()));
    peer.attach(pty);
    const size_t capacity = side.end.rx_ring.size();
    ASSERT_GT(capacity, 0u);

    const Bytes noise(capacity + capacity / 2, 'A');  // the rest fits once the ring is emptied
    pty.write_all(std::span(noise.data(), noise.size()));
    ASSERT_TRUE(eventually([&] { return side.stats().rx_stalled; }));
    // The stall shows before the reader has woken the owner for it: the wake-ups are counted
    // once the I/O thread has finished that step.
    side.io_barrier();
    EXPECT_EQ(side.stats().rx_bytes, capacity);
    EXPECT_EQ(side.stats().rx_no_space, 1u);
    const uint64_t wakes = side.common().wakeups;
    EXPECT_EQ(side.adapter->deadline_hint(0), QN_NO_DEADLINE);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(side.adapter->service(), QN_OK);
    side.io_barrier();
    EXPECT_EQ(side.stats().rx_no_space, 1u);
    EXPECT_EQ(side.common().wakeups, wakes);
    EXPECT_TRUE(side.stats().rx_stalled);

    side.end.poll_all(0);  // the link core drops the hopeless run
    EXPECT_EQ(side.end.counters().overflows, 1u);
    EXPECT_EQ(side.adapter->deadline_hint(0), 0u);
    EXPECT_EQ(side.adapter->service(), QN_OK);
    EXPECT_EQ(side.adapter->deadline_hint(0), QN_NO_DEADLINE);
    ASSERT_TRUE(eventually([&] { return side.stats().rx_bytes == noise.size(); }));
    EXPECT_FALSE(side.stats().rx_stalled);

    // The rest of the run ends at the next delimiter; the frame after it arrives whole.
    const Bytes a = pattern(16, 11);
    const uint8_t delimiter = 0;
    pty.write_all(std::span(&delimiter, 1));
    ASSERT_EQ(peer.send_unreliable(0x15, a), QN_OK);
    ASSERT_TRUE(drive(side, peer, [&] { return side.end.received.size() == 1; }));
    EXPECT_EQ(side.end.received[0].payload, a);
    EXPECT_EQ(side.end.counters().malformed, 0u);
}

// Valid frames that the owner has not taken yet fill the ring too: reading waits for room and
// then goes on, losing nothing.
TEST(SerialAdapterFullRing, FramesWaitingForTheOwnerLoseNothing) {
    ManualSide side(link_config(1, 16));
    MasterPeer peer(link_config(2, 16));
    Pty pty;
    ASSERT_FALSE(side.open(pty.slave_path()));
    peer.attach(pty);

    constexpr int kFrames = 40;
    Bytes burst;
    for (int i = 0; i < kFrames; ++i) {
        const Bytes f = veltor::test::encode_frame(peer.end.config, QN_FRAME_DATA, 0,
                                                   static_cast<uint16_t>(0x100 + i), 2, 0,
                                                   pattern(16, static_cast<uint8_t>(i)));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    pty.write_all(std::span(burst.data(), burst.size()));
    ASSERT_TRUE(eventually([&] { return side.stats().rx_stalled; }));
    ASSERT_TRUE(drive(side, peer, [&] { return side.end.received.size() == kFrames; }));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(side.end.received[i].ev.msg_id, 0x100 + i);
        EXPECT_EQ(side.end.received[i].payload, pattern(16, static_cast<uint8_t>(i)));
    }
    EXPECT_GE(side.stats().rx_no_space, 1u);
    EXPECT_EQ(side.end.counters().overflows, 0u);
    EXPECT_EQ(side.stats().rx_bytes, burst.size());
}

// ---------------------------------------------------------------- quiesce

TEST(SerialAdapterQuiesce, CancelsTheWriteInFlightReportsItAndRemovesTheSink) {
    ManualSide side(link_config(1, 64, 0));
    Pty pty;  // nobody reads the master: writes back up
    ASSERT_FALSE(side.open(pty.slave_path()));

    // A large write that cannot finish, queued ahead of the link's frame.
    const Bytes big(1 << 20, 0x55);
    std::atomic<bool> big_done{false};
    side.adapter->serial().async_write(std::span(big.data(), big.size()),
                                       [&](const std::error_code&, size_t) { big_done.store(true); });
    uint32_t id = 0;
    const Bytes a = pattern(8, 12);
    ASSERT_EQ(qn_send_reliable(&side.end.ctx, 0x16, a.data(), a.size(), 0, &id), QN_OK);
    EXPECT_EQ(side.adapter->service(), QN_OK);
    EXPECT_TRUE(side.stats().tx_busy);

    side.adapter->quiesce();
    EXPECT_TRUE(big_done.load());
    EXPECT_EQ(side.end.ctx.sink, nullptr);
    EXPECT_FALSE(side.stats().started);
    EXPECT_FALSE(side.stats().tx_busy);
    EXPECT_EQ(side.stats().tx_completed, 1u);
    side.end.poll_all(0);
    ASSERT_EQ(side.end.taken.size(), 1u);
    EXPECT_EQ(side.end.taken[0].state, QN_TX_FAILED);
    EXPECT_EQ(side.end.taken[0].error, QN_ERR_LINK);
    // The cancelled read is not an error of the adapter.
    EXPECT_EQ(side.stats().errors, 0u);

    const uint8_t byte = 1;
    EXPECT_EQ(SerialAdapter::sink(side.adapter.get(), 5, &byte, 1), QN_SINK_REFUSED);
    const SerialAdapterStats before = side.stats();
    side.adapter->quiesce();  // the second call does nothing
    const SerialAdapterStats after = side.stats();
    EXPECT_EQ(after.tx_completed, before.tx_completed);
    EXPECT_EQ(side.common().service_calls, 2u);
    EXPECT_EQ(side.adapter->start(), QN_ERR_STATE);
    EXPECT_EQ(side.end.ctx.sink, nullptr);
    EXPECT_EQ(side.adapter->deadline_hint(0), QN_NO_DEADLINE);
    EXPECT_EQ(side.adapter->service(), QN_OK);
}

TEST(SerialAdapterQuiesce, DestroyingTheAdapterClosesThePortAndRemovesTheSink) {
    ManualSide side(link_config(1));
    Pty pty;
    ASSERT_FALSE(side.open(pty.slave_path()));
    ASSERT_TRUE(eventually([&] { return side.stats().rx_buffers == 1; }));
    side.adapter.reset();
    EXPECT_EQ(side.end.ctx.sink, nullptr);
    EXPECT_TRUE(eventually([&] { return pty.slave_closed(); }));
    // The read's reservation was given back: the ring takes bytes again.
    qn_rx_span_t span{};
    ASSERT_EQ(qn_rx_reserve(&side.end.ctx, &span), QN_OK);
    EXPECT_EQ(span.len, side.end.rx_ring.size());
    EXPECT_EQ(qn_rx_commit(&side.end.ctx, 0), QN_OK);
}

}  // namespace
