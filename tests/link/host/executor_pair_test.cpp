// Two host executors back to back in one process, each one's sink feeding the other's
// feedBytes, with real worker threads: outbox traffic, synchronous RPCs over reliable frames (also
// on a lossy wire and under an injected clock), and shutdown while calls are queued and bytes are
// being fed. Then a driver-mode executor over a real qn_endpoint with a small test adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "host_peer.h"
#include "tests/support/link_wire.h"
#include "link/host/executor.h"
#include "link/quillnet.h"

namespace {

using quillnet::host::Executor;
using veltor::test::Bytes;
using veltor::test::eventually;
using veltor::test::FrameQueue;
using veltor::test::HostPeer;
using veltor::test::ManualClock;
using veltor::test::RpcOutcome;

uint32_t value_of(const veltor::test::ReceivedMessage& m) {
    uint32_t v = 0;
    std::memcpy(&v, m.data, sizeof v);
    return v;
}

struct Pair {
    explicit Pair(HostPeer::Options a_opts = {}, HostPeer::Options b_opts = {}) :
        a(with_session(a_opts, 0xA1)), b(with_session(b_opts, 0xB2)) {
        a.connect_to(b);
        b.connect_to(a);
    }
    static HostPeer::Options with_session(HostPeer::Options o, uint64_t s) {
        o.session = s;
        return o;
    }
    void start() {
        ASSERT_EQ(a.start(), 0);
        ASSERT_EQ(b.start(), 0);
    }
    ~Pair() {
        a.stop();
        b.stop();
    }
    HostPeer a, b;
};

Bytes reversed(Bytes v) {
    std::reverse(v.begin(), v.end());
    return v;
}

constexpr uint16_t kStreamIds[] = {0x6301, 0x6305, 0x6306, 0x6307};
using SendFn = int (Executor::*)(uint16_t, const uint8_t*, size_t) noexcept;

// Two threads each send the values 1 to `last` under two ids of their own through `send`
// (submitLatest or sendLatest). The peer ends with the newest value of each id, and per id the
// values it saw only ever go up: a newer value replaces an older one, never the reverse.
void stream_newest_values(Pair& p, uint32_t last, SendFn send) {
    auto produce = [&](uint16_t id1, uint16_t id2) {
        for (uint32_t v = 1; v <= last; ++v) {
            uint8_t buf[32] = {};
            std::memcpy(buf, &v, sizeof v);
            ASSERT_EQ((p.a.exec.*send)(id1, buf, sizeof buf), 0);
            ASSERT_EQ((p.a.exec.*send)(id2, buf, 8), 0);
        }
    };
    std::thread t1(produce, kStreamIds[0], kStreamIds[1]);
    std::thread t2(produce, kStreamIds[2], kStreamIds[3]);
    t1.join();
    t2.join();

    auto last_values = [&] {
        std::map<uint16_t, uint32_t> values;
        for (const auto& m : p.b.log()) values[m.msg_id] = value_of(m);
        return values;
    };
    ASSERT_TRUE(p.b.signal.wait([&] {
        auto values = last_values();
        return std::all_of(std::begin(kStreamIds), std::end(kStreamIds),
                           [&](uint16_t id) { return values[id] == last; });
    }));
    std::map<uint16_t, uint32_t> seen;
    for (const auto& m : p.b.log()) {
        EXPECT_GT(value_of(m), seen[m.msg_id]) << std::hex << m.msg_id;
        seen[m.msg_id] = value_of(m);
    }
    const auto st = p.a.exec.stats();
    EXPECT_EQ(st.latestSubmitted, 4u * last);
    EXPECT_EQ(st.latestDropped, 0u);
    EXPECT_EQ(st.outboxFailed, 0u);
}

TEST(ExecutorPair, OutboxCarriesTheNewestValueOfEachId) {
    Pair p;
    p.start();
    stream_newest_values(p, 3000, &Executor::submitLatest);
    // The sender counts a frame once the sink has taken it, which can be after the peer has it.
    EXPECT_TRUE(eventually([&] { return p.a.exec.stats().outboxSent >= 4; }));
    EXPECT_EQ(p.b.exec.stats().feedOverflows, 0u);
}

// The same with streamed messages that leave from their senders' threads when the link is free,
// while a third thread runs remote calls (whose reliable frames hold the transmit slot): each
// message either goes out at once or waits in the outbox, and every call is answered. What goes
// out at once is not coalesced: two senders can put every value on the wire faster than b's
// worker takes them off, and the wire loses what b's receive ring cannot hold. b's ring holds
// every frame of the streams (some 12000 of at most a few dozen bytes), so that none is lost
// there however late b's worker runs.
TEST(ExecutorPair, DirectSendsBesideCallsKeepEachIdsOrder) {
    HostPeer::Options b_options;
    b_options.rx_ring_size = 1 << 20;
    Pair p({}, b_options);
    p.start();
    std::atomic<bool> producing{true}, calling{false};
    std::atomic<int> calls_ok{0}, calls{0};
    // Calls from before the streams begin until after they end, however the threads are
    // scheduled (on a loaded machine the streams can be over before a late thread's first call).
    std::thread caller([&] {
        do {
            calling.store(true);
            const Bytes body = {1, 2, 3};
            const RpcOutcome out = p.a.call(0x20, body, 5000);
            calls.fetch_add(1);
            if (out.completion.kind == 0 && out.status == 0) calls_ok.fetch_add(1);
        } while (producing.load());
    });
    while (!calling.load()) std::this_thread::yield();
    stream_newest_values(p, 3000, &Executor::sendLatest);
    producing.store(false);
    caller.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(calls_ok.load(), calls.load());
}

TEST(ExecutorPair, TwoSubmissionsBeforeTheWorkerRunsSendOne) {
    Pair p;
    p.a.hold();
    p.start();
    p.a.wait_held();
    uint32_t v = 1;
    ASSERT_EQ(p.a.exec.submitLatest(0x6301, reinterpret_cast<uint8_t*>(&v), 4), 0);
    v = 2;
    ASSERT_EQ(p.a.exec.submitLatest(0x6301, reinterpret_cast<uint8_t*>(&v), 4), 0);
    p.a.release();
    ASSERT_TRUE(p.b.signal.wait([&] { return p.b.received(0x6301) == 1; }));
    // The peer has the message from inside the sender's sink; the sender completes its outbox
    // item just after. A submission in between would replace the item still in flight.
    ASSERT_TRUE(eventually([&] { return p.a.exec.stats().outboxSent == 1; }));
    v = 3;
    ASSERT_EQ(p.a.exec.submitLatest(0x6301, reinterpret_cast<uint8_t*>(&v), 4), 0);
    ASSERT_TRUE(p.b.signal.wait([&] { return p.b.received(0x6301) == 2; }));
    const auto log = p.b.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(value_of(log[0]), 2u);
    EXPECT_EQ(value_of(log[1]), 3u);
    // The sender counts a frame once the sink has taken it, which can be after the peer has it.
    ASSERT_TRUE(eventually([&] { return p.a.exec.stats().outboxSent >= 2; }));
    const auto st = p.a.exec.stats();
    EXPECT_EQ(st.latestReplaced, 1u);
    EXPECT_EQ(st.latestSubmitted, 3u);
    EXPECT_EQ(st.outboxSent, 2u);
}

TEST(ExecutorPair, SynchronousRpcsBothWays) {
    Pair p;
    p.start();
    constexpr int kPerThread = 40;
    std::atomic<int> ok{0};
    auto caller = [&](HostPeer& from, uint8_t tag) {
        for (int i = 0; i < kPerThread; ++i) {
            Bytes body{tag, static_cast<uint8_t>(i), 3, 4, 5};
            const RpcOutcome out = from.call(0x20, body, 10000);
            ASSERT_EQ(out.completion.kind, 0u) << out.completion.code;
            ASSERT_EQ(out.status, 0);
            ASSERT_EQ(Bytes(out.response, out.response + out.length), reversed(body));
            ok.fetch_add(1);
        }
    };
    std::thread t1(caller, std::ref(p.a), 1);
    std::thread t2(caller, std::ref(p.a), 2);
    std::thread t3(caller, std::ref(p.b), 3);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(ok.load(), 3 * kPerThread);
    EXPECT_EQ(p.b.handled.load(), 2u * kPerThread);
    EXPECT_EQ(p.a.handled.load(), 1u * kPerThread);

    // A remote error status comes back as the call function's own completion.
    const RpcOutcome err = p.a.call(0x20, Bytes{0xEE, 1}, 10000);
    EXPECT_EQ(err.completion.kind, 1u);
    EXPECT_EQ(err.completion.code, 7);
    EXPECT_EQ(err.status, 7);
    EXPECT_EQ(Bytes(err.response, err.response + err.length), (Bytes{1, 0xEE}));
    const auto st = p.a.exec.stats();
    EXPECT_EQ(st.rpcPosted, st.rpcFinished);
    EXPECT_EQ(st.rpcRefused, 0u);
}

// Every fifth frame from a and every seventh from b is lost: requests, responses and
// acknowledgements are retransmitted, and each request is still executed exactly once. The loss
// needs the arm link's short timer, and the checks need no more than its retransmissions give:
// the calls run one at a time, so too few other frames go out between a frame's three copies for
// all of them to be lost, and a copy that gets through is taken in however late the peer's worker
// runs; an acknowledgement that does not come in time leaves the call waiting for its answer until
// the call's own deadline.
TEST(ExecutorPair, LossyWireStillAnswersEachCallOnce) {
    Pair p;
    p.a.drop_every.store(5);
    p.b.drop_every.store(7);
    p.start();
    constexpr int kCalls = 40;
    for (int i = 0; i < kCalls; ++i) {
        Bytes body{static_cast<uint8_t>(i), 9, 8};
        const RpcOutcome out = p.a.call(0x22, body, 20000);
        ASSERT_EQ(out.completion.kind, 0u) << i << " code " << out.completion.code;
        ASSERT_EQ(Bytes(out.response, out.response + out.length), reversed(body));
    }
    EXPECT_EQ(p.b.handled.load(), static_cast<uint64_t>(kCalls));
    EXPECT_GT(p.a.frames_dropped.load(), 0u);
    EXPECT_GT(p.b.frames_dropped.load(), 0u);
}

// Time moves only when the test moves it: a lost request is sent again when the injected clock
// reaches the acknowledgement timeout.
TEST(ExecutorPair, InjectedClockDrivesRetransmission) {
    ManualClock clock;
    HostPeer::Options o;
    o.clock = clock.clock();
    Pair p(o, o);
    p.a.drop_first.store(1);
    p.start();
    std::atomic<bool> done{false};
    RpcOutcome out;
    std::thread caller([&] {
        out = p.a.call(0x20, Bytes{1, 2, 3}, 1000);
        done.store(true);
    });
    ASSERT_TRUE(eventually([&] { return p.a.frames_dropped.load() == 1; }));
    EXPECT_EQ(p.b.handled.load(), 0u);
    clock.now.store(19);
    p.a.exec.notify();
    ASSERT_TRUE(eventually([&] { return p.a.last_round_now.load() == 19; }));
    EXPECT_EQ(p.a.frames_out.load(), 1u);  // not yet due
    clock.now.store(20);
    p.a.exec.notify();
    caller.join();
    EXPECT_EQ(out.completion.kind, 0u);
    EXPECT_EQ(Bytes(out.response, out.response + out.length), (Bytes{3, 2, 1}));
    EXPECT_EQ(p.b.handled.load(), 1u);
}

TEST(ExecutorPair, InjectedClockTimesTheCallOut) {
    ManualClock clock;
    HostPeer::Options o;
    o.clock = clock.clock();
    o.ack_timeout_ms = 0;  // the link waits for ever; only the call's own timeout ends it
    Pair p(o, o);
    p.a.drop_every.store(1);  // nothing reaches b
    p.start();
    std::atomic<bool> done{false};
    RpcOutcome out;
    std::thread caller([&] {
        out = p.a.call(0x20, Bytes{1}, 100);
        done.store(true);
    });
    ASSERT_TRUE(eventually([&] { return p.a.open_calls.load() == 1; }));
    clock.now.store(99);
    p.a.exec.notify();
    ASSERT_TRUE(eventually([&] { return p.a.last_round_now.load() == 99; }));
    EXPECT_EQ(p.a.exec.stats().rpcFinished, 0u);
    clock.now.store(100);
    p.a.exec.notify();
    caller.join();
    EXPECT_EQ(out.completion.kind, QN_RPC_COMPLETION_TIMED_OUT);
    EXPECT_EQ(p.a.exec.stats().rpcFinished, 1u);
}

// A plain link context on the test thread plays a client that repeats a request (same operation
// id, same bytes) after it got the answer: the executor's server answers it again from its
// response cache without running the handler twice.
TEST(ExecutorPair, RepeatedRequestIsAnsweredFromTheCache) {
    HostPeer::Options o;
    o.session = 0xB2;
    HostPeer server(o);
    FrameQueue to_client;
    server.connect_to(to_client);
    veltor::test::LinkEnd client(veltor::test::arm_config(0xC1));
    client.sink.on_taken = [&](const uint8_t* f, size_t n) {
        size_t consumed = 0;
        server.exec.feedBytes(f, n, consumed);
    };
    ASSERT_EQ(server.start(), 0);
    auto pump_until = [&](auto pred) {
        return eventually([&] {
            Bytes frame;
            while (to_client.pop(frame)) {
                size_t consumed = 0;
                qn_feed_bytes(&client.ctx, frame.data(), frame.size(), &consumed);
            }
            client.poll_all(0);
            return pred();
        });
    };
    const uint8_t request[] = {0, 0, 0, 5, 1, 2, 3};
    const Bytes answer{0, 0, 0, 5, 0, 0, 0, 0, 3, 2, 1};
    for (size_t round = 1; round <= 3; ++round) {
        uint32_t tx = 0;
        ASSERT_EQ(qn_send_reliable(&client.ctx, 0x20, request, sizeof request, 0, &tx), 0);
        ASSERT_TRUE(pump_until([&] {
            return client.received.size() == round && client.taken.size() == round;
        }));
        EXPECT_EQ(client.received.back().ev.msg_id, 0x21);
        EXPECT_EQ(client.received.back().payload, answer);
        EXPECT_EQ(client.taken.back().state, QN_TX_DONE);
    }
    EXPECT_EQ(server.handled.load(), 1u);
    server.stop();
}

// a is stopped while callers keep calling, a producer keeps submitting and a receive thread keeps
// feeding it (b's frames and extra unreliable ones). Every call returns, every refused feed took
// nothing, and the shutdown leaves no sink behind.
TEST(ExecutorPair, ShutdownWithCallsQueuedAndBytesBeingFed) {
    // Declared before the pair: b's worker keeps writing into it until the pair is destroyed.
    FrameQueue to_a;
    // This wire loses nothing, so before the stop every call must succeed. The feeder, the
    // producer and the callers all spin, and on two loaded cores an acknowledgement can come
    // back later than the default 20 ms timeout and its two retransmissions allow; the link then
    // gives up on the frame, which is its contract and not a shutdown fault. A generous timeout
    // keeps that outcome for a frame that is really never acknowledged.
    HostPeer::Options o;
    o.ack_timeout_ms = veltor::test::kThreadedAckTimeoutMs;
    Pair p(o, o);
    p.b.connect_to(to_a);
    p.start();

    Bytes extra(64);
    {
        const uint8_t payload[16] = {7, 7, 7};
        qn_frame_t f{QN_FRAME_DATA, QN_CRC_NONE, 0, 0x77, 0, 0, payload, sizeof payload};
        size_t n = 0;
        ASSERT_EQ(qn_frame_encode(&f, QN_FRAMING_COBS, extra.data(), extra.size(), &n), 0);
        extra.resize(n);
    }
    std::atomic<bool> feeding{true};
    std::atomic<uint64_t> refused_with_bytes{0}, refused{0};
    std::thread feeder([&] {
        Bytes frame;
        uint64_t extras = 0;
        for (;;) {
            size_t consumed = 0;
            int rc;
            if (to_a.pop(frame)) {
                rc = p.a.exec.feedBytes(frame.data(), frame.size(), consumed);
            } else if (extras < p.a.received(0x77) + 8) {
                // A few extra frames at a time, so that they never crowd b's out of the ring.
                rc = p.a.exec.feedBytes(extra.data(), extra.size(), consumed);
                ++extras;
            } else {
                rc = p.a.exec.feedBytes(extra.data(), 0, consumed);
            }
            if (rc == -39) {
                refused.fetch_add(1);
                if (consumed != 0) refused_with_bytes.fetch_add(1);
                if (!feeding.load()) return;
            }
        }
    });
    std::atomic<bool> submitting{true};
    std::thread producer([&] {
        uint32_t v = 0;
        while (p.a.exec.submitLatest(0x6301, reinterpret_cast<uint8_t*>(&v), 4) != -39) ++v;
        submitting.store(false);
    });
    std::atomic<int> calls_ok{0}, calls_cancelled{0}, calls_other{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0;; ++i) {
                const RpcOutcome out =
                    p.a.call(0x20, Bytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i)}, 30000);
                if (out.completion.kind == 0) {
                    calls_ok.fetch_add(1);
                } else if (out.completion.kind == QN_RPC_COMPLETION_CANCELLED &&
                           out.completion.code == -39) {
                    calls_cancelled.fetch_add(1);
                    if (p.a.exec.state() == Executor::kStopped) return;
                } else {
                    calls_other.fetch_add(1);
                }
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return calls_ok.load() >= 30 && p.a.received(0x77) >= 200; }));
    p.a.stop();
    EXPECT_EQ(p.a.exec.state(), Executor::kStopped);
    for (auto& t : callers) t.join();
    producer.join();
    feeding.store(false);
    feeder.join();

    EXPECT_EQ(calls_other.load(), 0);
    EXPECT_GE(calls_cancelled.load(), 3);
    EXPECT_GE(refused.load(), 1u);
    EXPECT_EQ(refused_with_bytes.load(), 0u);
    EXPECT_FALSE(submitting.load());
    EXPECT_EQ(p.a.exec.context().sink, nullptr);
    const auto st = p.a.exec.stats();
    EXPECT_EQ(st.rpcPosted, st.rpcFinished);
    EXPECT_GT(st.feedCalls, 0u);
    EXPECT_GT(st.bytesFed, 0u);
}

