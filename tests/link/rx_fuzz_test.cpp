// Random and mutated input through the whole receive path, for every framing and CRC kind. Run
// under the address and undefined-behaviour sanitizers this checks that hostile bytes from the
// wire give clear codes and counters, never a crash or an access outside the caller's buffers.
#include <gtest/gtest.h>

#include <random>

#include "link/quillnet.h"
#include "tests/support/link_wire.h"

namespace {

using veltor::test::arm_config;
using veltor::test::Bytes;
using veltor::test::encode_frame;
using veltor::test::LinkEnd;

// One receive configuration under test: a framing kind, a CRC kind, and how many queued unit slots
// the end gets; a non-zero slot count routes input through the wire instead of direct unit
// feeding.
struct Variant {
    uint32_t framing, crc;
    uint8_t unit_slots;
};

class RxFuzz : public testing::TestWithParam<Variant> {};

// True only when the whole range p..p+n lies within buf; an empty buffer never contains anything.
bool inside(const uint8_t* p, size_t n, const Bytes& buf) {
    return !buf.empty() && p >= buf.data() && p + n <= buf.data() + buf.size();
}

TEST_P(RxFuzz, HostileInputNeverBreaksTheContext) {
    const Variant v = GetParam();
    qn_config_t cfg = arm_config(0x99);
    cfg.framing = v.framing;
    cfg.crc_kind = v.crc;
    cfg.max_payload = 64;
    LinkEnd end(cfg, v.unit_slots);
    // Seeded from the variant so each combination sees its own yet repeatable stream, e.g. framing
    // 2, crc 1, 2 slots gives seed 23.
    std::mt19937 rng(v.framing * 10 + v.crc + v.unit_slots);
    veltor::test::Wire wire;
    uint64_t delivered = 0;
    for (int iter = 0; iter < 6000; ++iter) {
        Bytes in;
        // One input in four is noise, two in four a damaged frame, one in four an intact frame.
        switch (rng() % 4) {
            case 0:  // pure noise
                in.resize(rng() % 100);
                // About a third of the noise bytes are zero, so delimiters turn up often and split
                // the noise into many short runs.
                for (auto& b : in) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
                break;
            case 1:  // a valid frame, damaged
            case 2: {
                // Up to 69 bytes, so some payloads exceed max_payload of 64 and take the over-long
                // drop path.
                Bytes pl(rng() % 70);
                for (auto& b : pl) b = static_cast<uint8_t>(rng());
                const int32_t kind = rng() % 5 == 0 ? QN_FRAME_ACK : QN_FRAME_DATA;
                const uint8_t rel = kind == QN_FRAME_ACK ? 0 : static_cast<uint8_t>(rng() % 2);
                if (kind == QN_FRAME_ACK) pl.clear();
                in = encode_frame(cfg, kind, rel, kind == QN_FRAME_ACK ? 0 : 1 + rng() % 9,
                                  rel || kind == QN_FRAME_ACK ? 1 + rng() % 3 : 0, rng() % 4, pl);
                // Zero to two single-bit flips, then one input in five is truncated to a random
                // shorter length.
                const int cuts = static_cast<int>(rng() % 3);
                for (int k = 0; k < cuts && !in.empty(); ++k)
                    in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                if (rng() % 5 == 0 && !in.empty()) in.resize(rng() % in.size());
                break;
            }
            default:  // a valid frame
                in = encode_frame(cfg, QN_FRAME_DATA, 0, 5, 0, 0, Bytes(rng() % 65, 0x33));
                break;
        }
        if (cfg.framing == QN_FRAMING_COBS || v.unit_slots != 0) {
            if (!in.empty()) wire.inject(in);
            wire.deliver(&end.ctx);
        } else {
            // An empty input is passed as a null pointer with length zero; only zero or a negative
            // code is accepted.
            const int rc = qn_feed_unit(&end.ctx, in.empty() ? nullptr : in.data(), in.size());
            EXPECT_LE(rc, 0);
        }
        for (int k = 0; k < 3; ++k) {
            qn_event_t ev{};
            const int rc = qn_poll(&end.ctx, static_cast<uint32_t>(iter), &ev);
            // Poll may only succeed or report nothing ready; any other code fails the test at
            // once.
            ASSERT_TRUE(rc == 0 || rc == -13) << rc;
            if (rc != 0) break;
            if (ev.kind == QN_EVENT_DATA || ev.kind == QN_EVENT_RELIABLE_DATA) {
                ASSERT_LE(ev.len, cfg.max_payload);
                // The payload must point into one of the caller's own buffers, never outside them.
                ASSERT_TRUE(inside(ev.payload, ev.len, end.rx_ring) ||
                            inside(ev.payload, ev.len, end.rx_frame) ||
                            inside(ev.payload, ev.len, end.units));
                ++delivered;
                // One event in eight is left unreleased, so later polls run while an event is
                // still outstanding.
                if (rng() % 8 != 0) qn_event_release(&end.ctx, &ev);  // sometimes late
            }
        }
        if (rng() % 16 == 0) {
            // Release whatever is outstanding so reception continues.
            qn_event_t e{};
            e.kind = QN_EVENT_DATA;
            // Releasing by the context's current event sequence frees whatever was left held, so
            // reception can continue.
            e.seq = end.ctx.rx_event_seq;
            qn_event_release(&end.ctx, &e);
        }
    }
    EXPECT_GT(delivered, 0u);
    const auto c = end.counters();
    // Hostile input must have tripped at least one error counter.
    EXPECT_GT(c.malformed + c.crc_errors + c.bad_kind, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, RxFuzz,
                         testing::Values(Variant{0, 0, 0}, Variant{0, 1, 0}, Variant{0, 2, 0},
                                         Variant{1, 0, 0}, Variant{1, 2, 3}, Variant{2, 0, 0},
                                         Variant{2, 1, 2}, Variant{2, 2, 0}));

}  // namespace
