// Pump steps, hints and the endpoint.
#include <gtest/gtest.h>

#include <vector>

#include "link/quillnet.h"
#include "tests/support/link_wire.h"

namespace {

using veltor::test::arm_config;
using veltor::test::Bytes;
using veltor::test::encode_frame;
using veltor::test::FakeClock;
using veltor::test::LinkEnd;

constexpr uint64_t kPeer = 0x77;

// Application and adapter hooks that record what they see.
struct App {
    // Each counter counts calls of the matching hook, and service_result is what the service hook
    // hands back to the pump.
    int service_result = 0;
    int services = 0, quiesces = 0, progresses = 0;
    bool progress_result = false;
    int keep = 0;  // on_event's answer
    // Values returned by the adapter and application deadline hooks; the hint tests treat them as
    // milliseconds from the time passed in, and QN_NO_DEADLINE leaves that source out of the
    // minimum.
    uint32_t adapter_deadline = QN_NO_DEADLINE, app_deadline = QN_NO_DEADLINE;
    // A copy of every event given to on_event, in arrival order, so tests can read msg_id or tx_id
    // afterwards and release a kept event through its copy.
    std::vector<qn_event_t> events;
    // Optional code run from inside on_event, used to make calls while a step is in progress.
    std::function<void(qn_ctx*, const qn_event_t*)> inside;

    // The lambdas capture nothing so they convert to plain function pointers; the App reaches them
    // through adapter_user and app_user, so it must outlive every use of the returned hooks.
    qn_pump_hooks hooks() {
        qn_pump_hooks h{};
        h.adapter_user = this;
        h.service = [](void* u) {
            auto* a = static_cast<App*>(u);
            ++a->services;
            return a->service_result;
        };
        h.quiesce = [](void* u) { ++static_cast<App*>(u)->quiesces; };
        h.adapter_deadline = [](void* u, uint32_t) { return static_cast<App*>(u)->adapter_deadline; };
        h.app_user = this;
        h.progress = [](void* u, qn_ctx*, uint32_t) {
            auto* a = static_cast<App*>(u);
            ++a->progresses;
            return a->progress_result;
        };
        h.app_deadline = [](void* u, uint32_t) { return static_cast<App*>(u)->app_deadline; };
        // Returning nonzero keeps the event: the tests show a kept data event blocks later ones
        // until qn_event_release, and a kept transmit completion stays visible to qn_tx_status.
        h.on_event = [](void* u, qn_ctx* ctx, const qn_event_t* ev, uint32_t) {
            auto* a = static_cast<App*>(u);
            a->events.push_back(*ev);
            if (a->inside) a->inside(ctx, ev);
            return a->keep;
        };
        return h;
    }
};

struct Pump : testing::Test {
    LinkEnd end{arm_config(0x55)};
    App app;
    qn_ctx* ctx() { return &end.ctx; }
    // The consumed count is not checked, only that the feed succeeds.
    void feed(const Bytes& b) {
        size_t used = 0;
        ASSERT_EQ(qn_feed_bytes(ctx(), b.data(), b.size(), &used), 0);
    }
    // A data frame carrying the given message id and the single payload byte 1.
    Bytes msg(uint16_t id) { return encode_frame(end.config, QN_FRAME_DATA, 0, id, 0, 0, {1}); }
};

// Two queued data frames with a budget of one: each step delivers one, and the third finds
// nothing. The service and progress hooks run on every step, empty or not, hence three calls of
// each.
TEST_F(Pump, BudgetLimitsEventsPerStep) {
    feed(msg(1));
    feed(msg(2));
    const qn_pump_hooks h = app.hooks();
    qn_pump_stats st{};
    ASSERT_EQ(qn_pump_step(ctx(), 0, 1, &h, &st), 0);
    EXPECT_EQ(st.events_polled, 1u);
    EXPECT_EQ(st.data_events, 1u);
    EXPECT_EQ(st.poll_result, 0);  // budget exhausted
    EXPECT_EQ(st.did_work, 1);
    EXPECT_EQ(st.service_result, 0);
    EXPECT_EQ(st.service_failed, 0u);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].msg_id, 1);
    ASSERT_EQ(qn_pump_step(ctx(), 0, 1, &h, &st), 0);
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[1].msg_id, 2);
    ASSERT_EQ(qn_pump_step(ctx(), 0, 1, &h, &st), 0);
    // Once both frames are drained, the poll reports -13 and the step counts as no work.
    EXPECT_EQ(st.poll_result, -13);
    EXPECT_EQ(st.did_work, 0);
    EXPECT_EQ(app.services, 3);
    EXPECT_EQ(app.progresses, 3);
}