// ---------------------------------------------------------------- driver mode

// A waiter on a condition variable, as an adapter that sleeps on its device would provide.
struct TestWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    std::atomic<int> fail_with{0};
    std::atomic<uint64_t> waits{0};
    static int wait(void* u, uint32_t ms) {
        auto* w = static_cast<TestWaiter*>(u);
        w->waits.fetch_add(1);
        if (const int f = w->fail_with.load()) return f;
        std::unique_lock<std::mutex> lock(w->mutex);
        const auto woken = [&] { return w->woken; };
        if (ms == QN_NO_DEADLINE) {
            w->cv.wait(lock, woken);
        } else if (!w->cv.wait_for(lock, std::chrono::milliseconds(ms), woken)) {
            return QN_ERR_NOTHING;
        }
        w->woken = false;
        return QN_OK;
    }
    static void notify(void* u) {
        auto* w = static_cast<TestWaiter*>(u);
        std::lock_guard<std::mutex> lock(w->mutex);
        w->woken = true;
        w->cv.notify_all();
    }
};

// An endpoint with a test adapter whose sink feeds a HostPeer, driven by an executor.
struct DrivenLink {
    explicit DrivenLink(HostPeer& to)
        : peer(to), cfg(veltor::test::arm_config(0xD0)), storage(cfg, 64 * 1024) {
        const qn_storage_t st = storage.storage();
        qn_clock clock{quillnet::host::monotonic_now_ms, nullptr};
        qn_pump_hooks app{};
        app.app_user = this;
        app.on_event = &DrivenLink::on_event;
        EXPECT_EQ(qn_endpoint_init(&ep, &cfg, &st, &clock, &app), 0);
        EXPECT_EQ(qn_set_sink(qn_endpoint_link(&ep), &DrivenLink::sink, this), 0);
        qn_adapter_ops ops{this, &DrivenLink::service, &DrivenLink::quiesce, nullptr};
        EXPECT_EQ(qn_endpoint_attach(&ep, &ops), 0);
        qn_waiter w{&TestWaiter::wait, &waiter, &TestWaiter::notify};
        EXPECT_EQ(qn_endpoint_set_waiter(&ep, &w), 0);
    }
    ~DrivenLink() { exec.stop(); }

