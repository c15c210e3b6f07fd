// Receive path: framing removal, checks, duplicates, events and their release, counters,
// resynchronisation and the poll hint.
#include <gtest/gtest.h>

#include <cstring>

#include "link/quillnet.h"
#include "tests/support/link_wire.h"

namespace {

using veltor::test::arm_config;
using veltor::test::Bytes;
using veltor::test::encode_frame;
using veltor::test::LinkEnd;

constexpr uint64_t kOwn = 0x1111;
constexpr uint64_t kPeer = 0x2222;

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Rx : testing::Test {
    LinkEnd end{arm_config(kOwn)};
    qn_ctx* ctx() { return &end.ctx; }
    Bytes data(uint8_t reliable, uint16_t id, uint32_t seq, const Bytes& payload,
               uint64_t session = kPeer) {
        return encode_frame(end.config, QN_FRAME_DATA, reliable, id, reliable ? session : 0,
                            reliable ? seq : 0, payload);
    }
    int feed(const Bytes& b) {
        size_t used = 0;
        return qn_feed_bytes(ctx(), b.data(), b.size(), &used);
    }
    // Polls everything, releasing data; returns the received payloads' first bytes by event.
    std::vector<qn_event_t> poll(uint32_t now = 0) {
        std::vector<qn_event_t> out;
        qn_event_t ev{};
        while (qn_poll(ctx(), now, &ev) == 0) {
            out.push_back(ev);
            if (ev.kind <= QN_EVENT_RELIABLE_DATA) qn_event_release(ctx(), &ev);
        }
        return out;
    }
    size_t acks_sent() const {
        size_t n = 0;
        for (auto& r : end.sink.offered)
            if (r.frame.size() > 1 && r.frame[1] == 0xA6) ++n;  // COBS keeps the first byte
        return n;
    }
};

TEST_F(Rx, LeadingDelimitersYieldNothingThenTheFrame) {
    ASSERT_EQ(feed(cat({0x00, 0x00}, data(0, 0x0102, 0, {0x11, 0x00, 0x22}))), 0);
    qn_event_t ev{};
    ASSERT_EQ(qn_poll(ctx(), 0, &ev), 0);
    EXPECT_EQ(ev.kind, QN_EVENT_DATA);
    EXPECT_EQ(ev.msg_id, 0x0102);
    ASSERT_EQ(ev.len, 3u);
    EXPECT_EQ(Bytes(ev.payload, ev.payload + 3), Bytes({0x11, 0x00, 0x22}));
    EXPECT_EQ(ev.peer_session, 0u);
    EXPECT_EQ(ev.tx_id, 0u);
    EXPECT_NE(ev.seq, 0u);
    // Handed out in place, inside the ring.
    EXPECT_GE(ev.payload, end.rx_ring.data());
    EXPECT_LT(ev.payload, end.rx_ring.data() + end.rx_ring.size());
    qn_event_release(ctx(), &ev);
    EXPECT_EQ(qn_poll(ctx(), 0, &ev), -13);
    EXPECT_EQ(end.counters().malformed, 0u);
}

TEST_F(Rx, ReliableFrameTwiceIsDeliveredOnceAndAcknowledgedTwice) {
    const Bytes f = data(1, 0x10, 5, {0xAA});
    ASSERT_EQ(feed(f), 0);
    auto evs = poll();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, QN_EVENT_RELIABLE_DATA);
    EXPECT_EQ(evs[0].peer_session, kPeer);
    ASSERT_EQ(end.sink.offered.size(), 1u);
    EXPECT_EQ(end.sink.offered[0].frame, encode_frame(end.config, QN_FRAME_ACK, 0, 0, kPeer, 5));
    ASSERT_EQ(feed(f), 0);
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(end.counters().duplicates, 1u);
    ASSERT_EQ(end.sink.offered.size(), 2u);
    EXPECT_EQ(end.sink.offered[1].frame, end.sink.offered[0].frame);
}

