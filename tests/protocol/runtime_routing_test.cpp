// Arm runtime routing and service over two link contexts back to back: telemetry into the
// latest-value slots, responses into the RPC client, requests through the canonical digest and
// the response cache to their handlers, transmission events, the service step, expiry, the peer's
// session, and the pump glue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/protocol/runtime_harness.h"

using namespace rt_test;

namespace {

// The host end, which the tests use as the client and which has no route for requests.
EndOptions host_options() { return EndOptions{}; }

// The controller end has the peer session and only the server role, so responses sent to it have
// no route.
EndOptions controller_options() {
    EndOptions o;
    o.session = kPeerSession;
    o.client = false;
    o.server = true;
    return o;
}

// Sets every presence flag so that each field is encoded. The values follow from seq so they can
// be checked: for seq 5, q[3] = 5 + 0.5 * 3 = 6.5, and the timestamp is 5000.
arm_status_view full_status(uint32_t seq) {
    arm_status_view v{};
    v.has_mode = v.has_seq = v.has_source_timestamp_us = v.has_q = v.has_dq = v.has_tau = 1;
    v.has_base_gravity = v.has_gripper_q = v.has_gripper_dq = v.has_gripper_tau = 1;
    v.has_O_T_EE = v.has_F_ext = v.has_errors = v.has_latency_reference_us = 1;
    v.mode = 1;
    v.seq = seq;
    v.source_timestamp_us = 1000ull * seq;
    for (int i = 0; i < 6; ++i) v.q[i] = static_cast<float>(seq) + 0.5f * static_cast<float>(i);
    v.gripper_q = 0.25f;
    v.latency_reference_us = 77;
    return v;
}

// Encodes into 512 bytes and trims the buffer to the length actually written.
Bytes encode(const okp_arm_message_descriptor* d, const void* view) {
    Bytes out(512);
    uint64_t n = 0;
    EXPECT_EQ(okp_arm_view_encode(d, view, out.data(), out.size(), &n), OKP_ARM_CODEC_OK);
    out.resize(n);
    return out;
}

// Sends once the sender's transmit slot is free, stepping the pair meanwhile.
bool send_when_free(RuntimePair& p, RuntimeEnd& from, uint16_t id, const Bytes& payload,
                    bool reliable) {
    // Makes up to 500 attempts, stepping the pair and advancing the clock by 1 ms between them.
    // Only QN_ERR_BUSY is retried, and any other error gives up at once.
    for (int i = 0; i < 500; ++i) {
        int rc;
        if (reliable) {
            uint32_t tx = 0;
            // The transmit id is not kept. Callers that need it call the link directly.
            rc = qn_send_reliable(from.ctx(), id, payload.data(), payload.size(), p.clock.now_ms, &tx);
        } else {
            rc = qn_send_unreliable(from.ctx(), id, payload.data(), payload.size());
        }
        if (rc == QN_OK) return true;
        if (rc != QN_ERR_BUSY) return false;
        p.step();
        p.clock.advance(1);
    }
    return false;
}

// Runs until the end has routed n received messages.
bool until_received(RuntimePair& p, RuntimeEnd& end, size_t n) {
    // Counts only received-message results, so transmission events do not satisfy the wait.
    return p.run_until([&] { return end.received().size() >= n; });
}

// A server handler that records each request and answers per its settings.
template <int R>
struct Recorder {
    // Filled in by install. complete needs it when the handler answers inline.
    okp_arm_runtime* rt = nullptr;
    int result = 0;            // returned to the runtime
    bool answer_now = false;   // complete inside the handler
    // The time passed to complete on inline answers.
    uint32_t now = 0;
    // Copies of each reservation, so a test can complete a request after the handler has returned.
    std::vector<qn_rpc_server_reservation_t> reservations;
    // The view pointers as given. They point at the runtime's per-RPC request view, which later
    // requests overwrite.
    std::vector<const typename Rpc<R>::Request*> views;

    // Writes straight into the initialised runtime's RPC record, replacing whatever handler the
    // config supplied.
    void install(RuntimeEnd& end) {
        rt = end.rt();
        rt->rpcs[R].handler = &Recorder::handle;
        rt->rpcs[R].handler_user = this;
    }
    // These tests expect the runtime to call a handler only for a newly admitted request.
    // Duplicates and cached repeats never reach it, so fresh is always 1 here.
    static int handle(void* user, const void* request, const qn_rpc_server_reservation_t* res,
                      int fresh) {
        auto* self = static_cast<Recorder*>(user);
        EXPECT_EQ(fresh, 1);
        self->reservations.push_back(*res);
        self->views.push_back(static_cast<const typename Rpc<R>::Request*>(request));
        if (self->answer_now) {
            // Answers with an all-empty response view.
            typename Rpc<R>::Response cleared{};
            EXPECT_EQ(Rpc<R>::complete(self->rt, res, &cleared, self->now).kind, OKP_ARM_RUNTIME_OK);
        }
        return self->result;
    }
};

home_request_view home_request(uint32_t op) {
    home_request_view v{};
    v.has_operation_id = 1;
    v.operation_id = op;
    return v;
}

Bytes home_bytes(uint32_t op) {
    const home_request_view v = home_request(op);
    return encode(&okp_arm_home_request_descriptor, &v);
}

// 64-bit FNV-1a over the domain string, a 0xFF separator and then the canonical bytes. A match
// with the reservation's digest shows the runtime hashes its canonical re-encoding, not the bytes
// received.
uint64_t fnv_digest(const Bytes& canonical) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    for (char c : std::string("qnc.rpc.canonical-request.v1")) mix(static_cast<uint8_t>(c));
    mix(0xFF);
    for (uint8_t b : canonical) mix(b);
    return h;
}

}  // namespace

// ---------------------------------------------------------------- telemetry

TEST(RuntimeRouting, TelemetryIsPublishedAndReadOnce) {
    RuntimePair p(controller_options(), host_options());
    const arm_status_view sent = full_status(5);
    // The controller publishes one arm status, unreliably, through the generated send helper.
    ASSERT_EQ(okp_arm_arm_status_send(p.a.ctx(), &sent, QN_TX_UNRELIABLE, 0).kind, OKP_ARM_SEND_OK);
    ASSERT_TRUE(until_received(p, p.b, 1));
    const okp_arm_runtime_result r = p.b.received()[0];
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_OK);
    EXPECT_EQ(r.message_id, 0x6001);
    EXPECT_EQ(r.message_class, OKP_ARM_CLASS_TELEMETRY);
    EXPECT_EQ(r.event_kind, QN_EVENT_DATA);
    // A consumed value of 1 means the runtime released the received frame back to the link.
    EXPECT_EQ(r.consumed, 1);

    okp_arm_latest_read h{};
    // Acquire opens the single read. The handle's value points at the decoded view.
    ASSERT_EQ(okp_arm_arm_status_latest_acquire(p.b.rt(), &h), 0);
    const auto* got = static_cast<const arm_status_view*>(h.value);
    EXPECT_EQ(got->seq, 5u);
    EXPECT_EQ(got->q[3], 6.5f);
    EXPECT_EQ(got->latency_reference_us, 77u);
    EXPECT_EQ(h.sequence, 2u);  // the retained capacity 1 is the sequence base
    EXPECT_EQ(h.sequence, h.read.sequence);
    okp_arm_latest_read again{};
    EXPECT_EQ(okp_arm_arm_status_latest_acquire(p.b.rt(), &again), QN_ERR_BUSY);  // one reader
    // Release closes the read and clears the handle.
    EXPECT_EQ(okp_arm_arm_status_latest_release(p.b.rt(), &h), 0);
    EXPECT_EQ(h.value, nullptr);  // zeroed on release
    // With the read closed and nothing new published, the same value cannot be read a second time.
    EXPECT_EQ(okp_arm_arm_status_latest_acquire(p.b.rt(), &again), QN_ERR_NOTHING);
}

