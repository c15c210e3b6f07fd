// Generic receive dispatch over two link contexts joined back to back: one end sends, the other
// polls its link and hands every event to okp_arm_dispatch_event. Each outcome is checked for
// its status, its counter (including a counter that has reached its limit) and the release of
// the received event; all 54 messages are routed to their own entry.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/okp_arm_dispatch.h"
#include "protocol/okp_arm_send.h"
#include "tests/protocol/message_table.h"
#include "tests/support/link_wire.h"

using namespace okp_test;
using veltor::test::arm_config;
using veltor::test::Bytes;
using veltor::test::LinkPair;

namespace {

constexpr uint64_t k_session_a = 0x5151515151515151ull;
constexpr uint64_t k_session_b = 0x7272727272727272ull;

// The seven counters in table order, so a case can name one and a loop can check them all.
constexpr uint32_t okp_arm_dispatch_table::*k_counters[] = {
    &okp_arm_dispatch_table::handled,          &okp_arm_dispatch_table::ignored_events,
    &okp_arm_dispatch_table::unknown_messages, &okp_arm_dispatch_table::missing_handlers,
    &okp_arm_dispatch_table::missing_buffers,  &okp_arm_dispatch_table::decode_failures,
    &okp_arm_dispatch_table::handler_failures,
};

struct Calls {
    int count = 0;
    bool reliable = false;
    uint16_t id = 0;
    uint32_t kind = 0;
    int32_t answer = 0;
    const void* view = nullptr;
    arm_status_view status{};
};

int32_t record_call(void* user, void* view, bool reliable, uint16_t id, uint32_t kind) {
    auto* c = static_cast<Calls*>(user);
    ++c->count;
    c->reliable = reliable;
    c->id = id;
    c->kind = kind;
    c->view = view;
    if (id == OKP_ARM_ID_arm_status) std::memcpy(&c->status, view, sizeof c->status);
    return c->answer;
}

arm_status_view sample_status() {
    arm_status_view v{};
    view_filler(3).random(&okp_arm_arm_status_descriptor, &v);
    v.has_seq = 1, v.seq = 0xC0FFEE;
    return v;
}

Bytes status_payload() {
    const arm_status_view v = sample_status();
    return encode(all_messages()[OKP_ARM_MSG_arm_status], &v);
}

// A sending end a and a receiving end b whose events the test polls and dispatches itself.
class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() : pair(arm_config(k_session_a), arm_config(k_session_b)) {
        std::memset(&table, 0, sizeof table);
    }

    // Sends raw payload bytes under any id and returns the event b's poll delivers for them.
    qn_event_t transfer(uint16_t id, const Bytes& payload, bool reliable) {
        uint32_t tx = 0;
        const int rc = reliable ? qn_send_reliable(&pair.a.ctx, id, payload.data(), payload.size(),
                                                   pair.clock.now_ms, &tx)
                                : qn_send_unreliable(&pair.a.ctx, id, payload.data(), payload.size());
        EXPECT_EQ(rc, QN_OK);
        return next_event_at_b();
    }

    qn_event_t next_event_at_b() {
        qn_event_t ev{};
        for (int i = 0; i < 100; ++i) {
            pair.a_to_b.deliver(&pair.b.ctx);
            if (qn_poll(&pair.b.ctx, pair.clock.now_ms, &ev) == QN_OK) break;
        }
        EXPECT_NE(ev.kind, uint32_t{QN_EVENT_NONE});
        // Let the acknowledgement of a reliable frame reach a, which takes the transmission.
        pair.b_to_a.deliver(&pair.a.ctx);
        pair.a.poll_all(pair.clock.now_ms);
        return ev;
    }

    bool outstanding_at_b() const { return pair.b.ctx.rx_outstanding != 0; }

    void route_status(void* buffer) {
        table.entries[OKP_ARM_MSG_arm_status] = {buffer, &record_call, &calls};
    }

    LinkPair pair;
    okp_arm_dispatch_table table;
    Calls calls;
    arm_status_view status_buffer{};
};

struct OutcomeCase {
    const char* name;
    uint16_t id;
    Bytes payload;
    bool reliable;
    bool with_table, with_handler, with_buffer;
    int32_t handler_answer;
    uint32_t status, codec_status;
    int32_t handler_result;
    int counter;  // index into k_counters, -1 for none
    bool handler_called;
};

}  // namespace