TEST_F(Rx, OnlyTheLastAcceptedFrameCountsAsDuplicate) {
    ASSERT_EQ(feed(cat(cat(data(1, 1, 5, {5}), data(1, 1, 6, {6})), data(1, 1, 5, {5}))), 0);
    auto evs = poll();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(end.counters().duplicates, 0u);
    // A new session with the same sequence is not a duplicate either.
    ASSERT_EQ(feed(data(1, 1, 5, {5}, kPeer + 1)), 0);
    EXPECT_EQ(poll().size(), 1u);
    EXPECT_EQ(acks_sent(), 4u);
}

TEST_F(Rx, OutstandingEventHoldsReceptionButNotTheTimer) {
    ASSERT_EQ(feed(cat(data(0, 1, 0, {1}), data(0, 1, 0, {2}))), 0);
    qn_event_t first{};
    ASSERT_EQ(qn_poll(ctx(), 0, &first), 0);
    EXPECT_EQ(first.payload[0], 1);
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 9, "x", 1, 0, &id), 0);
    qn_event_t ev{};
    EXPECT_EQ(qn_poll(ctx(), 10, &ev), -13);  // the second frame waits
    EXPECT_EQ(qn_poll(ctx(), 20, &ev), -13);  // the timer still retransmits
    EXPECT_EQ(end.sink.offered.size(), 2u);
    EXPECT_EQ(first.payload[0], 1);           // the payload is still intact
    // Releasing with another sequence does nothing.
    qn_event_t wrong = first;
    wrong.seq += 1;
    qn_event_release(ctx(), &wrong);
    EXPECT_EQ(qn_poll(ctx(), 21, &ev), -13);
    qn_event_release(ctx(), &first);
    qn_event_release(ctx(), &first);  // twice: no effect
    ASSERT_EQ(qn_poll(ctx(), 22, &ev), 0);
    EXPECT_EQ(ev.kind, QN_EVENT_DATA);
    EXPECT_EQ(ev.payload[0], 2);
    EXPECT_EQ(ev.seq, first.seq + 1);
    qn_event_release(ctx(), &ev);
}

TEST_F(Rx, FullRingFeedOverflowsAndNextPollDropsReadable) {
    const Bytes f = data(0, 1, 0, Bytes(200, 7));
    ASSERT_EQ(feed(f), 0);
    size_t used = 0;
    EXPECT_EQ(qn_feed_bytes(ctx(), f.data(), f.size(), &used), -34);
    EXPECT_LT(used, f.size());
    EXPECT_EQ(used, end.rx_ring.size() - f.size());
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(end.counters().overflows, 1u);
    EXPECT_EQ(qn_rx_ring_readable(&ctx()->rx_ring), 0u);
    // The stream resynchronises on the next frame boundary.
    ASSERT_EQ(feed(cat({0x00}, f)), 0);
    EXPECT_EQ(poll().size(), 1u);
}

TEST_F(Rx, BadKindCrcAndCobsAreCountedWithoutEvents) {
    qn_config_t crc_cfg = arm_config(kOwn);
    crc_cfg.crc_kind = QN_CRC_16_CCITT_FALSE;
    LinkEnd crc_end(crc_cfg);
    Bytes good = encode_frame(crc_cfg, QN_FRAME_DATA, 0, 0x0404, 0, 0, {1, 2, 3});
    ASSERT_EQ(good[5], 0x01);  // 02 A4 | 06 04 04 01 02 03 ...: the first payload byte
    good[5] ^= 0x10;           // the CRC no longer matches
    size_t used = 0;
    ASSERT_EQ(qn_feed_bytes(&crc_end.ctx, good.data(), good.size(), &used), 0);
    qn_event_t ev{};
    EXPECT_EQ(qn_poll(&crc_end.ctx, 0, &ev), -13);
    EXPECT_EQ(crc_end.counters().crc_errors, 1u);

    // First byte 0xA7 (code 3), then a COBS block that runs past its frame, then bad version.
    ASSERT_EQ(feed({0x05, 0xA7, 0x01, 0x02, 0x03, 0x00}), 0);
    ASSERT_EQ(feed({0x05, 0x11, 0x00}), 0);
    ASSERT_EQ(feed({0x05, 0xA8, 0x01, 0x02, 0x03, 0x00}), 0);
    EXPECT_TRUE(poll().empty());
    const auto c = end.counters();
    EXPECT_EQ(c.bad_kind, 1u);
    EXPECT_EQ(c.malformed, 2u);
    EXPECT_EQ(c.crc_errors, 0u);
}