    qn_endpoint_driver_t driver() {
        return {&ep, this, [](void* u) { return qn_endpoint_step(&static_cast<DrivenLink*>(u)->ep, 64); },
                [](void* u) { qn_endpoint_close(&static_cast<DrivenLink*>(u)->ep); }};
    }

    static int sink(void* u, uint32_t, const uint8_t* frame, size_t n) {
        size_t consumed = 0;
        static_cast<DrivenLink*>(u)->peer.exec.feedBytes(frame, n, consumed);
        return QN_SINK_WRITTEN;
    }
    static int service(void* u) {
        auto* d = static_cast<DrivenLink*>(u);
        d->services.fetch_add(1);
        return d->service_result.load();
    }
    static void quiesce(void* u) {
        auto* d = static_cast<DrivenLink*>(u);
        d->quiesced.fetch_add(1);
        qn_set_sink(&d->ep.link, nullptr, nullptr);
    }
    static int on_event(void* u, qn_ctx*, const qn_event_t* ev, uint32_t) {
        auto* d = static_cast<DrivenLink*>(u);
        if (ev->kind == QN_EVENT_DATA) {
            d->unreliable.fetch_add(1);
        } else if (ev->kind == QN_EVENT_RELIABLE_DATA && ev->msg_id == 0x21 && ev->len >= 8 &&
                   d->call.finish != nullptr) {
            // The peer's answer to the call in progress: [op][status][reversed body].
            RpcOutcome* out = d->call.out;
            out->status = static_cast<int32_t>(ev->payload[7]);
            out->length = ev->len - 8;
            std::memcpy(out->response, ev->payload + 8, out->length);
            auto call = d->call;
            d->call = {};
            qn_rpc_completion_t c{};
            call.finish(call.finish_user, &c);
        }
        return 0;
    }