TEST_F(Pump, KeptEventStaysOutstandingUntilReleased) {
    feed(msg(1));
    feed(msg(2));
    // With keep set, the first event stays held: the second step delivers nothing, and only the
    // step after the release hands out message 2.
    app.keep = 1;
    const qn_pump_hooks h = app.hooks();
    qn_pump_stats st{};
    ASSERT_EQ(qn_pump_step(ctx(), 0, 8, &h, &st), 0);
    ASSERT_EQ(app.events.size(), 1u);
    ASSERT_EQ(qn_pump_step(ctx(), 0, 8, &h, &st), 0);
    EXPECT_EQ(app.events.size(), 1u);
    qn_event_release(ctx(), &app.events[0]);
    ASSERT_EQ(qn_pump_step(ctx(), 0, 8, &h, &st), 0);
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[1].msg_id, 2);
}

TEST_F(Pump, TransmitEventsAreTakenUnlessKept) {
    const qn_pump_hooks h = app.hooks();
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), 0);
    // This acknowledgement completes the reliable send, which queues a transmit completion event.
    feed(encode_frame(end.config, QN_FRAME_ACK, 0, 0, 0x55, 0));
    // Here the unreliable send is refused with -30 while that completion has not yet been taken.
    ASSERT_EQ(qn_send_unreliable(ctx(), 3, "y", 1), -30);
    qn_pump_stats st{};
    ASSERT_EQ(qn_pump_step(ctx(), 1, 8, &h, &st), 0);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].kind, QN_EVENT_TX_DONE);
    EXPECT_EQ(app.events[0].tx_id, id);
    EXPECT_EQ(st.data_events, 0u);
    uint32_t s = 0;
    // Once the pump takes the completion, the status lookup for that id fails.
    EXPECT_EQ(qn_tx_status(ctx(), id, &s), -36);  // taken by the pump
    // A completed unreliable frame (id 0) is counted but not shown to the application.
    ASSERT_EQ(qn_send_unreliable(ctx(), 3, "y", 1), 0);
    ASSERT_EQ(qn_pump_step(ctx(), 2, 8, &h, &st), 0);
    EXPECT_EQ(st.events_polled, 1u);
    EXPECT_EQ(app.events.size(), 1u);
    // Kept: the application takes the slot itself.
    app.keep = 1;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 3, &id), 0);
    feed(encode_frame(end.config, QN_FRAME_ACK, 0, 0, 0x55, 1));
    // With keep set the pump leaves the slot alone, so the status still reads done until the
    // application releases it.
    ASSERT_EQ(qn_pump_step(ctx(), 4, 8, &h, &st), 0);
    EXPECT_EQ(qn_tx_status(ctx(), id, &s), 0);
    EXPECT_EQ(s, QN_TX_DONE);
}

// With null hooks the step still polls and disposes of both the data event and the completion.
// There is no adapter, so service_result reads -13.
TEST_F(Pump, WithoutHooksTheStepOnlyDrains) {
    feed(msg(1));
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), 0);
    feed(encode_frame(end.config, QN_FRAME_ACK, 0, 0, 0x55, 0));
    qn_pump_stats st{};
    ASSERT_EQ(qn_pump_step(ctx(), 0, 8, nullptr, &st), 0);
    EXPECT_EQ(st.events_polled, 2u);
    EXPECT_EQ(st.service_result, -13);
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, "z", 1), 0);  // released and taken: all free
}

TEST_F(Pump, ServiceResults) {
    struct Case {
        int result;
        uint32_t failed;
    } cases[] = {{0, 0}, {-13, 0}, {-34, 0}, {-38, 1}, {-2, 1}, {5, 1}};
    for (const auto& c : cases) {
        app.service_result = c.result;
        // Fresh hooks and zeroed stats on every case, so each row is checked on its own step.
        const qn_pump_hooks h = app.hooks();
        qn_pump_stats st{};
        ASSERT_EQ(qn_pump_step(ctx(), 0, 1, &h, &st), 0);
        EXPECT_EQ(st.service_result, c.result);
        EXPECT_EQ(st.service_failed, c.failed) << c.result;
    }
}