TEST_F(Rx, PayloadAboveMaxIsDroppedUncounted) {
    qn_config_t small = arm_config(kOwn);
    small.max_payload = 8;
    LinkEnd e(small);
    qn_config_t big = small;
    big.max_payload = 16;
    const Bytes f = encode_frame(big, QN_FRAME_DATA, 0, 1, 0, 0, Bytes(9, 1));
    size_t used = 0;
    ASSERT_EQ(qn_feed_bytes(&e.ctx, f.data(), f.size(), &used), 0);
    qn_event_t ev{};
    EXPECT_EQ(qn_poll(&e.ctx, 0, &ev), -13);
    const auto c = e.counters();
    EXPECT_EQ(c.malformed + c.overflows + c.crc_errors + c.bad_kind, 0u);
}

// A frame that crosses the physical end of the ring is copied out and delivered from rx_frame.
TEST_F(Rx, FrameAcrossTheRingEndIsCopiedOut) {
    const Bytes filler = data(0, 1, 0, Bytes(150, 3));
    const Bytes f = data(1, 2, 1, Bytes(180, 4));
    ASSERT_EQ(feed(filler), 0);
    ASSERT_EQ(poll().size(), 1u);
    ASSERT_EQ(feed(f), 0);  // starts at 155 of 275: wraps
    qn_event_t ev{};
    ASSERT_EQ(qn_poll(ctx(), 0, &ev), 0);
    EXPECT_EQ(ev.len, 180u);
    EXPECT_EQ(ev.payload, end.rx_frame.data() + 16);
    EXPECT_EQ(Bytes(ev.payload, ev.payload + ev.len), Bytes(180, 4));
    EXPECT_EQ(qn_rx_ring_readable(&ctx()->rx_ring), 0u);  // ring bytes dropped at once
    qn_event_release(ctx(), &ev);
}

// Initialises the end's context again, on its own buffers but a receive ring of the test's.
int init_with_ring(LinkEnd& e, const qn_config_t& cfg, Bytes& ring) {
    qn_storage_t st = e.storage();
    st.rx_ring = {ring.data(), ring.size()};
    return qn_init(&e.ctx, &cfg, &st);
}

// A frame too long for rx_frame cannot be copied out: it is dropped as an overflow.
TEST(RxBigRing, FrameTooLongToCopyIsAnOverflow) {
    qn_config_t cfg = arm_config(kOwn);
    cfg.max_payload = 16;
    LinkEnd e(cfg);
    Bytes ring(1000);
    ASSERT_EQ(init_with_ring(e, cfg, ring), 0);
    size_t used = 0;
    Bytes pad(990, 0x00);  // moves the positions near the end
    ASSERT_EQ(qn_feed_bytes(&e.ctx, pad.data(), pad.size(), &used), 0);
    qn_event_t ev{};
    EXPECT_EQ(qn_poll(&e.ctx, 0, &ev), -13);
    Bytes run(e.rx_frame.size() + 1, 0x41);
    run.push_back(0x00);
    ASSERT_EQ(qn_feed_bytes(&e.ctx, run.data(), run.size(), &used), 0);
    EXPECT_EQ(qn_poll(&e.ctx, 0, &ev), -13);
    EXPECT_EQ(e.counters().overflows, 1u);
    EXPECT_EQ(qn_rx_ring_readable(&e.ctx.rx_ring), 0u);
}

