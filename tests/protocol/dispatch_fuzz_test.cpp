// Every decoder reached through the dispatcher with random and mutated payloads: sent as real
// frames over a link pair, and handed over as events whose payload lies in an exactly sized heap
// block, so that the sanitizer build catches a read past the end. The dispatcher must agree with
// the message's own decoder, and whatever it hands to a handler must encode again. Mutated wire
// frames then hit the receiving link, which must still dispatch a good message afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "protocol/okp_arm_dispatch.h"
#include "tests/protocol/message_table.h"
#include "tests/support/link_wire.h"

using namespace okp_test;
using veltor::test::arm_config;
using veltor::test::Bytes;
using veltor::test::LinkPair;

namespace {

struct Routed {
    const message_ops* ops = nullptr;
    int handled = 0;
    int reencode_failures = 0;
};

int32_t reencode(void* user, void* view, bool, uint16_t id, uint32_t) {
    auto* r = static_cast<Routed*>(user);
    ++r->handled;
    if (id != r->ops->id || encode(*r->ops, view).empty()) ++r->reencode_failures;
    return 0;
}

class Router {
public:
    Router() : buffers_(OKP_ARM_MESSAGE_COUNT), routed_(OKP_ARM_MESSAGE_COUNT) {
        std::memset(&table, 0, sizeof table);
        for (size_t i = 0; i < OKP_ARM_MESSAGE_COUNT; ++i) {
            routed_[i].ops = &all_messages()[i];
            table.entries[i] = {buffers_[i].bytes, &reencode, &routed_[i]};
        }
    }
    int reencode_failures() const {
        int n = 0;
        for (const Routed& r : routed_) n += r.reencode_failures;
        return n;
    }
    okp_arm_dispatch_table table;

private:
    std::vector<record_buffer> buffers_;
    std::vector<Routed> routed_;
};

// What the message's own decoder says about these bytes, read from an exactly sized copy.
uint32_t direct_status(uint16_t id, const Bytes& payload) {
    const int32_t n = okp_arm_message_find(id);
    if (n < 0) return 0;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[payload.size() ? payload.size() : 1]);
    if (!payload.empty()) std::memcpy(copy.get(), payload.data(), payload.size());
    record_buffer view;
    return all_messages()[static_cast<size_t>(n)].decode(copy.get(), payload.size(), view.bytes);
}

void expect_agrees(const okp_arm_dispatch_result& r, uint16_t id, const Bytes& payload) {
    if (okp_arm_message_find(id) < 0) {
        EXPECT_EQ(r.status, uint32_t{OKP_ARM_DISPATCH_UNKNOWN_MESSAGE});
        return;
    }
    const uint32_t expected = direct_status(id, payload);
    EXPECT_EQ(r.codec_status, expected);
    EXPECT_EQ(r.status, uint32_t{expected == 0 ? OKP_ARM_DISPATCH_HANDLED
                                               : OKP_ARM_DISPATCH_DECODE_FAILED});
}

}  // namespace