TEST(RuntimeRouting, EachTelemetryMessageHasItsSlot) {
    RuntimePair p(controller_options(), host_options());
    motor_feedback_view mf{};
    mf.has_motor_values_1 = mf.has_motor_values_2 = mf.has_motor_values_3 = mf.has_motor_values_4 = 1;
    mf.has_motor_word = mf.has_motor_byte = 1;
    mf.motor_word = 0xBEEF;
    arm_diagnostics_view d{};
    d.has_uptime_s = d.has_tick_count = d.has_mode_entry_ms = d.has_bus_healthy = 1;
    d.has_bus_state = d.has_tx_err_count = d.has_rx_err_count = d.has_joint_healthy_mask = 1;
    d.has_joint_temp_c = d.has_gripper_healthy = d.has_gripper_temp_c = d.has_joint_aux_mask = 1;
    d.tick_count = 42;
    // Sent by raw message id, so the test does not depend on the generated send helpers.
    ASSERT_TRUE(send_when_free(p, p.a, 0x6002, encode(&okp_arm_motor_feedback_descriptor, &mf), false));
    ASSERT_TRUE(send_when_free(p, p.a, 0x6004, encode(&okp_arm_arm_diagnostics_descriptor, &d), false));
    ASSERT_TRUE(until_received(p, p.b, 2));
    for (const auto& r : p.b.received()) EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_OK);

    okp_arm_latest_read h{};
    ASSERT_EQ(okp_arm_motor_feedback_latest_acquire(p.b.rt(), &h), 0);
    EXPECT_EQ(static_cast<const motor_feedback_view*>(h.value)->motor_word, 0xBEEFu);
    EXPECT_EQ(okp_arm_motor_feedback_latest_release(p.b.rt(), &h), 0);
    ASSERT_EQ(okp_arm_arm_diagnostics_latest_acquire(p.b.rt(), &h), 0);
    EXPECT_EQ(static_cast<const arm_diagnostics_view*>(h.value)->tick_count, 42u);
    EXPECT_EQ(okp_arm_arm_diagnostics_latest_release(p.b.rt(), &h), 0);
    // Arm status has its own slot, which no message filled.
    EXPECT_EQ(okp_arm_arm_status_latest_acquire(p.b.rt(), &h), QN_ERR_NOTHING);
}

TEST(RuntimeRouting, TelemetryFailuresAreReportedAndReleased) {
    RuntimePair p(controller_options(), host_options());
    const arm_status_view st = full_status(1);
    Bytes good = encode(&okp_arm_arm_status_descriptor, &st);
    // Drops the last three bytes so that decoding fails.
    Bytes truncated(good.begin(), good.end() - 3);
    // Reliable telemetry, then a truncated status, then one that is fine.
    ASSERT_TRUE(send_when_free(p, p.a, 0x6001, good, true));
    ASSERT_TRUE(send_when_free(p, p.a, 0x6001, truncated, false));
    ASSERT_TRUE(send_when_free(p, p.a, 0x6001, good, false));
    ASSERT_TRUE(until_received(p, p.b, 3));
    const auto rs = p.b.received();
    EXPECT_EQ(rs[0].kind, OKP_ARM_RUNTIME_DELIVERY_MISMATCH);
    EXPECT_STREQ(okp_arm_runtime_result_str(&rs[0]), "delivery mismatch");
    EXPECT_EQ(rs[0].consumed, 1);
    EXPECT_EQ(rs[1].kind, OKP_ARM_RUNTIME_CODEC_ERROR);
    EXPECT_EQ(rs[1].codec_status, OKP_ARM_CODEC_MALFORMED);
    EXPECT_EQ(rs[1].link_status, 0);  // the claim was aborted
    EXPECT_EQ(rs[2].kind, OKP_ARM_RUNTIME_OK);  // so the next claim succeeds
    okp_arm_latest_read h{};
    ASSERT_EQ(okp_arm_arm_status_latest_acquire(p.b.rt(), &h), 0);
    EXPECT_EQ(h.sequence, 2u);  // only one value was ever published
    // A handle that no longer matches its read record is refused, and the read stays open.
    okp_arm_latest_read forged = h;
    forged.sequence += 1;
    EXPECT_EQ(okp_arm_arm_status_latest_release(p.b.rt(), &forged), QN_ERR_STATE);
    EXPECT_EQ(okp_arm_arm_status_latest_release(p.b.rt(), &h), 0);
    // A second release of the same handle finds no open read.
    EXPECT_EQ(okp_arm_arm_status_latest_release(p.b.rt(), &h), QN_ERR_STATE);
    EXPECT_EQ(okp_arm_arm_status_latest_acquire(nullptr, &h), QN_ERR_ARG);
    EXPECT_EQ(okp_arm_arm_status_latest_acquire(p.b.rt(), nullptr), QN_ERR_ARG);
    EXPECT_EQ(okp_arm_arm_status_latest_release(p.b.rt(), nullptr), QN_ERR_ARG);
    // A zeroed runtime that was never initialised is refused with QN_ERR_NOT_INIT on both acquire
    // and release.
    okp_arm_runtime blank{};
    EXPECT_EQ(okp_arm_arm_diagnostics_latest_acquire(&blank, &h), QN_ERR_NOT_INIT);
    EXPECT_EQ(okp_arm_arm_diagnostics_latest_release(&blank, &h), QN_ERR_NOT_INIT);
}

TEST(RuntimeRouting, MessagesWithoutARouteAreUnknown) {
    RuntimePair p(controller_options(), host_options());
    joint_velocity_command_view cmd{};
    cmd.has_dq = cmd.has_joint_mask = cmd.has_command_sequence = cmd.has_timestamp_us = 1;
    cmd.has_command_token = 1;
    const struct {
        uint16_t id;
        Bytes payload;
    } cases[] = {
        {0x6307, encode(&okp_arm_joint_velocity_command_descriptor, &cmd)},  // a streamed command
        {0x6301, {}},                                                       // another, empty
        {0x5102, {}},                                                       // an information message
        {0x6003, {0x08, 0x01}},                                             // outside the catalogue
    };
    // The host sends these to the controller, whose runtime routes none of them. Each is still
    // consumed.
    for (const auto& c : cases) ASSERT_TRUE(send_when_free(p, p.b, c.id, c.payload, false));
    ASSERT_TRUE(until_received(p, p.a, 4));
    for (const auto& r : p.a.received()) {
        EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_UNKNOWN_MESSAGE);
        EXPECT_STREQ(okp_arm_runtime_result_str(&r), "unknown message");
        EXPECT_EQ(r.consumed, 1);
    }
}