// A ring full of bytes without a delimiter (noise, boot text, an over-long frame) is cleared and
// counted; the rest of that run is skipped up to the next delimiter, and reception goes on.
TEST_F(Rx, FullRingWithoutDelimiterIsClearedAndResynchronised) {
    const Bytes noise(end.rx_ring.size(), 0x5A);
    size_t used = 0;
    ASSERT_EQ(qn_feed_bytes(ctx(), noise.data(), noise.size(), &used), 0);
    qn_poll_hint_t h{};
    ASSERT_EQ(qn_poll_get_hint(ctx(), 0, &h), 0);
    EXPECT_EQ(h.ready, 1u);
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(end.counters().overflows, 1u);
    EXPECT_EQ(qn_rx_ring_readable(&ctx()->rx_ring), 0u);
    // The tail of the same run, which could otherwise decode as a frame, is skipped.
    const Bytes tail_looks_valid = data(0, 9, 0, {9});
    ASSERT_EQ(feed(Bytes(40, 0x5A)), 0);
    EXPECT_TRUE(poll().empty());
    ASSERT_EQ(feed(tail_looks_valid), 0);
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(end.counters().malformed, 0u);
    ASSERT_EQ(feed(data(0, 3, 0, {3})), 0);
    auto evs = poll();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].msg_id, 3);
}

TEST(RxBigRing, RunLongerThanAnyFrameIsDroppedBeforeTheRingFills) {
    qn_config_t cfg = arm_config(kOwn);
    cfg.max_payload = 16;  // a raw frame of 32 bytes at most, a COBS run of 33 at most
    LinkEnd e(cfg);
    Bytes ring(4096);
    ASSERT_EQ(init_with_ring(e, cfg, ring), 0);
    e.sink.install(&e.ctx);
    size_t used = 0;
    const Bytes run33(33, 0x42);
    ASSERT_EQ(qn_feed_bytes(&e.ctx, run33.data(), run33.size(), &used), 0);
    qn_event_t ev{};
    EXPECT_EQ(qn_poll(&e.ctx, 0, &ev), -13);
    EXPECT_EQ(qn_rx_ring_readable(&e.ctx.rx_ring), 33u);  // could still be a frame
    ASSERT_EQ(qn_feed_bytes(&e.ctx, run33.data(), 1, &used), 0);
    EXPECT_EQ(qn_poll(&e.ctx, 0, &ev), -13);
    EXPECT_EQ(qn_rx_ring_readable(&e.ctx.rx_ring), 0u);
    EXPECT_EQ(e.counters().overflows, 1u);
    const Bytes f = encode_frame(cfg, QN_FRAME_DATA, 0, 5, 0, 0, {1});
    const Bytes resume = cat({0x42, 0x00}, f);
    ASSERT_EQ(qn_feed_bytes(&e.ctx, resume.data(), resume.size(), &used), 0);
    ASSERT_EQ(qn_poll(&e.ctx, 0, &ev), 0);
    EXPECT_EQ(ev.msg_id, 5);
}

TEST_F(Rx, RecoverResetDropsReadableBytes) {
    ASSERT_EQ(feed({0x03, 0x11}), 0);
    ASSERT_EQ(qn_feed_recover_reset(ctx()), 0);
    EXPECT_EQ(qn_rx_ring_readable(&ctx()->rx_ring), 0u);
    ASSERT_EQ(feed(data(0, 1, 0, {1})), 0);
    qn_event_t ev{};
    ASSERT_EQ(qn_poll(ctx(), 0, &ev), 0);
    EXPECT_EQ(qn_feed_recover_reset(ctx()), -34);
    qn_event_release(ctx(), &ev);
    EXPECT_EQ(qn_feed_recover_reset(nullptr), -1);
    qn_config_t raw = arm_config(1);
    raw.framing = QN_FRAMING_RAW;
    LinkEnd r(raw);
    EXPECT_EQ(qn_feed_recover_reset(&r.ctx), -3);
}