TEST_F(DispatchTest, OutcomesCountersAndRelease) {
    Bytes truncated = status_payload();
    truncated.pop_back();
    const uint16_t between = 0x6003;  // between motor_feedback and arm_diagnostics
    ASSERT_LT(okp_arm_message_find(between), 0);
    const std::vector<OutcomeCase> cases = {
        {"handled, unreliable", OKP_ARM_ID_arm_status, status_payload(), false, true, true, true,
         0, OKP_ARM_DISPATCH_HANDLED, 0, 0, 0, true},
        {"handled, reliable", OKP_ARM_ID_arm_status, status_payload(), true, true, true, true, 0,
         OKP_ARM_DISPATCH_HANDLED, 0, 0, 0, true},
        {"unknown id", between, status_payload(), false, true, true, true, 0,
         OKP_ARM_DISPATCH_UNKNOWN_MESSAGE, 0, 0, 2, false},
        {"unknown id, no table", between, status_payload(), true, false, false, false, 0,
         OKP_ARM_DISPATCH_UNKNOWN_MESSAGE, 0, 0, -1, false},
        {"no handler", OKP_ARM_ID_arm_status, status_payload(), false, true, false, true, 0,
         OKP_ARM_DISPATCH_NO_HANDLER, 0, 0, 3, false},
        {"no table", OKP_ARM_ID_arm_status, status_payload(), false, false, false, false, 0,
         OKP_ARM_DISPATCH_NO_HANDLER, 0, 0, -1, false},
        {"no buffer", OKP_ARM_ID_arm_status, status_payload(), false, true, true, false, 0,
         OKP_ARM_DISPATCH_NO_BUFFER, 0, 0, 4, false},
        {"truncated payload", OKP_ARM_ID_arm_status, truncated, false, true, true, true, 0,
         OKP_ARM_DISPATCH_DECODE_FAILED, OKP_ARM_CODEC_MALFORMED, 0, 5, false},
        {"empty payload", OKP_ARM_ID_arm_status, {}, true, true, true, true, 0,
         OKP_ARM_DISPATCH_DECODE_FAILED, OKP_ARM_CODEC_MISSING_REQUIRED, 0, 5, false},
        {"handler fails", OKP_ARM_ID_arm_status, status_payload(), false, true, true, true, -1,
         OKP_ARM_DISPATCH_HANDLER_FAILED, 0, -1, 6, true},
        {"handler returns 7", OKP_ARM_ID_arm_status, status_payload(), true, true, true, true, 7,
         OKP_ARM_DISPATCH_HANDLER_FAILED, 0, 7, 6, true},
    };
    const arm_status_view sent = sample_status();
    for (const OutcomeCase& c : cases) {
        for (const bool saturated : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (saturated ? ", counters at their limit" : ""));
            std::memset(&table, 0, sizeof table);
            const uint32_t start = saturated ? 0xFFFFFFFFu : 0;
            for (auto counter : k_counters) table.*counter = start;
            calls = Calls{};
            calls.answer = c.handler_answer;
            status_buffer = arm_status_view{};
            table.entries[OKP_ARM_MSG_arm_status] = {c.with_buffer ? &status_buffer : nullptr,
                                                     c.with_handler ? &record_call : nullptr,
                                                     &calls};

            const qn_event_t ev = transfer(c.id, c.payload, c.reliable);
            ASSERT_TRUE(outstanding_at_b());
            const okp_arm_dispatch_result r =
                okp_arm_dispatch_event(&pair.b.ctx, &ev, c.with_table ? &table : nullptr);

            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.message_id, c.id);
            EXPECT_EQ(r.event_kind, uint32_t{c.reliable ? QN_EVENT_RELIABLE_DATA : QN_EVENT_DATA});
            EXPECT_EQ(r.codec_status, c.codec_status);
            EXPECT_EQ(r.handler_result, c.handler_result);
            EXPECT_FALSE(outstanding_at_b()) << "the received event must be released";
            for (size_t k = 0; k < std::size(k_counters); ++k) {
                const uint32_t expected =
                    saturated ? 0xFFFFFFFFu : (static_cast<int>(k) == c.counter ? 1u : 0u);
                EXPECT_EQ(table.*k_counters[k], expected) << "counter " << k;
            }
            EXPECT_EQ(calls.count, c.handler_called ? 1 : 0);
            if (c.handler_called) {
                EXPECT_EQ(calls.reliable, c.reliable);
                EXPECT_EQ(calls.kind,
                          uint32_t{c.reliable ? QN_EVENT_RELIABLE_DATA : QN_EVENT_DATA});
                EXPECT_EQ(calls.id, OKP_ARM_ID_arm_status);
                EXPECT_EQ(calls.view, &status_buffer);
                EXPECT_TRUE(views_equal(&okp_arm_arm_status_descriptor, &calls.status, &sent));
            }
        }
    }
}