TEST_F(Pump, ArgumentsAndProgress) {
    qn_pump_stats st{};
    // A budget of zero, null stats or a null context is refused with -1. A zero-initialised
    // context gets -2 instead.
    EXPECT_EQ(qn_pump_step(ctx(), 0, 0, nullptr, &st), -1);
    EXPECT_EQ(qn_pump_step(ctx(), 0, 1, nullptr, nullptr), -1);
    EXPECT_EQ(qn_pump_step(nullptr, 0, 1, nullptr, &st), -1);
    qn_ctx zero{};
    EXPECT_EQ(qn_pump_step(&zero, 0, 1, nullptr, &st), -2);
    // A progress hook that reports true makes the step count as work even when no event was
    // polled.
    app.progress_result = true;
    const qn_pump_hooks h = app.hooks();
    ASSERT_EQ(qn_pump_step(ctx(), 0, 1, &h, &st), 0);
    EXPECT_EQ(st.did_work, 1);
    EXPECT_EQ(st.events_polled, 0u);
}

// The hint timeout is the smallest of the adapter deadline, the application deadline and the
// link's own timer; in this test the link timer is 20 ms after a reliable send.
TEST_F(Pump, HintTakesTheSmallestDeadline) {
    app.adapter_deadline = 1;
    qn_pump_hooks h = app.hooks();
    qn_poll_hint_t hint{};
    // Only the adapter deadline is set, 1 ms at time 0, so the timeout is 1.
    ASSERT_EQ(qn_pump_get_hint(ctx(), 0, &h, &hint), 0);
    EXPECT_EQ(hint.ready, 0u);
    EXPECT_EQ(hint.timeout_ms, 1u);
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), 0);
    app.adapter_deadline = QN_NO_DEADLINE;
    app.app_deadline = 30;
    // The send at time 0 puts the link timer at 20, which is 15 ms from time 5 and beats the
    // application's 30.
    ASSERT_EQ(qn_pump_get_hint(ctx(), 5, &h, &hint), 0);
    EXPECT_EQ(hint.timeout_ms, 15u);  // the timer is nearer
    app.app_deadline = 2;
    ASSERT_EQ(qn_pump_get_hint(ctx(), 5, &h, &hint), 0);
    EXPECT_EQ(hint.timeout_ms, 2u);
    EXPECT_EQ(hint.ready, 0u);  // deadlines never set ready
    EXPECT_EQ(qn_pump_get_hint(nullptr, 0, &h, &hint), -1);
    EXPECT_EQ(qn_pump_get_hint(ctx(), 0, &h, nullptr), -1);
    qn_ctx zero{};
    EXPECT_EQ(qn_pump_get_hint(&zero, 0, &h, &hint), -2);
    // Quiesce calls the adapter's quiesce hook once. A null hooks pointer is accepted and calls
    // nothing.
    qn_pump_quiesce(&h);
    qn_pump_quiesce(nullptr);
    EXPECT_EQ(app.quiesces, 1);
}

// ---------------------------------------------------------------- endpoint

struct Endpoint : testing::Test {
    FakeClock clock;
    qn_clock qclock = clock.clock();
    qn_endpoint ep{};
    // Ring storage for the endpoint is built from the same arm_config(0x66) that init() passes to
    // qn_endpoint_init, so the buffer sizes match the configuration.
    veltor::test::LinkStorage buffers{arm_config(0x66)};
    App app;
    qn_storage_t storage() { return buffers.storage(); }
    // Hooks are optional; init() rebuilds the config and storage on every call, so a test can
    // initialise again after a close.
    int init(const qn_pump_hooks* h = nullptr) {
        const qn_config_t cfg = arm_config(0x66);
        const qn_storage_t st = storage();
        return qn_endpoint_init(&ep, &cfg, &st, &qclock, h);
    }
    // Reuses the adapter half of the App hooks as adapter ops, so attached adapters feed the same
    // counters.
    qn_adapter_ops ops() {
        const qn_pump_hooks h = app.hooks();
        return qn_adapter_ops{h.adapter_user, h.service, h.quiesce, h.adapter_deadline};
    }
};