TEST(RuntimeRouting, ArgumentsAndNonDataEvents) {
    RuntimeEnd end(host_options());
    // A null event gives a result with event kind 0 and message id 0.
    okp_arm_runtime_result r = okp_arm_runtime_dispatch_event(end.ctx(), nullptr, end.rt(), 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);
    EXPECT_EQ(r.event_kind, 0u);
    EXPECT_EQ(r.message_id, 0);
    // Any kind other than received data or a transmission event is passed through unconsumed.
    for (uint32_t kind : {0u, 6u, 99u}) {
        qn_event_t ev{};
        ev.kind = kind;
        r = okp_arm_runtime_dispatch_event(end.ctx(), &ev, end.rt(), 0);
        EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_NON_RX_EVENT);
        EXPECT_EQ(r.event_kind, kind);
        EXPECT_EQ(r.consumed, 0);
    }
    // A received message and no context to release it on.
    qn_event_t data{};
    data.kind = QN_EVENT_DATA;
    data.msg_id = 0x6001;
    // Without a context the frame cannot be released, so it is reported as not consumed.
    r = okp_arm_runtime_dispatch_event(nullptr, &data, end.rt(), 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);
    EXPECT_EQ(r.consumed, 0);

    // A real received message with a null runtime is still released: the link moves on.
    const Bytes frame = veltor::test::encode_frame(end.link.config, QN_FRAME_DATA, 0, 0x6001, 0, 0,
                                                   {0x08, 0x02});
    size_t consumed = 0;
    ASSERT_EQ(qn_feed_bytes(end.ctx(), frame.data(), frame.size(), &consumed), 0);
    ASSERT_EQ(qn_feed_bytes(end.ctx(), frame.data(), frame.size(), &consumed), 0);
    qn_event_t ev{};
    ASSERT_EQ(qn_poll(end.ctx(), 0, &ev), 0);
    // A null runtime is an argument error, but the frame is still released, so the queue moves on.
    r = okp_arm_runtime_dispatch_event(end.ctx(), &ev, nullptr, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);
    EXPECT_EQ(r.consumed, 1);
    EXPECT_EQ(qn_poll(end.ctx(), 0, &ev), 0);  // the second frame is delivered
    EXPECT_EQ(ev.kind, QN_EVENT_DATA);
    // The test releases the second event by hand because no runtime dispatches it.
    qn_event_release(end.ctx(), &ev);

    EXPECT_STREQ(okp_arm_runtime_result_str(nullptr), "null result");
    okp_arm_runtime_result k{};
    // The text at index i is the one for result kind i, from 0 to 12.
    const char* texts[] = {"ok", "non-rx event", "unknown message", "missing route",
                           "missing scratch", "delivery mismatch", "codec error", "storage error",
                           "rpc error", "core error", "application error", "invalid argument",
                           "request expired"};
    for (uint32_t i = 0; i < 13; ++i) {
        k.kind = i;
        EXPECT_STREQ(okp_arm_runtime_result_str(&k), texts[i]);
    }
    k.kind = 13;
    EXPECT_STREQ(okp_arm_runtime_result_str(&k), "unknown runtime result");
}

// ---------------------------------------------------------------- transmission events

TEST(RuntimeRouting, TransmissionEventsNoRoleClaims) {
    EndOptions both = host_options();
    both.server = true;
    RuntimeEnd client_only(host_options());
    RuntimeEnd with_server(both);
    // With or without the server role, a transmission event that no call or response owns is
    // passed through.
    for (RuntimeEnd* end : {&client_only, &with_server}) {
        for (uint32_t kind : {QN_EVENT_TX_DONE, QN_EVENT_TX_TIMEOUT, QN_EVENT_TX_FAILED}) {
            qn_event_t ev{};
            ev.kind = kind;
            ev.tx_id = 0x00050001u;  // nobody's
            okp_arm_runtime_result r = okp_arm_runtime_dispatch_event(end->ctx(), &ev, end->rt(), 0);
            // The class is RPC, the transmit id is echoed, and no RPC error code is set.
            EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_NON_RX_EVENT);
            EXPECT_EQ(r.message_class, OKP_ARM_CLASS_RPC);
            EXPECT_EQ(r.tx_id, 0x00050001u);
            EXPECT_EQ(r.consumed, 0);
            EXPECT_EQ(r.rpc_code, 0);
        }
        // A completed unreliable frame carries TX id 0: it is nobody's call, not an RPC error.
        qn_event_t done{};
        done.kind = QN_EVENT_TX_DONE;
        okp_arm_runtime_result r = okp_arm_runtime_dispatch_event(end->ctx(), &done, end->rt(), 0);
        EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_NON_RX_EVENT);
        EXPECT_EQ(r.rpc_code, 0);
        EXPECT_EQ(r.consumed, 0);
        // Without a context the event is still passed through, but no class is assigned.
        r = okp_arm_runtime_dispatch_event(nullptr, &done, end->rt(), 0);
        EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_NON_RX_EVENT);
        EXPECT_EQ(r.message_class, OKP_ARM_CLASS_NONE);
    }
}

TEST(RuntimeRouting, AClaimedTransmissionIsTaken) {
    RuntimePair p(host_options(), controller_options());
    Recorder<OKP_ARM_RPC_home> rec;
    rec.install(p.b);
    const home_request_view q = home_request(0);
    const okp_arm_runtime_result start =
        okp_arm_home_client_start(p.a.ctx(), p.a.rt(), &q, 1000, p.clock.now_ms);
    ASSERT_EQ(start.kind, OKP_ARM_RUNTIME_OK);
    // Steps until the host has dispatched a TX_DONE event.
    ASSERT_TRUE(p.run_until([&] {
        for (const auto& r : p.a.results)
            if (r.event_kind == QN_EVENT_TX_DONE) return true;
        return false;
    }));
    const okp_arm_runtime_result* done = nullptr;
    // Takes the last TX_DONE result that the host recorded.
    for (const auto& r : p.a.results)
        if (r.event_kind == QN_EVENT_TX_DONE) done = &r;
    ASSERT_NE(done, nullptr);
    // The runtime took the event for its call: kind OK, consumed, and the transmit id of the
    // start.
    EXPECT_EQ(done->kind, OKP_ARM_RUNTIME_OK);
    EXPECT_EQ(done->consumed, 1);
    EXPECT_EQ(done->tx_id, start.tx_id);
    EXPECT_EQ(done->link_status, 0);
    qn_rpc_client_result call{};
    ASSERT_EQ(okp_arm_home_client_inspect(p.a.rt(), start.operation_id, &call), 0);
    // The call is still waiting for its response, but its transmission is confirmed.
    EXPECT_EQ(call.state, QN_RPC_OP_SENT);
    EXPECT_EQ(call.transmit_confirmed, 1);
    // The slot is free again: another request can go out at once.
    uint32_t tx = 0;
    // A reliable send directly on the link succeeds, showing the transmit slot is free.
    EXPECT_EQ(qn_send_reliable(p.a.ctx(), 0x6201, nullptr, 0, p.clock.now_ms, &tx), 0);
}

// ---------------------------------------------------------------- responses

