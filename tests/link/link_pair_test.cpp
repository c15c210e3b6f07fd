// Two link contexts joined back to back through the test wire: reliable delivery with
// retransmission, duplicate suppression, CRC errors, resynchronisation after garbage, and timers
// across the 32-bit wrap of the millisecond clock.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "link/quillnet.h"
#include "tests/support/link_wire.h"

namespace {

using veltor::test::arm_config;
using veltor::test::Bytes;
using veltor::test::LinkEnd;
using veltor::test::LinkPair;
using veltor::test::WireFaults;

constexpr uint64_t kA = 0xAAAA0001, kB = 0xBBBB0002;

qn_config_t config(uint64_t session, uint32_t framing, uint32_t crc, uint16_t retries = 2) {
    qn_config_t c = arm_config(session);
    c.framing = framing;
    c.crc_kind = crc;
    c.max_retransmits = retries;
    return c;
}

Bytes message(int i) {
    Bytes b(1 + (i * 37) % 200);
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>((i * 31 + k * 7) % 5 == 0 ? 0 : i + k);
    return b;
}

// Sends n messages reliably from a to b, one after the other; true when each was acknowledged.
bool send_reliably(LinkPair& p, int n, int max_steps_each = 2000) {
    for (int i = 0; i < n; ++i) {
        const Bytes m = message(i);
        uint32_t id = 0;
        if (qn_send_reliable(&p.a.ctx, static_cast<uint16_t>(0x100 + i), m.data(), m.size(),
                             p.clock.now_ms, &id) != 0)
            return false;
        const size_t taken = p.a.taken.size();
        if (!p.run_until([&] { return p.a.taken.size() > taken; }, max_steps_each)) return false;
        if (p.a.taken.back().state != QN_TX_DONE) return false;
    }
    return true;
}

struct Variant {
    uint32_t framing, crc;
    uint8_t unit_slots;
};

class Pair : public testing::TestWithParam<Variant> {};

TEST_P(Pair, CleanWireDeliversBothWays) {
    const Variant v = GetParam();
    LinkPair p(config(kA, v.framing, v.crc), config(kB, v.framing, v.crc), {}, {}, v.unit_slots);
    ASSERT_TRUE(send_reliably(p, 20));
    ASSERT_EQ(p.b.received.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(p.b.received[static_cast<size_t>(i)].payload, message(i));
        EXPECT_EQ(p.b.received[static_cast<size_t>(i)].ev.kind, QN_EVENT_RELIABLE_DATA);
        EXPECT_EQ(p.b.received[static_cast<size_t>(i)].ev.peer_session, kA);
    }
    const Bytes m = {1, 0, 2};
    ASSERT_EQ(qn_send_unreliable(&p.b.ctx, 0x900, m.data(), m.size()), 0);
    ASSERT_TRUE(p.run_until([&] { return !p.a.received.empty(); }));
    EXPECT_EQ(p.a.received[0].payload, m);
    EXPECT_EQ(p.a.received[0].ev.kind, QN_EVENT_DATA);
    EXPECT_EQ(p.a.taken.size(), 20u);
    for (auto& t : p.a.taken) EXPECT_EQ(t.retransmits, 0);
}

// Drops and duplicates without reordering: every message arrives exactly once, in order.
TEST_P(Pair, LossyWireDeliversExactlyOnce) {
    const Variant v = GetParam();
    WireFaults f{};
    f.drop = 0.3;
    f.duplicate = 0.3;
    f.seed = 42;
    WireFaults g = f;
    g.seed = 43;
    LinkPair p(config(kA, v.framing, v.crc, 40), config(kB, v.framing, v.crc, 40), f, g,
               v.unit_slots);
    ASSERT_TRUE(send_reliably(p, 60));
    ASSERT_EQ(p.b.received.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(p.b.received[static_cast<size_t>(i)].payload, message(i));
    EXPECT_GT(p.a_to_b.dropped + p.b_to_a.dropped, 0u);
    EXPECT_GT(p.b.counters().duplicates, 0u);
    uint32_t retransmits = 0;
    for (auto& t : p.a.taken) retransmits += t.retransmits;
    EXPECT_GT(retransmits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Framings, Pair,
                         testing::Values(Variant{0, 0, 0}, Variant{0, 1, 0}, Variant{0, 2, 0},
                                         Variant{1, 2, 0}, Variant{1, 0, 4}, Variant{2, 1, 0},
                                         Variant{2, 2, 3}));

// Reordering can bring back a copy of a frame older than the last accepted one; only the last
// accepted frame is remembered, so such a copy is delivered again. Nothing is lost.
TEST(PairReorder, EveryMessageArrives) {
    WireFaults f{};
    f.drop = 0.2;
    f.duplicate = 0.3;
    f.reorder = 0.3;
    f.seed = 7;
    LinkPair p(config(kA, 0, 2, 40), config(kB, 0, 2, 40), f, f);
    ASSERT_TRUE(send_reliably(p, 50));
    std::vector<Bytes> first_seen;
    for (auto& r : p.b.received)
        if (first_seen.empty() || first_seen.back() != r.payload)
            if (std::find(first_seen.begin(), first_seen.end(), r.payload) == first_seen.end())
                first_seen.push_back(r.payload);
    ASSERT_EQ(first_seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(first_seen[static_cast<size_t>(i)], message(i));
    EXPECT_GT(p.a_to_b.reordered + p.b_to_a.reordered, 0u);
}

// Flipped bits are caught by the CRC; no damaged payload is delivered.
TEST(PairFlips, CrcCatchesDamage) {
    for (uint32_t framing : {0u, 1u, 2u}) {
        for (uint32_t crc : {1u, 2u}) {
            WireFaults f{};
            f.flip = 0.3;
            f.seed = 11 + framing * 3 + crc;
            LinkPair p(config(kA, framing, crc, 40), config(kB, framing, crc, 40), f, f);
            ASSERT_TRUE(send_reliably(p, 40)) << framing << "/" << crc;
            ASSERT_EQ(p.b.received.size(), 40u);
            for (int i = 0; i < 40; ++i)
                EXPECT_EQ(p.b.received[static_cast<size_t>(i)].payload, message(i));
            const auto cb = p.b.counters();
            const auto ca = p.a.counters();
            EXPECT_GT(cb.crc_errors + cb.malformed + ca.crc_errors + ca.malformed, 0u);
            EXPECT_GT(p.a_to_b.flipped, 0u);
        }
    }
}

TEST(PairGarbage, StreamResynchronisesAfterGarbage) {
    LinkPair p(config(kA, 0, 0), config(kB, 0, 0));
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        Bytes junk(rng() % 120);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        if (round % 4 == 0) std::fill(junk.begin(), junk.end(), 0x5A);  // no delimiter at all
        p.a_to_b.inject(junk);
        p.a_to_b.inject({0x00});
        const Bytes m = message(round);
        uint32_t id = 0;
        ASSERT_EQ(qn_send_reliable(&p.a.ctx, 7, m.data(), m.size(), p.clock.now_ms, &id), 0);
        const size_t before = p.b.received.size();
        ASSERT_TRUE(p.run_until([&] { return p.a.taken.size() == static_cast<size_t>(round + 1); }));
        ASSERT_GT(p.b.received.size(), before);
        EXPECT_EQ(p.b.received.back().payload, m);
    }
    EXPECT_GT(p.b.counters().malformed, 0u);
}

TEST(PairGarbage, BootTextLongerThanTheRingDoesNotStopReception) {
    LinkPair p(config(kA, 0, 2), config(kB, 0, 2));
    std::string boot;
    while (boot.size() < 3 * p.b.rx_ring.size()) boot += "controller boot: self test ok; ";
    p.a_to_b.inject(Bytes(boot.begin(), boot.end()));
    ASSERT_TRUE(send_reliably(p, 3));
    EXPECT_EQ(p.b.received.size(), 3u);
    EXPECT_GT(p.b.counters().overflows, 0u);
}

// Timers across the wrap of the 32-bit clock: retransmissions still fire every 20 ms.
TEST(PairClock, RetransmitsAcrossTheWrap) {
    WireFaults f{};
    f.drop = 0.4;
    f.seed = 5;
    LinkPair p(config(kA, 0, 0, 40), config(kB, 0, 0, 40), f, f);
    p.clock.now_ms = 0xFFFFFF00u;
    ASSERT_TRUE(send_reliably(p, 40));
    EXPECT_LT(p.clock.now_ms, 0x80000000u);  // the run crossed the wrap
    EXPECT_EQ(p.b.received.size(), 40u);
}

TEST(PairClock, TimesOutAcrossTheWrapWhenThePeerIsGone) {
    LinkPair p(config(kA, 0, 0), config(kB, 0, 0));
    p.a_to_b.drop_next = 100;
    p.clock.now_ms = 0xFFFFFFF5u;
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(&p.a.ctx, 1, "x", 1, p.clock.now_ms, &id), 0);
    ASSERT_TRUE(p.run_until([&] { return !p.a.taken.empty(); }, 200));
    EXPECT_EQ(p.a.taken[0].state, QN_TX_FAILED);
    EXPECT_EQ(p.a.taken[0].error, -31);
    EXPECT_EQ(p.a.taken[0].retransmits, 2);
    EXPECT_EQ(p.a_to_b.pushed, 3u);
    EXPECT_EQ(p.clock.now_ms, 0xFFFFFFF5u + 60u);
}

// An ACK that arrives while the frame is still with the sink is ignored; the timer resends and
// the peer's answer to the duplicate completes the slot.
TEST(PairAck, AckBeforeCompletionIsIgnoredAndTheDuplicateAnswerCompletes) {
    LinkPair p(config(kA, 0, 0), config(kB, 0, 0));
    p.a.sink.script = {QN_SINK_IN_FLIGHT};
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(&p.a.ctx, 1, "x", 1, 0, &id), 0);
    p.step();  // b receives and acknowledges
    p.step();  // a sees the ACK while its write is still in flight
    uint32_t s = 0;
    ASSERT_EQ(qn_tx_status(&p.a.ctx, id, &s), 0);
    EXPECT_EQ(s, QN_TX_AT_SINK);
    ASSERT_EQ(qn_tx_complete(&p.a.ctx, p.a.sink.offered[0].token, 0), 0);
    ASSERT_TRUE(p.run_until([&] { return !p.a.taken.empty(); }, 100));
    EXPECT_EQ(p.a.taken[0].state, QN_TX_DONE);
    EXPECT_EQ(p.a.taken[0].retransmits, 1);
    EXPECT_EQ(p.b.received.size(), 1u);
    EXPECT_EQ(p.b.counters().duplicates, 1u);
}

}  // namespace