TEST_F(Rx, FeedArgumentChecks) {
    size_t used = 9;
    EXPECT_EQ(qn_feed_bytes(nullptr, "a", 1, &used), -1);
    EXPECT_EQ(qn_feed_bytes(ctx(), nullptr, 1, &used), -1);
    EXPECT_EQ(qn_feed_bytes(ctx(), "a", 1, nullptr), -1);
    EXPECT_EQ(qn_feed_bytes(ctx(), nullptr, 0, &used), 0);
    qn_ctx zero{};
    EXPECT_EQ(qn_feed_bytes(&zero, "a", 1, &used), -2);
    EXPECT_EQ(used, 0u);
    qn_config_t raw = arm_config(1);
    raw.framing = QN_FRAMING_RAW;
    LinkEnd r(raw);
    EXPECT_EQ(qn_feed_bytes(&r.ctx, "a", 1, &used), -3);
    qn_rx_counters_t c{};
    EXPECT_EQ(qn_rx_get_counters(nullptr, &c), -1);
    EXPECT_EQ(qn_rx_get_counters(&zero, &c), -2);
    qn_event_t ev{};
    EXPECT_EQ(qn_poll(nullptr, 0, &ev), -1);
    EXPECT_EQ(qn_poll(&zero, 0, &ev), -2);
    qn_event_release(nullptr, &ev);
    qn_event_release(ctx(), nullptr);
}

// A COBS unit fed through qn_feed_unit is appended to the byte stream.
TEST_F(Rx, FeedUnitOnCobsFeedsBytes) {
    const Bytes f = data(0, 8, 0, {8});
    ASSERT_EQ(qn_feed_unit(ctx(), f.data(), f.size()), 0);
    EXPECT_EQ(poll().size(), 1u);
}

TEST_F(Rx, HintFollowsTheAckTimer) {
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 1, "x", 1, 1000, &id), 0);
    qn_poll_hint_t h{};
    ASSERT_EQ(qn_poll_get_hint(ctx(), 1005, &h), 0);
    EXPECT_EQ(h.ready, 0u);
    EXPECT_EQ(h.timeout_ms, 15u);
    ASSERT_EQ(qn_poll_get_hint(ctx(), 1025, &h), 0);
    EXPECT_EQ(h.ready, 1u);
    EXPECT_EQ(h.timeout_ms, 0u);
    EXPECT_EQ(qn_poll_get_hint(ctx(), 0, nullptr), -1);
    EXPECT_EQ(qn_poll_get_hint(nullptr, 0, &h), -1);
    EXPECT_EQ(h.timeout_ms, QN_NO_DEADLINE);
    // Input with a delimiter makes it ready; an unfinished frame does not.
    LinkEnd idle(arm_config(5));
    ASSERT_EQ(qn_poll_get_hint(&idle.ctx, 0, &h), 0);
    EXPECT_EQ(h.ready, 0u);
    size_t used = 0;
    ASSERT_EQ(qn_feed_bytes(&idle.ctx, "\x03\x11\x22", 3, &used), 0);
    ASSERT_EQ(qn_poll_get_hint(&idle.ctx, 0, &h), 0);
    EXPECT_EQ(h.ready, 0u);
    ASSERT_EQ(qn_feed_bytes(&idle.ctx, "\x00", 1, &used), 0);
    ASSERT_EQ(qn_poll_get_hint(&idle.ctx, 0, &h), 0);
    EXPECT_EQ(h.ready, 1u);
}