TEST(RuntimeRouting, ResponsesMustNameTheirCall) {
    RuntimePair p(host_options(), controller_options());
    // No handler on b: the request is abandoned, so the call stays open while b answers by hand.
    const home_request_view q = home_request(0);
    const okp_arm_runtime_result start =
        okp_arm_home_client_start(p.a.ctx(), p.a.rt(), &q, 0, p.clock.now_ms);
    ASSERT_EQ(start.kind, OKP_ARM_RUNTIME_OK);
    ASSERT_TRUE(until_received(p, p.b, 1));
    // Without a handler the controller reports a missing route, and the request is abandoned.
    EXPECT_EQ(p.b.received()[0].kind, OKP_ARM_RUNTIME_MISSING_ROUTE);

    home_response_view resp{};
    resp.has_operation_id = 1;
    resp.operation_id = 0;
    resp.has_status = 1;
    const Bytes zero_id = encode(&okp_arm_home_response_descriptor, &resp);
    resp.operation_id = start.operation_id;
    const Bytes right = encode(&okp_arm_home_response_descriptor, &resp);
    // Three wrong responses: operation id 0, unreliable delivery, and another RPC's response id.
    ASSERT_TRUE(send_when_free(p, p.b, 0x6202, zero_id, true));
    ASSERT_TRUE(send_when_free(p, p.b, 0x6202, right, false));      // unreliable
    ASSERT_TRUE(send_when_free(p, p.b, 0x6216, right, true));       // another RPC's response id
    ASSERT_TRUE(until_received(p, p.a, 3));
    auto rs = p.a.received();
    EXPECT_EQ(rs[0].kind, OKP_ARM_RUNTIME_RPC_ERROR);
    EXPECT_EQ(rs[0].rpc_code, QN_RPC_ERR_MISMATCH);
    EXPECT_EQ(rs[1].kind, OKP_ARM_RUNTIME_DELIVERY_MISMATCH);
    EXPECT_EQ(rs[2].kind, OKP_ARM_RUNTIME_RPC_ERROR);  // the client's pair check
    EXPECT_EQ(rs[2].rpc_code, QN_RPC_ERR_MISMATCH);
    qn_rpc_client_result call{};
    ASSERT_EQ(okp_arm_home_client_inspect(p.a.rt(), start.operation_id, &call), 0);
    EXPECT_FALSE(final_state(call.state));  // none of them touched the call

    // The correct response, sent reliably, completes the call. The result length is the payload
    // length.
    ASSERT_TRUE(send_when_free(p, p.b, 0x6202, right, true));
    ASSERT_TRUE(until_received(p, p.a, 4));
    rs = p.a.received();
    EXPECT_EQ(rs[3].kind, OKP_ARM_RUNTIME_OK);
    EXPECT_EQ(rs[3].operation_id, start.operation_id);
    EXPECT_EQ(rs[3].length, right.size());
    ASSERT_EQ(okp_arm_home_client_inspect(p.a.rt(), start.operation_id, &call), 0);
    EXPECT_EQ(call.state, QN_RPC_OP_OK);

    // A runtime without the client role has no route for responses.
    ASSERT_TRUE(send_when_free(p, p.a, 0x6202, right, true));
    ASSERT_TRUE(until_received(p, p.b, 2));
    EXPECT_EQ(p.b.received()[1].kind, OKP_ARM_RUNTIME_MISSING_ROUTE);
}

// ---------------------------------------------------------------- requests

TEST(RuntimeRouting, RepeatedRequestsAreDuplicatesThenCached) {
    RuntimePair p(host_options(), controller_options());
    Recorder<OKP_ARM_RPC_home> rec;
    rec.install(p.b);
    const Bytes request = home_bytes(7);
    // Two identical reliable requests are sent before any answer.
    ASSERT_TRUE(send_when_free(p, p.a, 0x6201, request, true));
    ASSERT_TRUE(send_when_free(p, p.a, 0x6201, request, true));
    ASSERT_TRUE(until_received(p, p.b, 2));
    auto rs = p.b.received();
    EXPECT_EQ(rs[0].server_outcome, QN_RPC_BEGIN_NEW);
    EXPECT_EQ(rs[0].kind, OKP_ARM_RUNTIME_OK);
    EXPECT_EQ(rs[0].operation_id, 7u);
    EXPECT_EQ(rs[0].length, request.size());
    EXPECT_EQ(rs[1].server_outcome, QN_RPC_BEGIN_DUPLICATE);
    EXPECT_EQ(rs[1].kind, OKP_ARM_RUNTIME_OK);
    // The duplicate was reported as OK, but the handler was not run again.
    ASSERT_EQ(rec.reservations.size(), 1u);  // the handler saw it once

    home_response_view cleared{};
    const okp_arm_runtime_result answered =
        okp_arm_home_server_complete(p.b.rt(), &rec.reservations[0], &cleared, p.clock.now_ms);
    ASSERT_EQ(answered.kind, OKP_ARM_RUNTIME_OK);
    const Bytes stored(answered.call.response.data,
                       answered.call.response.data + answered.call.response.length);
    // Sent, and acknowledged (a repeat while the response is still on its way waits for it).
    ASSERT_TRUE(p.run_until([&] {
        for (const auto& r : p.b.results)
            if (r.event_kind == QN_EVENT_TX_DONE && r.kind == OKP_ARM_RUNTIME_OK) return true;
        return false;
    }));

    // Once answered, the same request is answered from the cache and the same bytes go out again.
    ASSERT_TRUE(send_when_free(p, p.a, 0x6201, request, true));
    ASSERT_TRUE(until_received(p, p.b, 3));
    rs = p.b.received();
    EXPECT_EQ(rs[2].server_outcome, QN_RPC_BEGIN_CACHED);
    EXPECT_EQ(rs[2].response_status, 0);
    EXPECT_EQ(Bytes(rs[2].call.response.data, rs[2].call.response.data + rs[2].length), stored);
    // Waits until the controller has two successful 0x6202 results with event kind 0: the first
    // answer and the cached repeat.
    ASSERT_TRUE(p.run_until([&] {
        int n = 0;
        for (const auto& r : p.b.results)
            if (r.message_id == 0x6202 && r.kind == OKP_ARM_RUNTIME_OK && r.event_kind == 0) ++n;
        return n == 2;
    }));
    // The host then receives both responses.
    EXPECT_TRUE(p.run_until([&] {
        int responses_at_a = 0;
        for (const auto& r : p.a.received())
            if (r.message_id == 0x6202) ++responses_at_a;
        return responses_at_a == 2;
    }));
    // The cached answer did not run the handler either.
    EXPECT_EQ(rec.reservations.size(), 1u);
}

TEST(RuntimeRouting, TheDigestIsOfTheCanonicalEncoding) {
    RuntimePair p(host_options(), controller_options());
    Recorder<OKP_ARM_RPC_motor_register_read> rec;
    rec.install(p.b);
    // motor_register_read {operation_id 9, motor 3, register_id 5} in three byte forms: canonical,
    // fields reversed, and with an unknown field that decoding skips.
    const Bytes canonical = {0x08, 0x09, 0x10, 0x03, 0x18, 0x05};
    const Bytes reversed = {0x18, 0x05, 0x10, 0x03, 0x08, 0x09};
    const Bytes padded = {0x08, 0x09, 0x78, 0x01, 0x10, 0x03, 0x18, 0x05};
    const Bytes other = {0x08, 0x09, 0x10, 0x04, 0x18, 0x05};  // same id, motor 4
    // The reversed form is sent first. The handler sees the decoded view with motor 3 and register
    // 5.
    ASSERT_TRUE(send_when_free(p, p.a, 0x621d, reversed, true));
    ASSERT_TRUE(until_received(p, p.b, 1));
    ASSERT_EQ(rec.views.size(), 1u);
    EXPECT_EQ(rec.views[0]->motor, 3);
    EXPECT_EQ(rec.views[0]->register_id, 5);
    for (const Bytes* b : {&canonical, &padded, &other})
        ASSERT_TRUE(send_when_free(p, p.a, 0x621d, *b, true));
    ASSERT_TRUE(until_received(p, p.b, 4));
    const auto rs = p.b.received();
    ASSERT_EQ(rs[0].server_outcome, QN_RPC_BEGIN_NEW);
    // The digest equals FNV over the canonical bytes, and the key holds the host's session. The
    // length is that of the canonical form.
    EXPECT_EQ(rs[0].call.reservation.key.digest, fnv_digest(canonical));
    EXPECT_EQ(rs[0].call.reservation.key.session, kHostSession);
    EXPECT_EQ(rs[0].length, canonical.size());
    EXPECT_EQ(rs[1].server_outcome, QN_RPC_BEGIN_DUPLICATE);
    // The padded form with its unknown field re-encodes to the same canonical bytes, so it counts
    // as a duplicate.
    EXPECT_EQ(rs[2].server_outcome, QN_RPC_BEGIN_DUPLICATE);
    // The same operation id with a different canonical encoding conflicts instead of joining the
    // earlier call.
    EXPECT_EQ(rs[3].kind, OKP_ARM_RUNTIME_RPC_ERROR);  // same id, different request
    EXPECT_EQ(rs[3].rpc_code, QN_RPC_ERR_CONFLICT);
    EXPECT_EQ(rec.views.size(), 1u);  // the handler ran once
}