TEST_F(Endpoint, InitRules) {
    const qn_config_t cfg = arm_config(0x66);
    qn_storage_t st = storage();
    // A null endpoint, a null clock or a clock whose members are null is refused with -1. A
    // tx_frame buffer of 3 bytes gets -11, and after a failed init the endpoint has no link.
    EXPECT_EQ(qn_endpoint_init(nullptr, &cfg, &st, &qclock, nullptr), -1);
    EXPECT_EQ(qn_endpoint_init(&ep, &cfg, &st, nullptr, nullptr), -1);
    qn_clock none{};
    EXPECT_EQ(qn_endpoint_init(&ep, &cfg, &st, &none, nullptr), -1);
    st.tx_frame.size = 3;
    EXPECT_EQ(qn_endpoint_init(&ep, &cfg, &st, &qclock, nullptr), -11);
    EXPECT_EQ(qn_endpoint_link(&ep), nullptr);
    // The adapter half of the application hooks is ignored.
    const qn_pump_hooks h = app.hooks();
    ASSERT_EQ(init(&h), 0);
    EXPECT_EQ(qn_endpoint_link(&ep), &ep.link);
    // The link sits at the start of the endpoint, so both pointers have the same address.
    EXPECT_EQ(static_cast<void*>(qn_endpoint_link(&ep)), static_cast<void*>(&ep));
    EXPECT_FALSE(qn_endpoint_has_adapter(&ep));
    // Initialising an endpoint that is already open is refused with -33.
    EXPECT_EQ(init(), -33);
}

TEST_F(Endpoint, AttachOnceUntilClosed) {
    const qn_adapter_ops o = ops();
    // Attaching before init gives -2. After init, a null ops pointer gives -1 and a second attach
    // gives -30.
    EXPECT_EQ(qn_endpoint_attach(&ep, &o), -2);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(qn_endpoint_attach(&ep, nullptr), -1);
    ASSERT_EQ(qn_endpoint_attach(&ep, &o), 0);
    EXPECT_TRUE(qn_endpoint_has_adapter(&ep));
    EXPECT_EQ(qn_endpoint_attach(&ep, &o), -30);
    // Close quiesces the attached adapter exactly once and drops the link. A second close finds
    // nothing to do, and the endpoint can then be initialised and attached again.
    qn_endpoint_close(&ep);
    EXPECT_EQ(app.quiesces, 1);
    EXPECT_EQ(qn_endpoint_link(&ep), nullptr);
    qn_endpoint_close(&ep);  // closed: nothing
    EXPECT_EQ(app.quiesces, 1);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(qn_endpoint_attach(&ep, &o), 0);
}

TEST_F(Endpoint, StepReportsServiceAndGuardsReentry) {
    const qn_pump_hooks h = app.hooks();
    ASSERT_EQ(init(&h), 0);
    const qn_adapter_ops o = ops();
    ASSERT_EQ(qn_endpoint_attach(&ep, &o), 0);
    // A zero budget is refused. The service result -34 still yields 0 from the step, while -38 is
    // returned and marked as a failure in the last step's stats.
    EXPECT_EQ(qn_endpoint_step(&ep, 0), -1);
    app.service_result = -34;
    EXPECT_EQ(qn_endpoint_step(&ep, 4), 0);
    app.service_result = -38;
    EXPECT_EQ(qn_endpoint_step(&ep, 4), -38);
    EXPECT_EQ(qn_endpoint_last_step(&ep)->service_failed, 1u);
    app.service_result = 0;

    clock.now_ms = 1234;
    int inner_step = 0, inner_waiter = 0, inner_rpc = 0;
    uint32_t inner_now = 0;
    // Runs inside on_event during the outer step. A nested step, a waiter change and an executor
    // change are each refused with -41, and the endpoint's time stays at the value read when the
    // step began.
    app.inside = [&](qn_ctx*, const qn_event_t*) {
        inner_step = qn_endpoint_step(&ep, 1);
        clock.now_ms = 9999;  // the step's time holds inside the step
        qn_endpoint_now(&ep, &inner_now);
        const qn_waiter w{[](void*, uint32_t) { return 0; }, nullptr, nullptr};
        inner_waiter = qn_endpoint_set_waiter(&ep, &w);
        inner_rpc = qn_endpoint_set_rpc_executor(&ep, &ep);
    };
    const Bytes f = encode_frame(ep.link.config, QN_FRAME_DATA, 0, 4, 0, 0, {4});
    size_t used = 0;
    ASSERT_EQ(qn_feed_bytes(qn_endpoint_link(&ep), f.data(), f.size(), &used), 0);
    ASSERT_EQ(qn_endpoint_step(&ep, 4), 0);
    EXPECT_EQ(inner_step, -41);
    EXPECT_EQ(inner_now, 1234u);
    EXPECT_EQ(inner_waiter, -41);
    EXPECT_EQ(inner_rpc, -41);
    uint32_t now = 0;
    ASSERT_EQ(qn_endpoint_now(&ep, &now), 0);
    // After the step ends, the endpoint reads the clock again and sees the later time.
    EXPECT_EQ(now, 9999u);
    EXPECT_EQ(qn_endpoint_last_step(&ep)->data_events, 1u);
}