// Released events never block the receive path: a run of messages that all fail to be handled
// in different ways still arrives message by message.
TEST_F(DispatchTest, FailedRoutesDoNotBlockTheNextMessage) {
    route_status(&status_buffer);
    calls.answer = -5;
    const Bytes good = status_payload();
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(qn_send_unreliable(&pair.a.ctx, i % 2 ? OKP_ARM_ID_arm_status : 0x7777,
                                     good.data(), good.size()),
                  QN_OK);
        pair.a.poll_all(pair.clock.now_ms);
    }
    // Every frame is on the wire before the first is dispatched; nothing is released but by the
    // dispatcher.
    int delivered = 0;
    for (int attempt = 0; attempt < 100 && delivered < 4; ++attempt) {
        pair.a_to_b.deliver(&pair.b.ctx);
        qn_event_t ev{};
        if (qn_poll(&pair.b.ctx, pair.clock.now_ms, &ev) != QN_OK) continue;
        okp_arm_dispatch_event(&pair.b.ctx, &ev, &table);
        ++delivered;
    }
    EXPECT_EQ(delivered, 4);
    EXPECT_EQ(table.unknown_messages, 2u);
    EXPECT_EQ(table.handler_failures, 2u);
}

// Transmit events are not received data: they are counted as ignored, not released, and stay
// the caller's to take.
TEST_F(DispatchTest, TransmitEventsAreIgnoredAndLeftToTheCaller) {
    pair.a.auto_take = false;
    const arm_status_view v = sample_status();
    const okp_arm_send_result sent = okp_arm_arm_status_send(&pair.a.ctx, &v, QN_TX_RELIABLE, 0);
    ASSERT_EQ(sent.kind, uint32_t{OKP_ARM_SEND_OK});
    ASSERT_TRUE(pair.run_until([&] {
        for (const auto& e : pair.a.events)
            if (e.ev.kind == QN_EVENT_TX_DONE) return true;
        return false;
    }));
    qn_event_t done{};
    for (const auto& e : pair.a.events)
        if (e.ev.kind == QN_EVENT_TX_DONE) done = e.ev;
    ASSERT_EQ(done.tx_id, sent.tx_id);

    okp_arm_dispatch_result r = okp_arm_dispatch_event(&pair.a.ctx, &done, &table);
    EXPECT_EQ(r.status, uint32_t{OKP_ARM_DISPATCH_NOT_DATA});
    EXPECT_EQ(r.event_kind, uint32_t{QN_EVENT_TX_DONE});
    EXPECT_EQ(r.message_id, 0);
    EXPECT_EQ(table.ignored_events, 1u);
    r = okp_arm_dispatch_event(&pair.a.ctx, &done, nullptr);
    EXPECT_EQ(r.status, uint32_t{OKP_ARM_DISPATCH_NOT_DATA});
    // Not even a link context is needed to ignore it.
    r = okp_arm_dispatch_event(nullptr, &done, &table);
    EXPECT_EQ(r.status, uint32_t{OKP_ARM_DISPATCH_NOT_DATA});
    EXPECT_EQ(table.ignored_events, 2u);

    qn_tx_result_t outcome{};
    ASSERT_EQ(qn_tx_take(&pair.a.ctx, done.tx_id, &outcome), QN_OK);
    EXPECT_EQ(outcome.state, uint32_t{QN_TX_DONE});

    const qn_event_t none{};
    EXPECT_EQ(okp_arm_dispatch_event(&pair.a.ctx, &none, &table).status,
              uint32_t{OKP_ARM_DISPATCH_NOT_DATA});
    EXPECT_EQ(table.ignored_events, 3u);
}

TEST_F(DispatchTest, InvalidArguments) {
    route_status(&status_buffer);
    okp_arm_dispatch_result r = okp_arm_dispatch_event(&pair.b.ctx, nullptr, &table);
    EXPECT_EQ(r.status, uint32_t{OKP_ARM_DISPATCH_INVALID_ARGUMENT});
    EXPECT_EQ(r.message_id, 0);
    EXPECT_EQ(r.event_kind, 0u);

    // A data event without its link context: nothing counted, nothing called, nothing released.
    const qn_event_t ev = transfer(OKP_ARM_ID_arm_status, status_payload(), false);
    r = okp_arm_dispatch_event(nullptr, &ev, &table);
    EXPECT_EQ(r.status, uint32_t{OKP_ARM_DISPATCH_INVALID_ARGUMENT});
    EXPECT_EQ(r.message_id, OKP_ARM_ID_arm_status);
    EXPECT_EQ(r.event_kind, uint32_t{QN_EVENT_DATA});
    for (auto counter : k_counters) EXPECT_EQ(table.*counter, 0u);
    EXPECT_EQ(calls.count, 0);
    EXPECT_TRUE(outstanding_at_b());
    qn_event_release(&pair.b.ctx, &ev);

    // A payload pointer the link never gave (null with a length) is a decode failure.
    qn_event_t forged = ev;
    forged.payload = nullptr;
    forged.len = 12;
    r = okp_arm_dispatch_event(&pair.b.ctx, &forged, &table);
    EXPECT_EQ(r.status, uint32_t{OKP_ARM_DISPATCH_DECODE_FAILED});
    EXPECT_EQ(r.codec_status, uint32_t{OKP_ARM_CODEC_INVALID});
}