// While an acknowledgement waits for the sink, poll takes no input; the hint does not call it
// ready, which would only make the owner spin.
TEST_F(Rx, HintIgnoresInputWhileAnAckIsPending) {
    end.sink.default_result = QN_SINK_BUSY;
    ASSERT_EQ(feed(cat(data(1, 1, 1, {1}), data(0, 2, 0, {2}))), 0);
    qn_event_t ev{};
    ASSERT_EQ(qn_poll(ctx(), 0, &ev), 0);
    qn_event_release(ctx(), &ev);
    qn_poll_hint_t h{};
    ASSERT_EQ(qn_poll_get_hint(ctx(), 0, &h), 0);
    EXPECT_EQ(h.ready, 0u);
    EXPECT_EQ(qn_poll(ctx(), 0, &ev), -13);
    end.sink.default_result = QN_SINK_WRITTEN;
    ASSERT_EQ(qn_poll(ctx(), 0, &ev), 0);  // the ACK goes, then the next frame comes in
    EXPECT_EQ(ev.msg_id, 2);
    qn_event_release(ctx(), &ev);
}

// ---------------------------------------------------------------- units

struct RxUnits : testing::TestWithParam<uint32_t> {
    qn_config_t cfg = [] {
        qn_config_t c = arm_config(kOwn);
        c.framing = GetParam();
        c.crc_kind = QN_CRC_32C;
        return c;
    }();
};

TEST_P(RxUnits, FedUnitsDeliverOneAtATime) {
    LinkEnd e(cfg);
    const Bytes a = encode_frame(cfg, QN_FRAME_DATA, 1, 7, kPeer, 3, {1, 2});
    const Bytes b = encode_frame(cfg, QN_FRAME_DATA, 0, 8, 0, 0, {3});
    ASSERT_EQ(qn_feed_unit(&e.ctx, a.data(), a.size()), 0);
    EXPECT_EQ(qn_feed_unit(&e.ctx, b.data(), b.size()), -34);  // an event is pending
    qn_event_t ev{};
    ASSERT_EQ(qn_poll(&e.ctx, 0, &ev), 0);
    EXPECT_EQ(ev.kind, QN_EVENT_RELIABLE_DATA);
    EXPECT_EQ(ev.payload, e.rx_frame.data() + (GetParam() == QN_FRAMING_LEN_PREFIX ? 18 : 16));
    EXPECT_EQ(qn_feed_unit(&e.ctx, b.data(), b.size()), -34);  // and now outstanding
    qn_event_release(&e.ctx, &ev);
    ASSERT_EQ(qn_feed_unit(&e.ctx, b.data(), b.size()), 0);
    ASSERT_EQ(qn_poll(&e.ctx, 0, &ev), 0);
    EXPECT_EQ(ev.msg_id, 8);
    qn_event_release(&e.ctx, &ev);
    EXPECT_EQ(e.sink.offered.size(), 1u);  // one ACK
    Bytes too_long(e.rx_frame.size() + 1, 1);
    EXPECT_EQ(qn_feed_unit(&e.ctx, too_long.data(), too_long.size()), -37);
}

TEST_P(RxUnits, QueuedUnitsStayUntilRelease) {
    LinkEnd e(cfg, 4);
    veltor::test::Wire w;
    w.inject(encode_frame(cfg, QN_FRAME_DATA, 0, 1, 0, 0, {1}));
    w.inject(encode_frame(cfg, QN_FRAME_DATA, 0, 2, 0, 0, {2}));
    ASSERT_EQ(w.deliver(&e.ctx), 2u);
    qn_event_t ev{};
    ASSERT_EQ(qn_poll(&e.ctx, 0, &ev), 0);
    EXPECT_EQ(ev.msg_id, 1);
    EXPECT_EQ(ev.payload, e.units.data() + (GetParam() == QN_FRAMING_LEN_PREFIX ? 6 : 4));
    EXPECT_EQ(qn_rx_unit_consumer_peek(&e.ctx).data, e.units.data());  // held
    qn_event_release(&e.ctx, &ev);
    ASSERT_EQ(qn_poll(&e.ctx, 0, &ev), 0);
    EXPECT_EQ(ev.msg_id, 2);
    qn_event_release(&e.ctx, &ev);
    EXPECT_FALSE(qn_rx_unit_consumer_has_data(&e.ctx));
}