TEST(DispatchFuzz, RandomAndMutatedPayloadsAgreeWithTheDecoders) {
    LinkPair pair(arm_config(0x0123456789ABCDEFull), arm_config(0x0FEDCBA987654321ull));
    Router router;
    std::mt19937_64 rng(0xD15EA5E);
    int handled = 0, failed = 0;
    for (const message_ops& m : all_messages()) {
        SCOPED_TRACE(m.name);
        view_filler fill(m.id);
        for (int i = 0; i < 300; ++i) {
            Bytes payload;
            if (i % 4 == 0) {
                payload.resize(rng() % 257);
                for (auto& b : payload) b = static_cast<uint8_t>(rng());
            } else {
                record_buffer view{};
                if (i % 2) fill.widest(m.descriptor, view.bytes);
                else fill.random(m.descriptor, view.bytes);
                payload = mutate(encode(m, view.bytes), rng);
                if (payload.size() > 256) payload.resize(256);
            }
            // Now and then under another id, known or not.
            uint16_t id = m.id;
            if (i % 10 == 9) id = static_cast<uint16_t>(0x5100 + rng() % 0x1300);
            if (id == 0) id = 1;

            // As an event whose payload is exactly its bytes on the heap.
            std::unique_ptr<uint8_t[]> heap(new uint8_t[payload.size() ? payload.size() : 1]);
            if (!payload.empty()) std::memcpy(heap.get(), payload.data(), payload.size());
            qn_event_t forged{};
            forged.kind = QN_EVENT_DATA;
            forged.msg_id = id;
            forged.payload = heap.get();
            forged.len = payload.size();
            expect_agrees(okp_arm_dispatch_event(&pair.b.ctx, &forged, &router.table), id, payload);

            // As a real frame through the link.
            const bool reliable = rng() % 4 == 0;
            uint32_t tx = 0;
            ASSERT_EQ(reliable ? qn_send_reliable(&pair.a.ctx, id, payload.data(), payload.size(),
                                                  pair.clock.now_ms, &tx)
                               : qn_send_unreliable(&pair.a.ctx, id, payload.data(), payload.size()),
                      QN_OK);
            qn_event_t ev{};
            for (int step = 0; step < 20; ++step) {
                pair.a_to_b.deliver(&pair.b.ctx);
                if (qn_poll(&pair.b.ctx, pair.clock.now_ms, &ev) == QN_OK) break;
            }
            ASSERT_EQ(ev.msg_id, id);
            const okp_arm_dispatch_result r = okp_arm_dispatch_event(&pair.b.ctx, &ev, &router.table);
            expect_agrees(r, id, payload);
            ASSERT_EQ(pair.b.ctx.rx_outstanding, 0);
            (r.status == OKP_ARM_DISPATCH_HANDLED ? handled : failed)++;
            pair.b_to_a.deliver(&pair.a.ctx);
            pair.a.poll_all(pair.clock.now_ms);
            if (HasFailure()) return;
        }
    }
    EXPECT_EQ(router.reencode_failures(), 0);
    EXPECT_GT(handled, 0);  // some mutations stay valid
    EXPECT_GT(failed, 0);
}

TEST(DispatchFuzz, MutatedWireFramesNeverStopTheReceivePath) {
    LinkPair pair(arm_config(0x1111222233334444ull), arm_config(0x5555666677778888ull));
    Router router;
    std::mt19937_64 rng(0xF00D);
    const qn_config_t cfg = arm_config(0x1111222233334444ull);
    uint32_t results[8] = {};
    for (int i = 0; i < 2000; ++i) {
        const message_ops& m = all_messages()[rng() % OKP_ARM_MESSAGE_COUNT];
        view_filler fill(static_cast<uint64_t>(i));
        record_buffer view{};
        fill.random(m.descriptor, view.bytes);
        const bool reliable = rng() % 2 == 0;
        Bytes frame = veltor::test::encode_frame(cfg, QN_FRAME_DATA, reliable ? 1 : 0, m.id,
                                                 cfg.session_id, static_cast<uint32_t>(i),
                                                 encode(m, view.bytes));
        ASSERT_FALSE(frame.empty());
        // Damage the COBS body; keep the delimiter so that one frame stays one frame.
        Bytes body(frame.begin(), frame.end() - 1);
        body = mutate(body, rng);
        body.push_back(0x00);
        pair.a_to_b.inject(body);
        for (int step = 0; step < 4; ++step) {
            pair.a_to_b.deliver(&pair.b.ctx);
            qn_event_t ev{};
            while (qn_poll(&pair.b.ctx, pair.clock.now_ms, &ev) == QN_OK) {
                const okp_arm_dispatch_result r =
                    okp_arm_dispatch_event(&pair.b.ctx, &ev, &router.table);
                ASSERT_LE(r.status, uint32_t{OKP_ARM_DISPATCH_INVALID_ARGUMENT});
                ++results[r.status];
                ASSERT_EQ(pair.b.ctx.rx_outstanding, 0);
                ev = qn_event_t{};
            }
        }
        if (HasFailure()) return;
    }
    EXPECT_EQ(router.reencode_failures(), 0);
    EXPECT_EQ(results[OKP_ARM_DISPATCH_HANDLER_FAILED], 0u);

    // A good message still goes through.
    arm_status_view status{};
    view_filler(9).random(&okp_arm_arm_status_descriptor, &status);
    const uint32_t handled_before = router.table.handled;
    ASSERT_EQ(okp_arm_arm_status_send(&pair.a.ctx, &status, QN_TX_UNRELIABLE, 0).kind,
              uint32_t{OKP_ARM_SEND_OK});
    for (int step = 0; step < 20 && router.table.handled == handled_before; ++step) {
        pair.a_to_b.deliver(&pair.b.ctx);
        qn_event_t ev{};
        while (qn_poll(&pair.b.ctx, pair.clock.now_ms, &ev) == QN_OK)
            okp_arm_dispatch_event(&pair.b.ctx, &ev, &router.table);
    }
    EXPECT_EQ(router.table.handled, handled_before + 1);
}