    // A request to the peer's server, through the endpoint's registered RPC executor.
    struct Call {
        DrivenLink* link = nullptr;
        Bytes body;
        RpcOutcome* out = nullptr;
        qn_rpc_finish_fn finish = nullptr;
        void* finish_user = nullptr;
    };
    static int start_call(void* user, uint32_t, qn_rpc_finish_fn finish, void* finish_user,
                          uint8_t*) {
        auto* c = static_cast<Call*>(user);
        DrivenLink* d = c->link;
        uint8_t buf[64] = {0, 0, 0x10, static_cast<uint8_t>(++d->next_op)};
        std::memcpy(buf + 4, c->body.data(), c->body.size());
        uint32_t tx = 0;
        const int rc = qn_send_reliable(&d->ep.link, 0x20, buf, 4 + c->body.size(),
                                        quillnet::host::monotonic_now_ms(nullptr), &tx);
        if (rc != QN_OK) return rc;
        d->call = *c;
        d->call.finish = finish;
        d->call.finish_user = finish_user;
        return QN_OK;
    }
    RpcOutcome rpc(Bytes body) {
        RpcOutcome out;
        Call c{this, std::move(body), &out};
        qn_rpc_sync_call_t call{&c, &DrivenLink::start_call};
        auto* rx = static_cast<qn_rpc_executor_t*>(qn_endpoint_rpc_executor(&ep));
        out.completion = rx->invoke(rx->user, &call, 10000);
        return out;
    }