TEST(RuntimeRouting, RequestsThatCannotBeAdmitted) {
    EndOptions server = controller_options();
    server.pending_slots = 1;
    server.cache_slots = 2;
    // Narrows clear_error's canonical buffer to 3 bytes, so the encoded request below cannot fit
    // in it.
    server.tweak = [](okp_arm_runtime_config& c) { c.clear_error_canonical_request_capacity = 3; };
    RuntimePair p(host_options(), server);
    Recorder<OKP_ARM_RPC_clear_faults> failing;
    failing.result = -7;
    failing.install(p.b);
    clear_error_request_view ce{};
    ce.has_operation_id = ce.has_joint = 1;
    ce.operation_id = 400;
    ce.joint = 2;
    const struct {
        uint16_t id;
        Bytes payload;
        bool reliable;
        uint32_t kind;
        int32_t code;
    } cases[] = {
        {0x6201, home_bytes(1), true, OKP_ARM_RUNTIME_MISSING_ROUTE, 0},  // no handler: abandoned
        {0x6201, home_bytes(2), true, OKP_ARM_RUNTIME_MISSING_ROUTE, 0},  // so the slot was free
        {0x6205, {0x08, 0x03}, true, OKP_ARM_RUNTIME_APPLICATION_ERROR, 0},  // handler refuses
        {0x6205, {0x08, 0x04}, true, OKP_ARM_RUNTIME_APPLICATION_ERROR, 0},  // slot free again
        {0x6201, {0x08, 0x05}, false, OKP_ARM_RUNTIME_DELIVERY_MISMATCH, 0},
        {0x6201, {0x08, 0x00}, true, OKP_ARM_RUNTIME_RPC_ERROR, QN_RPC_ERR_ARG},  // operation id 0
        {0x6201, {0x08}, true, OKP_ARM_RUNTIME_CODEC_ERROR, 0},
        {0x6109, encode(&okp_arm_clear_error_request_descriptor, &ce), true,
         OKP_ARM_RUNTIME_CODEC_ERROR, 0},                               // canonical buffer too small
    };
    for (const auto& c : cases) ASSERT_TRUE(send_when_free(p, p.a, c.id, c.payload, c.reliable));
    ASSERT_TRUE(until_received(p, p.b, std::size(cases)));
    const auto rs = p.b.received();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rs[i].kind, cases[i].kind);
        EXPECT_EQ(rs[i].consumed, 1);
        if (cases[i].code != 0) {
            EXPECT_EQ(rs[i].rpc_code, cases[i].code);
        }
    }
    EXPECT_EQ(rs[0].rpc_code, 0);  // the abandon succeeded
    // The handler's -7 is reported as the response status and not as an RPC error.
    EXPECT_EQ(rs[2].response_status, -7);
    EXPECT_EQ(rs[2].rpc_code, 0);
    EXPECT_EQ(rs[7].codec_status, OKP_ARM_CODEC_NO_SPACE);
    // The handler ran for both clear_faults requests, so the refusal did not keep the slot.
    ASSERT_EQ(failing.reservations.size(), 2u);

    // A runtime without the server role has no route for requests.
    ASSERT_TRUE(send_when_free(p, p.b, 0x6201, {0x08, 0x01}, true));
    ASSERT_TRUE(until_received(p, p.a, 1));
    EXPECT_EQ(p.a.received()[0].kind, OKP_ARM_RUNTIME_MISSING_ROUTE);
}

TEST(RuntimeRouting, ARequestViewOutlivesItsFrame) {
    RuntimePair p(host_options(), controller_options());
    Recorder<OKP_ARM_RPC_set_device_info> rec;
    rec.install(p.b);
    set_device_info_request_view q{};
    q.has_operation_id = q.has_custom_name = 1;
    q.operation_id = 31;
    // The name is stored in the request as a string view.
    const char name[] = "left-arm-07";
    q.custom_name = okp_arm_str_view{name, sizeof name - 1};
    ASSERT_TRUE(send_when_free(p, p.a, 0x6217, encode(&okp_arm_set_device_info_request_descriptor, &q), true));
    ASSERT_TRUE(until_received(p, p.b, 1));
    ASSERT_EQ(rec.views.size(), 1u);
    // More traffic through the receive ring overwrites the bytes the request arrived in.
    for (int i = 0; i < 8; ++i) {
        const arm_status_view st = full_status(100 + i);
        ASSERT_TRUE(send_when_free(p, p.a, 0x6001, encode(&okp_arm_arm_status_descriptor, &st), false));
    }
    ASSERT_TRUE(until_received(p, p.b, 9));
    const set_device_info_request_view* kept = rec.views[0];
    const okp_arm_runtime_rpc_record& record = p.b.rt()->rpcs[OKP_ARM_RPC_set_device_info];
    // The kept pointer is the record's single request view.
    EXPECT_EQ(static_cast<const void*>(kept), record.request_view);
    ASSERT_EQ(kept->custom_name.len, sizeof name - 1);
    EXPECT_EQ(std::string(kept->custom_name.data, kept->custom_name.len), name);
    const auto* text = reinterpret_cast<const uint8_t*>(kept->custom_name.data);
    // The string data lies inside the RPC's canonical buffer, so it survives after the receive
    // ring is reused.
    EXPECT_GE(text, record.canonical_request);
    EXPECT_LE(text + kept->custom_name.len,
              record.canonical_request + record.canonical_request_capacity);
    // Answering later works from the kept reservation.
    set_device_info_response_view resp{};
    EXPECT_EQ(okp_arm_set_device_info_server_complete(p.b.rt(), &rec.reservations[0], &resp,
                                                      p.clock.now_ms).kind,
              OKP_ARM_RUNTIME_OK);
}

// ---------------------------------------------------------------- service