TEST_F(Endpoint, WaiterExecutorClockAndHint) {
    const qn_waiter w{[](void*, uint32_t) { return 0; }, nullptr, nullptr};
    // Setting a waiter before init gives -2. A waiter without a wait function gives -1, and
    // passing null clears the waiter.
    EXPECT_EQ(qn_endpoint_set_waiter(&ep, &w), -2);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(qn_endpoint_waiter(&ep), nullptr);
    const qn_waiter no_wait{nullptr, nullptr, nullptr};
    EXPECT_EQ(qn_endpoint_set_waiter(&ep, &no_wait), -1);
    ASSERT_EQ(qn_endpoint_set_waiter(&ep, &w), 0);
    ASSERT_NE(qn_endpoint_waiter(&ep), nullptr);
    EXPECT_EQ(qn_endpoint_waiter(&ep)->wait, w.wait);
    ASSERT_EQ(qn_endpoint_set_waiter(&ep, nullptr), 0);
    EXPECT_EQ(qn_endpoint_waiter(&ep), nullptr);

    int token = 0;
    EXPECT_EQ(qn_endpoint_rpc_executor(nullptr), nullptr);
    // The executor is an opaque pointer stored and handed back as given.
    ASSERT_EQ(qn_endpoint_set_rpc_executor(&ep, &token), 0);
    EXPECT_EQ(qn_endpoint_rpc_executor(&ep), &token);

    qn_clock c{};
    ASSERT_EQ(qn_endpoint_get_clock(&ep, &c), 0);
    // The endpoint hands back a copy of the clock it was given, and its time comes from that
    // clock's now function.
    EXPECT_EQ(c.now, qclock.now);
    EXPECT_EQ(qn_endpoint_get_clock(&ep, nullptr), -1);
    clock.now_ms = 500;
    uint32_t now = 0;
    ASSERT_EQ(qn_endpoint_now(&ep, &now), 0);
    EXPECT_EQ(now, 500u);

    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(qn_endpoint_link(&ep), 1, "x", 1, 500, &id), -2);  // no sink yet
    veltor::test::CaptureSink sink;
    ASSERT_EQ(sink.install(qn_endpoint_link(&ep)), 0);
    ASSERT_EQ(qn_send_reliable(qn_endpoint_link(&ep), 1, "x", 1, 500, &id), 0);
    clock.now_ms = 512;
    qn_poll_hint_t hint{};
    // The send at 500 puts the timer at 520, so at 512 the timeout is 8.
    ASSERT_EQ(qn_endpoint_get_hint(&ep, &hint), 0);
    EXPECT_EQ(hint.timeout_ms, 8u);
    EXPECT_EQ(qn_endpoint_get_hint(&ep, nullptr), -1);
    qn_endpoint_close(&ep);
    // After close, the hint is refused with -2, but the last step stats remain readable.
    EXPECT_EQ(qn_endpoint_get_hint(&ep, &hint), -2);
    EXPECT_EQ(qn_endpoint_rpc_executor(&ep), &token);  // kept across close
    EXPECT_NE(qn_endpoint_last_step(&ep), nullptr);
}

}  // namespace