    HostPeer& peer;
    qn_config_t cfg;
    veltor::test::LinkStorage storage;
    qn_endpoint ep{};
    TestWaiter waiter;
    std::atomic<int> services{0}, quiesced{0}, service_result{0};
    std::atomic<uint64_t> unreliable{0};
    Call call;          // worker only
    uint8_t next_op = 0;
    Executor exec;
};

TEST(ExecutorDriver, InitializeChecks) {
    HostPeer peer({});
    DrivenLink d(peer);
    Executor ex;
    auto good = d.driver();
    auto no_step = good;
    no_step.step = nullptr;
    auto no_quiesce = good;
    no_quiesce.quiesce = nullptr;
    auto no_ep = good;
    no_ep.endpoint = nullptr;
    EXPECT_EQ(ex.initialize(no_step), -1);
    EXPECT_EQ(ex.initialize(no_quiesce), -1);
    EXPECT_EQ(ex.initialize(no_ep), -1);
    qn_endpoint closed{};
    auto not_open = good;
    not_open.endpoint = &closed;
    EXPECT_EQ(ex.initialize(not_open), -1);

    // A waiter that cannot be interrupted is refused.
    qn_waiter deaf{&TestWaiter::wait, &d.waiter, nullptr};
    ASSERT_EQ(qn_endpoint_set_waiter(&d.ep, &deaf), 0);
    EXPECT_EQ(ex.initialize(good), -3);
    qn_waiter w{&TestWaiter::wait, &d.waiter, &TestWaiter::notify};
    ASSERT_EQ(qn_endpoint_set_waiter(&d.ep, &w), 0);

    ASSERT_EQ(ex.initialize(good), 0);
    EXPECT_EQ(&ex.context(), qn_endpoint_link(&d.ep));
    auto* rx = static_cast<qn_rpc_executor_t*>(qn_endpoint_rpc_executor(&d.ep));
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->invoke, &Executor::s_invokeRpc);
    EXPECT_EQ(rx->user, &ex);
    EXPECT_EQ(ex.setHooks({}), -3);
    EXPECT_EQ(ex.initialize(good), -33);
    // The endpoint has an RPC executor now: a second executor may not drive it.
    Executor other;
    EXPECT_EQ(other.initialize(good), -1);
    // Never started: stop runs the driver's quiesce (the endpoint closes) on this thread.
    ex.stop();
    EXPECT_EQ(d.quiesced.load(), 1);
    EXPECT_EQ(qn_endpoint_link(&d.ep), nullptr);
}