TEST(RuntimeService, ABusyLinkDefersTheResponse) {
    EndOptions server = controller_options();
    // The service step is called by hand here, not by the pair's stepping.
    server.auto_service = false;
    RuntimePair p(host_options(), server);
    Recorder<OKP_ARM_RPC_home> rec;
    rec.answer_now = true;
    rec.install(p.b);
    // b's transmit slot holds a reliable frame of its own whose acknowledgement has not come.
    uint32_t tx = 0;
    // The controller's own reliable frame is sent at time 0.
    ASSERT_EQ(qn_send_reliable(p.b.ctx(), 0x6003, nullptr, 0, 0, &tx), 0);
    // Dropping the next controller-to-host frame loses that frame. It stays waiting for an
    // acknowledgement and occupies the transmit slot.
    p.b_to_a.drop_next = 1;
    ASSERT_TRUE(send_when_free(p, p.a, 0x6201, home_bytes(3), true));
    ASSERT_TRUE(until_received(p, p.b, 1));
    okp_arm_runtime_service_result s{};
    // The call itself returns 0. The busy link is reported in the result, and the response is kept
    // as deferred.
    ASSERT_EQ(okp_arm_runtime_service(p.b.ctx(), p.b.rt(), p.clock.now_ms, &s), 0);
    EXPECT_EQ(s.result.kind, OKP_ARM_RUNTIME_CORE_ERROR);
    EXPECT_EQ(s.result.link_status, QN_ERR_BUSY);
    EXPECT_EQ(s.result.message_id, 0x6202);
    EXPECT_EQ(s.result.operation_id, 3u);
    EXPECT_EQ(s.deferred, 1);
    EXPECT_EQ(s.sent, 0);
    // A deferred response is not due work until a transmission ends.
    uint32_t hint = 0;
    ASSERT_EQ(okp_arm_runtime_get_deadline_hint(p.b.rt(), p.clock.now_ms, &hint), 0);
    // All ones means there is no deadline.
    EXPECT_EQ(hint, 0xFFFFFFFFu);
    // Once b's own frame has been retransmitted and acknowledged, the same response goes out.
    ASSERT_TRUE(p.run_until([&] {
        okp_arm_runtime_service_result again{};
        EXPECT_EQ(okp_arm_runtime_service(p.b.ctx(), p.b.rt(), p.clock.now_ms, &again), 0);
        if (again.sent) {
            EXPECT_EQ(again.result.kind, OKP_ARM_RUNTIME_OK);
            EXPECT_EQ(again.result.operation_id, 3u);
            EXPECT_NE(again.result.tx_id, 0u);
        }
        return again.sent == 1;
    }));
}

TEST(RuntimeService, AResponseTheLinkCanNeverSendEndsInsteadOfBlocking) {
    EndOptions server = controller_options();
    // A 64-byte payload limit, which the full settings response cannot fit.
    server.max_payload = 64;  // device settings do not fit
    server.auto_service = false;
    RuntimePair p(host_options(), server);
    Recorder<OKP_ARM_RPC_get_device_settings> settings;
    settings.install(p.b);
    Recorder<OKP_ARM_RPC_home> home;
    home.answer_now = true;
    home.install(p.b);
    // get_device_settings with operation id 0x11. The handler stores it without answering.
    ASSERT_TRUE(send_when_free(p, p.a, 0x6228, {0x08, 0x11}, true));
    ASSERT_TRUE(until_received(p, p.b, 1));
    ASSERT_EQ(settings.reservations.size(), 1u);
    // All settings presence flags are set, so the encoded response is longer than 64 bytes, as the
    // ASSERT below checks.
    get_device_settings_response_view big{};
    big.has_device_settings = 1;
    big.device_settings.has_firmware_period_us = 1;
    big.device_settings.has_gravity_scale = big.device_settings.has_torque_fold_continuous_torque = 1;
    big.device_settings.has_torque_fold_peak_torque = big.device_settings.has_torque_fold_thermal_capacity = 1;
    big.device_settings.has_torque_fold_torque_ramp_rate = big.device_settings.has_joint_limit_min = 1;
    big.device_settings.has_joint_limit_max = 1;
    const okp_arm_runtime_result stored = okp_arm_get_device_settings_server_complete(
        p.b.rt(), &settings.reservations[0], &big, p.clock.now_ms);
    ASSERT_EQ(stored.kind, OKP_ARM_RUNTIME_OK);
    ASSERT_GT(stored.length, 64u);

    okp_arm_runtime_service_result s{};
    // A response that is too long is not deferred. The entry ends with QN_ERR_TOO_LONG.
    ASSERT_EQ(okp_arm_runtime_service(p.b.ctx(), p.b.rt(), p.clock.now_ms, &s), 0);
    EXPECT_EQ(s.result.kind, OKP_ARM_RUNTIME_CORE_ERROR);
    EXPECT_EQ(s.result.link_status, QN_ERR_TOO_LONG);
    EXPECT_EQ(s.deferred, 0);
    EXPECT_EQ(s.sent, 0);
    // The entry is over: the next step finds nothing to send, and other responses flow.
    ASSERT_EQ(okp_arm_runtime_service(p.b.ctx(), p.b.rt(), p.clock.now_ms, &s), 0);
    EXPECT_EQ(s.result.kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);
    EXPECT_EQ(s.result.message_id, 0);
    ASSERT_TRUE(send_when_free(p, p.a, 0x6201, {0x08, 0x12}, true));
    ASSERT_TRUE(until_received(p, p.b, 2));
    // A home request answered inline goes out on the next service step.
    ASSERT_EQ(okp_arm_runtime_service(p.b.ctx(), p.b.rt(), p.clock.now_ms, &s), 0);
    EXPECT_EQ(s.sent, 1);
    EXPECT_EQ(s.result.message_id, 0x6202);
    // The peer asking again meets the stored answer in the cache, which fails once more, once.
    ASSERT_TRUE(send_when_free(p, p.a, 0x6228, {0x08, 0x11}, true));
    ASSERT_TRUE(until_received(p, p.b, 3));
    EXPECT_EQ(p.b.received()[2].server_outcome, QN_RPC_BEGIN_CACHED);
    // The cached oversized answer fails again with TOO_LONG under its response id 0x6229, and then
    // the queue is empty.
    ASSERT_TRUE(p.run_until([&] {
        okp_arm_runtime_service_result t{};
        okp_arm_runtime_service(p.b.ctx(), p.b.rt(), p.clock.now_ms, &t);
        return t.result.message_id == 0x6229 && t.result.link_status == QN_ERR_TOO_LONG;
    }));
    ASSERT_EQ(okp_arm_runtime_service(p.b.ctx(), p.b.rt(), p.clock.now_ms, &s), 0);
    EXPECT_EQ(s.result.message_id, 0);
}