INSTANTIATE_TEST_SUITE_P(Framings, RxUnits,
                         testing::Values(uint32_t{QN_FRAMING_RAW}, uint32_t{QN_FRAMING_LEN_PREFIX}));

TEST(RxLenPrefix, UnitChecks) {
    qn_config_t cfg = arm_config(kOwn);
    cfg.framing = QN_FRAMING_LEN_PREFIX;
    cfg.max_unit = 300;
    const Bytes f = encode_frame(cfg, QN_FRAME_DATA, 0, 0x0102, 0, 0, {0x11});  // 00 05 + frame
    ASSERT_EQ(f[0], 0x00);
    ASSERT_EQ(f[1], 0x05);
    struct Case {
        const char* name;
        Bytes unit;
        int rc;
    } cases[] = {
        {"exact", f, 0},
        {"zero padding", cat(f, {0, 0, 0}), 0},
        {"non-zero after", cat(f, {0x01}), -20},
        {"one byte", {0x00}, -20},
        {"short of its length", Bytes(f.begin(), f.end() - 1), -20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkEnd e(cfg);
        EXPECT_EQ(qn_feed_unit(&e.ctx, c.unit.data(), c.unit.size()), c.rc);
        EXPECT_EQ(e.counters().malformed, c.rc == 0 ? 0u : 1u);
        qn_event_t ev{};
        EXPECT_EQ(qn_poll(&e.ctx, 0, &ev), c.rc == 0 ? 0 : -13);
    }
    // A unit announcing more than max_unit is malformed, even though its frame would decode;
    // without the limit the frame's payload is merely too long and dropped uncounted.
    for (uint64_t max_unit : {uint64_t{280}, uint64_t{0}}) {
        qn_config_t big = cfg;
        big.max_payload = 512;
        const Bytes over = encode_frame(big, QN_FRAME_DATA, 0, 1, 0, 0, Bytes(280, 1));  // L = 284
        qn_config_t lim = cfg;
        lim.max_unit = max_unit;
        LinkEnd e(lim);
        Bytes units(2 * 400);
        qn_rx_unit_queue_config_t uq{units.data(), units.size(), 400, 2};
        ASSERT_EQ(qn_rx_unit_queue_init(&e.ctx, &uq), 0);
        veltor::test::Wire w;
        w.inject(over);
        ASSERT_EQ(w.deliver(&e.ctx), 1u);
        qn_event_t ev{};
        EXPECT_EQ(qn_poll(&e.ctx, 0, &ev), -13);
        EXPECT_EQ(e.counters().malformed, max_unit != 0 ? 1u : 0u);
        EXPECT_FALSE(qn_rx_unit_consumer_has_data(&e.ctx));
    }
    // The same checks on queued units: a malformed unit is counted and consumed.
    LinkEnd q(cfg, 2);
    veltor::test::Wire w;
    w.inject(cat(f, {0x01}));
    w.inject(f);
    ASSERT_EQ(w.deliver(&q.ctx), 2u);
    qn_event_t ev{};
    ASSERT_EQ(qn_poll(&q.ctx, 0, &ev), 0);
    EXPECT_EQ(ev.msg_id, 0x0102);
    EXPECT_EQ(q.counters().malformed, 1u);
}

TEST(RxRaw, ZeroLengthUnitIsRefused) {
    qn_config_t cfg = arm_config(kOwn);
    cfg.framing = QN_FRAMING_RAW;
    LinkEnd e(cfg);
    EXPECT_EQ(qn_feed_unit(&e.ctx, nullptr, 0), -1);
    EXPECT_EQ(qn_feed_unit(&e.ctx, nullptr, 3), -1);
    const Bytes bad = {0xA4, 0x01, 0x00, 0x01};
    EXPECT_EQ(qn_feed_unit(&e.ctx, bad.data(), bad.size()), -20);
    EXPECT_EQ(e.counters().malformed, 1u);
}

}  // namespace