TEST(ExecutorDriver, DrivesAnEndpointAgainstAPeer) {
    HostPeer peer({});
    DrivenLink d(peer);
    peer.connect_to(d.exec);
    ASSERT_EQ(d.exec.initialize(d.driver()), 0);
    ASSERT_EQ(d.exec.start(), 0);
    ASSERT_EQ(peer.start(), 0);

    // Reliable both ways: a request to the peer's server and its answer, as synchronous calls
    // through the endpoint's RPC executor.
    for (uint8_t i = 0; i < 20; ++i) {
        const RpcOutcome out = d.rpc(Bytes{i, 1, 2});
        ASSERT_EQ(out.completion.kind, 0u) << out.completion.code;
        ASSERT_EQ(Bytes(out.response, out.response + out.length), (Bytes{2, 1, i}));
    }
    EXPECT_EQ(peer.handled.load(), 20u);

    // Unreliable both ways: the driven executor's outbox, and the peer's.
    uint32_t v = 0;
    for (v = 1; v <= 50; ++v) {
        ASSERT_EQ(d.exec.submitLatest(0x6301, reinterpret_cast<uint8_t*>(&v), 4), 0);
        ASSERT_EQ(peer.exec.submitLatest(0x6002, reinterpret_cast<uint8_t*>(&v), 4), 0);
    }
    ASSERT_TRUE(peer.signal.wait([&] {
        const auto log = peer.log();
        return !log.empty() && value_of(log.back()) == 50;
    }));
    ASSERT_TRUE(eventually([&] { return d.unreliable.load() >= 1; }));
    // The worker slept in the endpoint's waiter: at the latest once the traffic is over, since a
    // worker kept busy by the calls and the streams need not have waited before.
    EXPECT_TRUE(eventually([&] { return d.waiter.waits.load() > 0; }));

    d.exec.stop();
    peer.stop();
    EXPECT_EQ(d.quiesced.load(), 1);
    EXPECT_EQ(qn_endpoint_link(&d.ep), nullptr);  // the driver's quiesce closed the endpoint
    EXPECT_EQ(d.ep.link.sink, nullptr);
    EXPECT_GT(d.exec.stats().eventsDelivered, 0u);
}