TEST(RuntimeService, ArgumentsAndHints) {
    RuntimeEnd none([] {
        EndOptions o;
        o.client = false;
        return o;
    }());
    okp_arm_runtime_service_result s{};
    // A null result pointer is refused with QN_RPC_ERR_ARG.
    EXPECT_EQ(okp_arm_runtime_service(none.ctx(), none.rt(), 0, nullptr), QN_RPC_ERR_ARG);
    // A null context is refused, but the result is still filled in.
    EXPECT_EQ(okp_arm_runtime_service(nullptr, none.rt(), 0, &s), QN_RPC_ERR_ARG);
    EXPECT_EQ(s.result.kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);
    EXPECT_EQ(okp_arm_runtime_service(none.ctx(), nullptr, 0, &s), QN_RPC_ERR_ARG);
    // A runtime without roles services with nothing to do and returns 0.
    EXPECT_EQ(okp_arm_runtime_service(none.ctx(), none.rt(), 0, &s), 0);
    okp_arm_runtime_poll_result poll{};
    EXPECT_EQ(okp_arm_runtime_poll(none.rt(), 0, nullptr), QN_RPC_ERR_ARG);
    EXPECT_EQ(okp_arm_runtime_poll(nullptr, 0, &poll), QN_RPC_ERR_ARG);
    uint32_t hint = 0;
    EXPECT_EQ(okp_arm_runtime_get_deadline_hint(none.rt(), 0, nullptr), QN_RPC_ERR_ARG);
    EXPECT_EQ(okp_arm_runtime_get_deadline_hint(nullptr, 0, &hint), QN_RPC_ERR_ARG);
    // The hint is set to all ones even when the runtime is null.
    EXPECT_EQ(hint, 0xFFFFFFFFu);
    hint = 0;
    EXPECT_EQ(okp_arm_runtime_get_deadline_hint(none.rt(), 0, &hint), 0);
    EXPECT_EQ(hint, 0xFFFFFFFFu);

    // A client call with a timeout sets the hint; its expiry is counted by the poll.
    RuntimeEnd client(host_options());
    const home_request_view q = home_request(0);
    // A 50 ms timeout from time 1000 gives a deadline of 1050.
    ASSERT_EQ(okp_arm_home_client_start(client.ctx(), client.rt(), &q, 50, 1000).kind,
              OKP_ARM_RUNTIME_OK);
    ASSERT_EQ(okp_arm_runtime_get_deadline_hint(client.rt(), 1010, &hint), 0);
    // At 1010 the hint is 1050 - 1010 = 40.
    EXPECT_EQ(hint, 40u);
    ASSERT_EQ(okp_arm_runtime_poll(client.rt(), 1049, &poll), 0);
    EXPECT_EQ(poll.client_expired, 0);
    ASSERT_EQ(okp_arm_runtime_poll(client.rt(), 1050, &poll), 0);
    // The call expires at exactly 1050, not 1049, so the deadline is inclusive.
    EXPECT_EQ(poll.client_expired, 1);
    // No server role, so no request expiry was reported.
    EXPECT_EQ(poll.expired_request_reported, 0);
}

TEST(RuntimeService, EveryExpiredRequestIsReportedOnce) {
    EndOptions server = controller_options();
    server.pending_timeout_ms = 50;
    RuntimePair p(host_options(), server);
    Recorder<OKP_ARM_RPC_home> rec;  // never answers
    rec.install(p.b);
    ASSERT_TRUE(send_when_free(p, p.a, 0x6201, {0x08, 0x21}, true));
    ASSERT_TRUE(until_received(p, p.b, 1));
    // The clock at the first admission. The second request comes at least 20 steps later.
    const uint32_t first_admitted = p.clock.now_ms;
    p.run_until([] { return false; }, 20);
    ASSERT_TRUE(send_when_free(p, p.a, 0x6201, {0x08, 0x22}, true));
    ASSERT_TRUE(until_received(p, p.b, 2));
    // Nothing else happens on the link: no response is handled in any of these steps.
    p.run_until([] { return false; }, 300);
    const auto expired = p.b.of_kind(OKP_ARM_RUNTIME_REQUEST_EXPIRED);
    // Many steps, but each request is reported once.
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired[0].operation_id, 0x21u);
    EXPECT_EQ(expired[0].message_id, 0x6201);
    EXPECT_EQ(expired[0].message_class, OKP_ARM_CLASS_RPC);
    EXPECT_EQ(expired[0].call.reservation.key.operation_id, 0x21u);
    // The expiry report carries the whole reservation, including a non-zero cache serial.
    EXPECT_NE(expired[0].call.reservation.cache_serial, 0u);
    EXPECT_EQ(expired[1].operation_id, 0x22u);
    // The first report came no earlier than 50 ms after that request was admitted.
    EXPECT_GE(p.clock.now_ms, first_admitted + 50);
    // A reported request stays answerable.
    home_response_view cleared{};
    EXPECT_EQ(okp_arm_home_server_complete(p.b.rt(), &rec.reservations[0], &cleared, p.clock.now_ms).kind,
              OKP_ARM_RUNTIME_OK);
}

// ---------------------------------------------------------------- the peer's session

namespace {

// b serves a; c is a new peer session arriving at b while b's response to a is on the link.
struct SessionChange {
    // The server end, with the service step left to the test.
    EndOptions server_options() {
        EndOptions o = controller_options();
        o.auto_service = false;
        return o;
    }
    // c is a separate host end with its own session id.
    SessionChange() : p(host_options(), server_options()), c([] {
        EndOptions o = host_options();
        o.session = 0xC0FFEE0000000003ull;
        return o;
    }()) {
        rec.answer_now = true;
        rec.install(p.b);
        // Frames that c's sink takes go into c_to_b, which the test delivers to the controller by
        // hand.
        c.link.sink.on_taken = [this](const uint8_t* f, size_t n) { c_to_b.push(f, n); };
    }
    RuntimePair p;
    RuntimeEnd c;
    veltor::test::Wire c_to_b;
    Recorder<OKP_ARM_RPC_home> rec;

    // a's request answered; b's response sent and not yet acknowledged (a's acks are lost).
    uint32_t response_in_flight(int sink_result = QN_SINK_WRITTEN) {
        EXPECT_TRUE(send_when_free(p, p.a, 0x6201, {0x08, 0x41}, true));
        EXPECT_TRUE(until_received(p, p.b, 1));
        // From here every host-to-controller frame is dropped, so the controller's response is
        // never acknowledged.
        p.a_to_b.faults.drop = 1.0;
        // Sets the controller sink's result for its next write.
        p.b.link.sink.script = {sink_result};
        okp_arm_runtime_service_result s{};
        EXPECT_EQ(okp_arm_runtime_service(p.b.ctx(), p.b.rt(), p.clock.now_ms, &s), 0);
        EXPECT_EQ(s.sent, 1);
        // The transmit id of the response that is now on the link.
        return s.result.tx_id;
    }
    // c's request reaches b.
    okp_arm_runtime_result new_peer_request() {
        uint32_t tx = 0;
        // c sends home with operation id 0x51.
        EXPECT_EQ(qn_send_reliable(c.ctx(), 0x6201, Bytes{0x08, 0x51}.data(), 2, p.clock.now_ms, &tx), 0);
        c_to_b.deliver(p.b.ctx());
        const size_t before = p.b.received().size();
        p.b.step(p.clock.now_ms);
        const auto rs = p.b.received();
        // Exactly one new result is expected from the controller's step.
        EXPECT_EQ(rs.size(), before + 1);
        return rs.back();
    }
};

}  // namespace