// The decoded view's strings point into the received payload: a handler that keeps them copies
// them, here into a value record, and the copy outlives the event.
TEST_F(DispatchTest, HandlerCopiesStringsBeforeTheEventIsReleased) {
    struct Keep {
        set_device_info_request_value value{};
        okp_arm_codec_status status = OKP_ARM_CODEC_INVALID;
    } keep;
    set_device_info_request_view buffer{};
    table.entries[OKP_ARM_MSG_set_device_info_request] = {
        &buffer,
        [](void* user, void* view, bool, uint16_t, uint32_t) -> int32_t {
            auto* k = static_cast<Keep*>(user);
            k->status = set_device_info_request_value_from_view(
                static_cast<const set_device_info_request_view*>(view), &k->value);
            return 0;
        },
        &keep};
    set_device_info_request_view v{};
    v.has_operation_id = 1, v.operation_id = 9;
    v.has_custom_name = 1, v.custom_name = {"bench arm \xE2\x82\xAC", 13};
    ASSERT_EQ(okp_arm_set_device_info_request_send(&pair.a.ctx, &v, QN_TX_RELIABLE, 0).kind,
              uint32_t{OKP_ARM_SEND_OK});
    const qn_event_t ev = next_event_at_b();
    EXPECT_EQ(okp_arm_dispatch_event(&pair.b.ctx, &ev, &table).status,
              uint32_t{OKP_ARM_DISPATCH_HANDLED});
    ASSERT_EQ(keep.status, OKP_ARM_CODEC_OK);
    // Overwrite the receive storage the view pointed into; the copy is unaffected.
    std::memset(pair.b.rx_ring.data(), 0xEE, pair.b.rx_ring.size());
    std::memset(pair.b.rx_frame.data(), 0xEE, pair.b.rx_frame.size());
    EXPECT_EQ(keep.value.operation_id, 9u);
    EXPECT_EQ(std::string(keep.value.custom_name.text, keep.value.custom_name.len),
              "bench arm \xE2\x82\xAC");
}

// Every message of the catalogue, sent by its own sender, reaches the handler of its own entry,
// decoded into that entry's buffer.
TEST_F(DispatchTest, EveryMessageReachesItsOwnEntry) {
    std::vector<record_buffer> buffers(OKP_ARM_MESSAGE_COUNT);
    std::vector<Calls> per_entry(OKP_ARM_MESSAGE_COUNT);
    for (size_t i = 0; i < OKP_ARM_MESSAGE_COUNT; ++i)
        table.entries[i] = {buffers[i].bytes, &record_call, &per_entry[i]};

    for (size_t i = 0; i < OKP_ARM_MESSAGE_COUNT; ++i) {
        const message_ops& m = all_messages()[i];
        SCOPED_TRACE(m.name);
        view_filler fill(100 + i);
        record_buffer view{};
        fill.random(m.descriptor, view.bytes);
        const bool reliable = i % 3 == 0;
        const okp_arm_send_result s = m.send(&pair.a.ctx, view.bytes,
                                             reliable ? QN_TX_RELIABLE : QN_TX_UNRELIABLE, 0);
        ASSERT_EQ(s.kind, uint32_t{OKP_ARM_SEND_OK});
        const qn_event_t ev = next_event_at_b();
        const okp_arm_dispatch_result r = okp_arm_dispatch_event(&pair.b.ctx, &ev, &table);
        EXPECT_EQ(r.status, uint32_t{OKP_ARM_DISPATCH_HANDLED});
        EXPECT_EQ(r.message_id, m.id);
        ASSERT_EQ(per_entry[i].count, 1);
        EXPECT_EQ(per_entry[i].id, m.id);
        EXPECT_EQ(per_entry[i].reliable, reliable);
        EXPECT_EQ(per_entry[i].view, buffers[i].bytes);
        // Strings are compared while the next frame has not yet overwritten the receive storage.
        EXPECT_TRUE(views_equal(m.descriptor, view.bytes, buffers[i].bytes));
    }
    EXPECT_EQ(table.handled, uint32_t{OKP_ARM_MESSAGE_COUNT});
    int total = 0;
    for (const Calls& c : per_entry) total += c.count;
    EXPECT_EQ(total, OKP_ARM_MESSAGE_COUNT);
}