// A failing step (the adapter's service reports a link failure) stops the worker by itself; a
// call still pending then reports that failure instead of a plain cancellation.
TEST(ExecutorDriver, FatalStepErrorStopsTheWorker) {
    struct Case {
        const char* what;
        bool service_fails;
        int waiter_result;
        uint32_t kind;
        int32_t code;
    } cases[] = {
        {"service -38", true, 0, QN_RPC_COMPLETION_FAILED, -38},
        {"waiter -5", false, -5, QN_RPC_COMPLETION_FAILED, -5},
        {"waiter -39", false, -39, QN_RPC_COMPLETION_CANCELLED, -39},
    };
    for (const auto& c : cases) {
        HostPeer peer({});
        DrivenLink d(peer);
        ASSERT_EQ(d.exec.initialize(d.driver()), 0);
        ASSERT_EQ(d.exec.start(), 0);
        // A call whose function keeps it open.
        std::atomic<bool> started{false};
        struct Hold {
            std::atomic<bool>* started;
        } hold{&started};
        qn_rpc_sync_call_t call{&hold, [](void* u, uint32_t, qn_rpc_finish_fn, void*, uint8_t*) {
                                    static_cast<Hold*>(u)->started->store(true);
                                    return 0;
                                }};
        qn_rpc_completion_t result{};
        std::thread caller([&] { result = Executor::s_invokeRpc(&d.exec, &call, 10000); });
        ASSERT_TRUE(eventually([&] { return started.load(); }));
        if (c.service_fails) d.service_result.store(-38);
        if (c.waiter_result != 0) d.waiter.fail_with.store(c.waiter_result);
        d.exec.notify();
        caller.join();
        EXPECT_EQ(result.kind, c.kind) << c.what;
        EXPECT_EQ(result.code, c.code) << c.what;
        ASSERT_TRUE(eventually([&] { return d.exec.state() == Executor::kStopped; }));
        EXPECT_EQ(d.exec.fatalError(), c.kind == QN_RPC_COMPLETION_FAILED ? c.code : 0) << c.what;
        EXPECT_GE(d.exec.stats().serviceFailures, 1u) << c.what;
        EXPECT_EQ(d.quiesced.load(), 1) << c.what;
        // Later calls find it stopped.
        const auto late = Executor::s_invokeRpc(&d.exec, &call, 100);
        EXPECT_EQ(late.kind, QN_RPC_COMPLETION_CANCELLED);
        d.exec.stop();
    }
}

}  // namespace