TEST(RuntimePeer, ASessionChangeTakesTheCancelledResponseOffTheLink) {
    SessionChange t;
    const uint32_t old_tx = t.response_in_flight();
    uint32_t state = 0;
    ASSERT_EQ(qn_tx_status(t.p.b.ctx(), old_tx, &state), 0);
    // Before the change the old response is still waiting for its acknowledgement.
    EXPECT_EQ(state, QN_TX_AWAITING_ACK);
    const okp_arm_runtime_result r = t.new_peer_request();
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_OK);
    // The new peer's request is admitted as new and marks the peer as changed.
    EXPECT_EQ(r.peer_changed, 1);
    EXPECT_EQ(r.server_outcome, QN_RPC_BEGIN_NEW);
    // The old session's response is gone from the link, so the new one can be sent at once.
    EXPECT_EQ(qn_tx_status(t.p.b.ctx(), old_tx, &state), QN_ERR_UNKNOWN_ID);
    okp_arm_runtime_service_result s{};
    ASSERT_EQ(okp_arm_runtime_service(t.p.b.ctx(), t.p.b.rt(), t.p.clock.now_ms, &s), 0);
    EXPECT_EQ(s.sent, 1);
    EXPECT_EQ(s.result.operation_id, 0x51u);
    // The new response is keyed to c's session.
    EXPECT_EQ(s.result.call.response.key.session, t.c.link.config.session_id);

    qn_rpc_peer_observation_t obs{};
    ASSERT_EQ(okp_arm_runtime_peer_observation_take(t.p.b.rt(), &obs), 0);
    EXPECT_EQ(obs.previous_session, kHostSession);
    EXPECT_EQ(obs.observed_session, t.c.link.config.session_id);
    // The observation counts one cancelled transmission and one dropped cache entry.
    EXPECT_EQ(obs.discarded.tx_cancelled, 1);
    EXPECT_EQ(obs.discarded.cache_dropped, 1);
    // The observation is handed out once. A second take finds nothing.
    EXPECT_EQ(okp_arm_runtime_peer_observation_take(t.p.b.rt(), &obs), QN_RPC_ERR_NOT_FOUND);
}

TEST(RuntimePeer, ACancelledResponseStillAtTheSinkIsTakenWhenTheSinkLetsGo) {
    SessionChange t;
    // The sink keeps this write open until it is completed by hand with the saved token.
    const uint32_t old_tx = t.response_in_flight(QN_SINK_IN_FLIGHT);  // its write ends later
    const uint32_t token = t.p.b.link.sink.last_token();
    const okp_arm_runtime_result r = t.new_peer_request();
    EXPECT_EQ(r.peer_changed, 1);
    uint32_t state = 0;
    ASSERT_EQ(qn_tx_status(t.p.b.ctx(), old_tx, &state), 0);
    // Cancelled, but the id is not removed while the sink still holds the frame.
    EXPECT_EQ(state, QN_TX_CANCELLED);
    // While the sink holds the cancelled frame nothing else can go out.
    okp_arm_runtime_service_result s{};
    ASSERT_EQ(okp_arm_runtime_service(t.p.b.ctx(), t.p.b.rt(), t.p.clock.now_ms, &s), 0);
    // The new response is deferred while the cancelled frame holds the link.
    EXPECT_EQ(s.deferred, 1);
    EXPECT_EQ(s.result.link_status, QN_ERR_BUSY);
    // The write ends (and the acknowledgement that waited for the sink goes out with the next
    // poll); the next service step takes the cancelled frame and sends the new response.
    ASSERT_EQ(qn_tx_complete(t.p.b.ctx(), token, 0), 0);
    t.p.b.step(t.p.clock.now_ms);
    ASSERT_EQ(okp_arm_runtime_service(t.p.b.ctx(), t.p.b.rt(), t.p.clock.now_ms, &s), 0);
    EXPECT_EQ(s.sent, 1);
    EXPECT_EQ(s.result.operation_id, 0x51u);
    // Taking the cancelled frame removed its id.
    EXPECT_EQ(qn_tx_status(t.p.b.ctx(), old_tx, &state), QN_ERR_UNKNOWN_ID);
}

TEST(RuntimePeer, ObserveArguments) {
    RuntimeEnd server(controller_options());
    RuntimeEnd client(host_options());
    qn_rpc_peer_observation_t obs{};
    obs.changed = 9;
    EXPECT_EQ(okp_arm_runtime_peer_observe(nullptr, server.rt(), 5, &obs), QN_RPC_ERR_ARG);
    // The output is cleared even when the call fails.
    EXPECT_EQ(obs.changed, 0);
    EXPECT_EQ(okp_arm_runtime_peer_observe(server.ctx(), nullptr, 5, &obs), QN_RPC_ERR_ARG);
    // A runtime without the server role is refused.
    EXPECT_EQ(okp_arm_runtime_peer_observe(client.ctx(), client.rt(), 5, &obs), QN_RPC_ERR_ARG);
    // Session 0 is refused.
    EXPECT_EQ(okp_arm_runtime_peer_observe(server.ctx(), server.rt(), 0, &obs), QN_RPC_ERR_ARG);
    EXPECT_EQ(okp_arm_runtime_peer_observe(server.ctx(), server.rt(), 5, nullptr), QN_RPC_ERR_ARG);
    ASSERT_EQ(okp_arm_runtime_peer_observe(server.ctx(), server.rt(), 5, &obs), 0);
    // The first observed session counts as a change.
    EXPECT_EQ(obs.changed, 1);
    ASSERT_EQ(okp_arm_runtime_peer_observe(server.ctx(), server.rt(), 5, &obs), 0);
    // The same session again is not a change. A different session records the previous one.
    EXPECT_EQ(obs.changed, 0);
    ASSERT_EQ(okp_arm_runtime_peer_observe(server.ctx(), server.rt(), 6, &obs), 0);
    EXPECT_EQ(obs.previous_session, 5u);
    // The newest change is the pending one.
    ASSERT_EQ(okp_arm_runtime_peer_observation_take(server.rt(), &obs), 0);
    EXPECT_EQ(obs.observed_session, 6u);
    EXPECT_EQ(okp_arm_runtime_peer_observation_take(nullptr, &obs), QN_RPC_ERR_ARG);
    EXPECT_EQ(okp_arm_runtime_peer_observation_take(server.rt(), nullptr), QN_RPC_ERR_ARG);
}

// ---------------------------------------------------------------- pump glue

TEST(RuntimePump, InitAndHooks) {
    RuntimeEnd end(host_options());
    okp_arm_runtime_pump st{};
    EXPECT_EQ(okp_arm_runtime_pump_init(nullptr, end.rt(), nullptr, nullptr), -1);
    EXPECT_EQ(okp_arm_runtime_pump_init(&st, nullptr, nullptr, nullptr), -1);
    st.last_service_code = 5;
    // Init resets last_service_code and records the runtime.
    ASSERT_EQ(okp_arm_runtime_pump_init(&st, end.rt(), nullptr, nullptr), 0);
    EXPECT_EQ(st.last_service_code, 0);
    EXPECT_EQ(st.runtime, end.rt());
    qn_pump_hooks h{};
    // Null hooks give a null result.
    EXPECT_EQ(okp_arm_runtime_pump_hooks(nullptr, &st), nullptr);
    h.app_user = &h;
    // A null state leaves the hooks without app_user, progress or on_event, and returns them.
    EXPECT_EQ(okp_arm_runtime_pump_hooks(&h, nullptr), &h);
    EXPECT_EQ(h.app_user, nullptr);
    EXPECT_EQ(h.progress, nullptr);
    EXPECT_EQ(h.on_event, nullptr);
    ASSERT_EQ(okp_arm_runtime_pump_hooks(&h, &st), &h);
    EXPECT_EQ(h.app_user, &st);
    // The runtime fills only the app hooks and leaves service and adapter_deadline null.
    EXPECT_EQ(h.service, nullptr);
    EXPECT_EQ(h.adapter_deadline, nullptr);
    // The app deadline reports no deadline.
    EXPECT_EQ(h.app_deadline(h.app_user, 0), 0xFFFFFFFFu);
    // A pump step with these hooks and no callback runs the service step.
    EXPECT_FALSE(h.progress(h.app_user, end.ctx(), 0));
    EXPECT_EQ(st.last_service_code, 0);
    EXPECT_EQ(st.last_service.result.kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);
}
