// Host executor on its own: lifecycle and refusals, the never-started stop, submitLatest's
// limits, synchronous calls (results, refusals, re-entry, cancellation at shutdown, late finishes)
// and the wake protocol. Real worker threads throughout.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host_peer.h"
#include "link/host/executor.h"
#include "link/quillnet.h"

namespace {

using quillnet::host::Executor;
using quillnet::host::ExecutorHooks;
using veltor::test::Bytes;
using veltor::test::eventually;

// The arm link's configuration with a payload limit of its own, its storage and the spans over it.
struct ExecLink {
    explicit ExecLink(uint16_t max_payload = 256)
        : cfg(veltor::test::arm_config(0x1234, max_payload)), bytes(cfg), st(bytes.storage()) {}
    qn_config_t cfg;
    veltor::test::LinkStorage bytes;
    qn_storage_t st;
};

qn_clock steady() { return {quillnet::host::monotonic_now_ms, nullptr}; }

// Hooks that count what the worker did; the test reads the atomics.
struct Probe {
    std::atomic<int> quiesced{0};
    std::atomic<int> services{0};
    std::atomic<uint64_t> rounds{0};
    std::function<void()> in_round;      // set before start
    std::function<void()> in_service;    // set before start
    static ExecutorHooks hooks(Probe* p) {
        ExecutorHooks h;
        h.user = p;
        h.quiesce = [](void* u) { static_cast<Probe*>(u)->quiesced.fetch_add(1); };
        h.service = [](void* u) {
            auto* p = static_cast<Probe*>(u);
            p->services.fetch_add(1);
            if (p->in_service) p->in_service();
            return 0;
        };
        h.applicationProgress = [](void* u, qn_ctx&, uint32_t) {
            auto* p = static_cast<Probe*>(u);
            if (p->in_round) p->in_round();
            p->rounds.fetch_add(1);
            return false;
        };
        return h;
    }
};

int sink_written(void*, uint32_t, const uint8_t*, size_t) { return QN_SINK_WRITTEN; }

// A call function whose behaviour the test picks through the user pointer.
struct CallPlan {
    int result = 0;                  // returned by the call function
    bool finish_now = false;         // finish synchronously before returning
    qn_rpc_completion_t completion{};
    // When not finishing, the finish function and its argument are kept here.
    std::mutex mutex;
    std::vector<std::pair<qn_rpc_finish_fn, void*>> kept;
    std::atomic<int> started{0};
};

int plan_call(void* user, uint32_t, qn_rpc_finish_fn finish, void* finish_user, uint8_t* scratch) {
    auto* plan = static_cast<CallPlan*>(user);
    std::memset(scratch, 0xA5, QN_RPC_SYNC_SCRATCH_SIZE);  // the scratch is the call's own
    plan->started.fetch_add(1);
    if (plan->finish_now) {
        finish(finish_user, &plan->completion);
    } else if (plan->result == 0) {
        std::lock_guard<std::mutex> lock(plan->mutex);
        plan->kept.emplace_back(finish, finish_user);
    }
    return plan->result;
}

qn_rpc_completion_t invoke(Executor& ex, CallPlan& plan, uint32_t timeout = 10000) {
    qn_rpc_sync_call_t call{&plan, &plan_call};
    return Executor::s_invokeRpc(&ex, &call, timeout);
}

TEST(Executor, InitializeChecks) {
    ExecLink ls;
    Executor ex;
    EXPECT_EQ(ex.start(), -33);
    EXPECT_EQ(ex.setHooks({}), -33);
    EXPECT_EQ(ex.setSink(&sink_written, nullptr), -33);
    ex.stop();  // never initialised: nothing
    EXPECT_EQ(ex.state(), Executor::kNone);

    ExecLink big(513);
    EXPECT_EQ(ex.initialize(big.cfg, big.st, steady()), -1);
    EXPECT_EQ(ex.initialize(ls.cfg, ls.st, qn_clock{nullptr, nullptr}), -1);
    qn_storage_t small = ls.st;
    small.tx_frame.size -= 1;
    EXPECT_EQ(ex.initialize(ls.cfg, small, steady()), -11);
    qn_config_t bad = ls.cfg;
    bad.session_id = 0;
    EXPECT_EQ(ex.initialize(bad, ls.st, steady()), -1);
    EXPECT_EQ(ex.state(), Executor::kNone);

    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    EXPECT_EQ(ex.initialize(ls.cfg, ls.st, steady()), -33);
    EXPECT_EQ(ex.state(), Executor::kInitialized);
    // The owner reaches the link context before start, e.g. to attach a transport to it.
    EXPECT_EQ(qn_link_session_id(&ex.context()), 0x1234u);
    EXPECT_EQ(ex.setSink(&sink_written, nullptr), 0);
    EXPECT_EQ(ex.context().sink, &sink_written);
}

TEST(Executor, StopBeforeStartQuiescesWithoutAThread) {
    ExecLink ls;
    Probe probe;
    Executor ex;
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.setHooks(Probe::hooks(&probe)), 0);
    ASSERT_EQ(ex.setSink(&sink_written, nullptr), 0);
    ex.stop();
    EXPECT_EQ(probe.quiesced.load(), 1);
    EXPECT_EQ(probe.services.load(), 0);
    EXPECT_EQ(ex.context().sink, nullptr);
    EXPECT_EQ(ex.state(), Executor::kStopped);
    ex.stop();
    EXPECT_EQ(probe.quiesced.load(), 1);
    EXPECT_EQ(ex.start(), -33);

    const uint8_t b[4] = {};
    size_t consumed = 7;
    EXPECT_EQ(ex.submitLatest(5, b, 4), -39);
    EXPECT_EQ(ex.feedBytes(b, 4, consumed), -39);
    EXPECT_EQ(consumed, 0u);
    CallPlan plan;
    const auto c = invoke(ex, plan);
    EXPECT_EQ(c.kind, QN_RPC_COMPLETION_CANCELLED);
    EXPECT_EQ(c.code, -39);
    EXPECT_EQ(plan.started.load(), 0);
}

TEST(Executor, SubmitLatestLimits) {
    struct Case {
        uint16_t max_payload;
        uint16_t id;
        size_t length;
        bool null_data;
        int rc;
    } cases[] = {
        {512, 1, 512, false, 0},
        {512, 1, 513, false, -1},
        {256, 1, 256, false, 0},
        {256, 1, 257, false, -1},  // longer than the link can carry
        {64, 1, 65, false, -1},
        {256, 0, 4, false, -1},
        {256, 1, 4, true, -1},
        {256, 1, 0, true, 0},
    };
    static uint8_t data[600];
    for (const auto& c : cases) {
        ExecLink ls(c.max_payload);
        Executor ex;
        ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
        ASSERT_EQ(ex.setSink(&sink_written, nullptr), 0);
        EXPECT_EQ(ex.submitLatest(c.id, c.null_data ? nullptr : data, c.length),
                  c.rc == 0 ? -39 : c.rc);  // not running yet
        ASSERT_EQ(ex.start(), 0);
        EXPECT_EQ(ex.submitLatest(c.id, c.null_data ? nullptr : data, c.length), c.rc)
            << c.max_payload << " " << c.length;
        ex.stop();
        EXPECT_EQ(ex.submitLatest(1, data, 4), -39);
        const auto st = ex.stats();
        EXPECT_EQ(st.latestSubmitted, c.rc == 0 ? 1u : 0u);
        EXPECT_EQ(st.outboxSent + st.outboxDiscarded, st.latestSubmitted);
    }
}

TEST(Executor, OutboxFullCountsDrops) {
    ExecLink ls;
    Executor ex;
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.setSink(&sink_written, nullptr), 0);
    Probe probe;
    std::atomic<bool> hold{true}, holding{false};
    probe.in_round = [&] {
        holding.store(true);
        while (hold.load()) std::this_thread::yield();
    };
    ASSERT_EQ(ex.setHooks(Probe::hooks(&probe)), 0);
    ASSERT_EQ(ex.start(), 0);
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    const uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint16_t id = 1; id <= 8; ++id) ASSERT_EQ(ex.submitLatest(id, b, 8), 0);
    EXPECT_EQ(ex.submitLatest(9, b, 8), -35);
    EXPECT_EQ(ex.submitLatest(3, b, 4), 0);  // a newer value of a pending id always fits
    auto st = ex.stats();
    EXPECT_EQ(st.latestDropped, 1u);
    EXPECT_EQ(st.latestReplaced, 1u);
    EXPECT_EQ(st.latestSubmitted, 9u);
    hold.store(false);
    ASSERT_TRUE(eventually([&] { return ex.stats().outboxSent == 8; }));
    ex.stop();
    EXPECT_EQ(ex.stats().outboxDiscarded, 0u);
}

// The transport's thread feeds faster than the ring holds: the call takes what fits, reports
// -34 and counts an overflow; raw framing has no ring to feed.
TEST(Executor, FeedBytesOverflowAndFraming) {
    ExecLink ls;
    Executor ex;
    Probe probe;
    std::atomic<bool> hold{true}, holding{false};
    probe.in_round = [&] {
        holding.store(true);
        while (hold.load()) std::this_thread::yield();
    };
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.setHooks(Probe::hooks(&probe)), 0);
    ASSERT_EQ(ex.start(), 0);
    ASSERT_TRUE(eventually([&] { return holding.load(); }));  // the worker consumes nothing now
    std::vector<uint8_t> bytes(ls.bytes.rx_ring.size() + 100, 0x11);
    size_t consumed = 0;
    EXPECT_EQ(ex.feedBytes(bytes.data(), bytes.size(), consumed), -34);
    EXPECT_EQ(consumed, ls.bytes.rx_ring.size());
    EXPECT_EQ(ex.feedBytes(nullptr, 1, consumed), -1);
    EXPECT_EQ(consumed, 0u);
    hold.store(false);
    ex.stop();
    const auto st = ex.stats();
    EXPECT_EQ(st.feedCalls, 2u);
    EXPECT_EQ(st.feedOverflows, 1u);
    EXPECT_EQ(st.bytesFed, ls.bytes.rx_ring.size());

    ExecLink raw;
    raw.cfg.framing = QN_FRAMING_RAW;
    raw.st.rx_ring = {nullptr, 0};
    Executor rx;
    ASSERT_EQ(rx.initialize(raw.cfg, raw.st, steady()), 0);
    ASSERT_EQ(rx.start(), 0);
    EXPECT_EQ(rx.feedBytes(bytes.data(), 4, consumed), -3);
    rx.stop();
}

TEST(Executor, CallFunctionResults) {
    ExecLink ls;
    Executor ex;
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.start(), 0);
    struct Case {
        int result;
        uint32_t kind;
        int32_t code;
    } cases[] = {
        {-31, QN_RPC_COMPLETION_TIMED_OUT, 0},
        {-39, QN_RPC_COMPLETION_CANCELLED, -39},
        {-5, QN_RPC_COMPLETION_FAILED, -5},
        {-1002, QN_RPC_COMPLETION_FAILED, -1002},
    };
    for (const auto& k : cases) {
        CallPlan plan;
        plan.result = k.result;
        const auto c = invoke(ex, plan);
        EXPECT_EQ(c.kind, k.kind) << k.result;
        EXPECT_EQ(c.code, k.code) << k.result;
        EXPECT_EQ(c.word, 0u);
    }
    // Finished inside the call function, which then also fails: the first finish stands and
    // the second is ignored.
    CallPlan plan;
    plan.finish_now = true;
    plan.result = -7;
    plan.completion.kind = 1;
    plan.completion.word = 0xBEEF;
    plan.completion.code = 42;
    plan.completion.extra[11] = 9;
    const auto c = invoke(ex, plan);
    EXPECT_EQ(c.kind, 1u);
    EXPECT_EQ(c.word, 0xBEEFu);
    EXPECT_EQ(c.code, 42);
    EXPECT_EQ(c.extra[11], 9);
    EXPECT_EQ(ex.stats().rpcFinished, 5u);
    EXPECT_EQ(ex.stats().rpcPosted, 5u);

    CallPlan any;
    qn_rpc_sync_call_t call{&any, &plan_call};
    EXPECT_EQ(Executor::s_invokeRpc(&ex, &call, 0).code, -1);
    EXPECT_EQ(Executor::s_invokeRpc(&ex, &call, 0x80000000u).code, -1);
    EXPECT_EQ(Executor::s_invokeRpc(&ex, nullptr, 10).code, -1);
    qn_rpc_sync_call_t no_fn{&any, nullptr};
    const auto bad = Executor::s_invokeRpc(&ex, &no_fn, 10);
    EXPECT_EQ(bad.kind, QN_RPC_COMPLETION_FAILED);
    EXPECT_EQ(bad.code, -1);
    ex.stop();
}

TEST(Executor, CallFromTheWorkerIsRefused) {
    ExecLink ls;
    Executor ex;
    Probe probe;
    std::atomic<uint32_t> kind{0};
    std::atomic<int32_t> code{0};
    CallPlan plan;
    probe.in_round = [&] {
        if (kind.load() != 0) return;
        qn_rpc_sync_call_t call{&plan, &plan_call};
        const auto c = Executor::s_invokeRpc(&ex, &call, 100);
        code.store(c.code);
        kind.store(c.kind);
    };
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.setHooks(Probe::hooks(&probe)), 0);
    ASSERT_EQ(ex.start(), 0);
    ASSERT_TRUE(eventually([&] { return kind.load() != 0; }));
    EXPECT_EQ(kind.load(), QN_RPC_COMPLETION_FAILED);
    EXPECT_EQ(code.load(), -41);
    EXPECT_EQ(plan.started.load(), 0);
    ex.stop();
}

// Eight calls that never finish fill the pending table; a ninth is refused. The shutdown then
// finishes all eight as cancelled, and a finish that arrives afterwards (from the service step
// the shutdown runs once more) is ignored instead of writing into the callers' stacks.
TEST(Executor, PendingCallsAreCancelledAtShutdownAndLateFinishesIgnored) {
    ExecLink ls;
    Executor ex;
    Probe probe;
    CallPlan plan;
    std::atomic<int> late_finishes{0};
    probe.in_service = [&] {
        if (probe.quiesced.load() == 0) return;
        std::lock_guard<std::mutex> lock(plan.mutex);
        for (auto& [finish, token] : plan.kept) {
            qn_rpc_completion_t c{};
            c.kind = 0;
            finish(token, &c);
            late_finishes.fetch_add(1);
        }
    };
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.setHooks(Probe::hooks(&probe)), 0);
    ASSERT_EQ(ex.start(), 0);

    std::vector<qn_rpc_completion_t> results(8);
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, i] { results[i] = invoke(ex, plan); });
    }
    ASSERT_TRUE(eventually([&] { return plan.started.load() == 8; }));
    const auto refused = invoke(ex, plan);
    EXPECT_EQ(refused.kind, QN_RPC_COMPLETION_FAILED);
    EXPECT_EQ(refused.code, -30);
    EXPECT_EQ(ex.stats().rpcRefused, 1u);

    ex.stop();
    for (auto& t : callers) t.join();
    for (const auto& c : results) {
        EXPECT_EQ(c.kind, QN_RPC_COMPLETION_CANCELLED);
        EXPECT_EQ(c.code, -39);
    }
    EXPECT_EQ(late_finishes.load(), 8);
    const auto st = ex.stats();
    EXPECT_EQ(st.rpcPosted, 8u);
    EXPECT_EQ(st.rpcFinished, 8u);
    EXPECT_EQ(probe.quiesced.load(), 1);
}

// A finish repeated after its call has returned is ignored. The same thread's next call, made
// from the same frame, has its record at the very address of the ended one; the repeat must not
// end it with the old result.
TEST(Executor, RepeatedFinishOfAnEndedCallIsIgnored) {
    ExecLink ls;
    Executor ex;
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.start(), 0);
    struct Previous {
        qn_rpc_finish_fn finish = nullptr;
        void* finish_user = nullptr;
        int32_t calls = 0;
    } previous;  // the worker's only
    qn_rpc_sync_call_t call{&previous, [](void* u, uint32_t, qn_rpc_finish_fn finish,
                                          void* finish_user, uint8_t*) {
                                auto* p = static_cast<Previous*>(u);
                                qn_rpc_completion_t c{};
                                if (p->finish != nullptr) {
                                    c.kind = 1;
                                    c.code = -p->calls;  // the ended call's result, once more
                                    p->finish(p->finish_user, &c);
                                }
                                p->finish = finish;
                                p->finish_user = finish_user;
                                c.kind = 0;
                                c.code = ++p->calls;
                                finish(finish_user, &c);
                                return 0;
                            }};
    for (int32_t i = 1; i <= 4; ++i) {
        const auto c = Executor::s_invokeRpc(&ex, &call, 10000);
        EXPECT_EQ(c.kind, 0u) << "call " << i;
        EXPECT_EQ(c.code, i) << "call " << i;
    }
    ex.stop();
    EXPECT_EQ(ex.stats().rpcFinished, 4u);
}

TEST(Executor, NotifyWakesTheSleepingWorker) {
    ExecLink ls;
    Executor ex;
    Probe probe;
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.setHooks(Probe::hooks(&probe)), 0);
    ASSERT_EQ(ex.start(), 0);
    // Nothing to do and no deadline: every round after the first comes from a notify.
    for (int i = 0; i < 100; ++i) {
        const uint64_t before = probe.rounds.load();
        ex.notify();
        ASSERT_TRUE(eventually([&] { return probe.rounds.load() > before; }));
    }
    ex.stop();
    EXPECT_EQ(ex.state(), Executor::kStopped);
    ex.stop();  // stopped already: nothing more
    EXPECT_EQ(probe.quiesced.load(), 1);
}

// The worker waits on a descriptor the owner gives it beside its own wake-up: input there wakes
// it (and it says so on the worker) without any notify, and with nothing to do and no deadline
// it stays asleep.
TEST(Executor, WaitsOnAGivenDescriptorAndOtherwiseSleeps) {
    ExecLink ls;
    Executor ex;
    Probe probe;
    const int input = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(input, 0);
    struct Reported {
        std::atomic<int> readable{0};
        std::atomic<bool> pending{false};  // a report the service step has not acted on
        std::atomic<bool> on_worker{true};
        std::thread::id worker;
    } reported;
    // The service step reads the input only after the wait has reported it, as an adapter would.
    probe.in_service = [&] {
        reported.worker = std::this_thread::get_id();
        uint64_t v = 0;
        if (!reported.pending.load()) return;
        (void)!::read(input, &v, sizeof v);
        reported.pending.store(false);  // after the read: the next write is the next report's
    };
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.setHooks(Probe::hooks(&probe)), 0);
    EXPECT_EQ(ex.setWaitDescriptor({-1, nullptr, nullptr}), -1);
    quillnet::host::ExecutorWaitDescriptor wd;
    wd.fd = input;
    wd.user = &reported;
    wd.readable = [](void* u) {
        auto* r = static_cast<Reported*>(u);
        if (r->worker != std::this_thread::get_id()) r->on_worker.store(false);
        r->pending.store(true);
        r->readable.fetch_add(1);
    };
    ASSERT_EQ(ex.setWaitDescriptor(wd), 0);
    ASSERT_EQ(ex.start(), 0);
    EXPECT_EQ(ex.setWaitDescriptor(wd), -33);
    ASSERT_TRUE(eventually([&] { return probe.rounds.load() >= 1; }));

    for (int i = 1; i <= 20; ++i) {
        const uint64_t one = 1;
        ASSERT_EQ(::write(input, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        ASSERT_TRUE(eventually([&] { return reported.readable.load() >= i; })) << i;
        ASSERT_TRUE(eventually([&] { return !reported.pending.load(); })) << i;  // it drained it
        if (i != 1) continue;

        // Idle: no deadline, nothing notified, nothing readable - the worker does not come round.
        // Measured from here, not from the start: the wake-up start() sends may reach the worker
        // after its first round has begun and bring it round once more at any later moment. The
        // wait that reported the input returned after that wake-up and took it with the input,
        // so the round that has just read the input (and counted its service step before) is
        // the last until something new arrives.
        const int idle = probe.services.load();
        const int reports = reported.readable.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(probe.services.load(), idle);
        EXPECT_EQ(reported.readable.load(), reports);
    }
    EXPECT_TRUE(reported.on_worker.load());
    ex.stop();
    ::close(input);
}

// A sink that remembers on which thread each frame reached it, and can answer busy.
struct ThreadSink {
    std::atomic<bool> busy{false};
    std::atomic<bool> quiesced{false};
    std::atomic<int> after_quiesce{0};
    std::atomic<int> refused{0};  // offers answered busy
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, uint32_t>> frames;  // thread, the frame's first value
    static int sink(void* user, uint32_t, const uint8_t* data, size_t length) {
        auto* s = static_cast<ThreadSink*>(user);
        if (s->quiesced.load()) s->after_quiesce.fetch_add(1);
        if (s->busy.load()) {
            s->refused.fetch_add(1);
            return QN_SINK_BUSY;
        }
        // The frame is COBS-encoded: its payload's first value is not at a fixed offset, so the
        // frame's length stands in for it (each test sends values of distinct lengths).
        std::lock_guard<std::mutex> lock(s->mutex);
        s->frames.emplace_back(std::this_thread::get_id(), static_cast<uint32_t>(length));
        (void)data;
        return QN_SINK_WRITTEN;
    }
};

// With the link free a streamed message leaves on the sender's own thread; with the transmit
// slot taken it waits in the outbox, where a newer message of its id replaces it.
TEST(Executor, SendLatestSendsOnTheCallersThreadOrQueues) {
    ExecLink ls;
    ThreadSink ts;  // outlives the executor, whose worker calls it
    Executor ex;
    Probe probe;
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.setHooks(Probe::hooks(&probe)), 0);
    ASSERT_EQ(ex.setSink(&ThreadSink::sink, &ts), 0);
    EXPECT_EQ(ex.sendLatest(0x6301, Bytes(4).data(), 4), -39);  // not running
    ASSERT_EQ(ex.start(), 0);
    EXPECT_EQ(ex.sendLatest(0, Bytes(4).data(), 4), -1);
    EXPECT_EQ(ex.sendLatest(0x6301, Bytes(513).data(), 513), -1);
    auto frames = [&] {
        std::lock_guard<std::mutex> lock(ts.mutex);
        return ts.frames;
    };
    auto all_sent = [&] {
        const auto st = ex.stats();
        return st.latestSentDirect + st.outboxSent + st.latestReplaced == st.latestSubmitted;
    };

    // The worker holds the link for each of its rounds, so a send may meet it there and be
    // queued instead; one that finds the link free goes out before sendLatest returns.
    for (int i = 0; i < 500 && ex.stats().latestSentDirect == 0; ++i) {
        ASSERT_TRUE(eventually([&] { return all_sent(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(ex.sendLatest(0x6301, Bytes(10, 1).data(), 10), 0);
        if (ex.stats().latestSentDirect == 1) {
            const auto f = frames();
            ASSERT_FALSE(f.empty());
            EXPECT_EQ(f.back().first, std::this_thread::get_id());
        }
    }
    ASSERT_EQ(ex.stats().latestSentDirect, 1u);
    ASSERT_TRUE(eventually([&] { return all_sent(); }));
    const size_t before = frames().size();
    const auto st0 = ex.stats();

    // The sink refuses as busy: the first frame waits in the transmit slot for the worker to
    // offer it again, and what comes next is queued, the newest of each id only. A send that
    // meets the worker in its round leaves the first frame in the outbox, which hands out its
    // items in turn from the slot after the last one sent, not in the order they came: the
    // first frame has reached the sink before the next is sent, or the worker may offer that
    // one first.
    ts.busy.store(true);
    ASSERT_EQ(ex.sendLatest(0x6302, Bytes(20, 2).data(), 20), 0);
    ASSERT_TRUE(eventually([&] { return ts.refused.load() >= 1; }));
    ASSERT_EQ(ex.sendLatest(0x6301, Bytes(30, 3).data(), 30), 0);  // queued
    ASSERT_EQ(ex.sendLatest(0x6305, Bytes(40, 4).data(), 40), 0);  // queued
    ASSERT_EQ(ex.sendLatest(0x6301, Bytes(50, 5).data(), 50), 0);  // replaces the 30
    ts.busy.store(false);
    ex.notify();
    ASSERT_TRUE(eventually([&] { return frames().size() == before + 3; }));
    std::vector<uint32_t> lengths;
    for (size_t i = before; i < frames().size(); ++i) lengths.push_back(frames()[i].second);
    // Frames grow with their payloads: the 20, the 40 and the 50 arrived, never the 30.
    std::sort(lengths.begin(), lengths.end());
    ASSERT_EQ(lengths.size(), 3u);
    EXPECT_LT(lengths[0], lengths[1]);
    EXPECT_LT(lengths[1], lengths[2]);
    ASSERT_TRUE(eventually([&] { return all_sent(); }));
    const auto st = ex.stats();
    EXPECT_EQ(st.latestSubmitted - st0.latestSubmitted, 4u);
    EXPECT_EQ(st.latestReplaced - st0.latestReplaced, 1u);
    ex.stop();
    EXPECT_EQ(frames().size(), before + 3);
}

// From a hook, on the worker, sendLatest only queues (the worker holds the link already).
TEST(Executor, SendLatestFromTheWorkerQueues) {
    ExecLink ls;
    ThreadSink ts;  // outlives the executor, whose worker calls it
    Executor ex;
    Probe probe;
    std::atomic<int> sent{0};
    probe.in_round = [&] {
        if (sent.load() == 0) sent.store(ex.sendLatest(0x6301, Bytes(8, 1).data(), 8) == 0 ? 1 : -1);
    };
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.setHooks(Probe::hooks(&probe)), 0);
    ASSERT_EQ(ex.setSink(&ThreadSink::sink, &ts), 0);
    ASSERT_EQ(ex.start(), 0);
    ASSERT_TRUE(eventually([&] { return ex.stats().outboxSent == 1; }));
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(ex.stats().latestSentDirect, 0u);
    ex.stop();
}

// Senders racing the shutdown: each send either reaches the sink before the transport is
// quiesced or is refused; none reaches it afterwards.
TEST(Executor, SendLatestRacingStopNeverReachesAQuiescedSink) {
    for (int round = 0; round < 100; ++round) {
        ExecLink ls;
        ThreadSink ts;  // outlives the executor, whose worker calls it
        Executor ex;
        ExecutorHooks h;
        h.user = &ts;
        h.quiesce = [](void* u) { static_cast<ThreadSink*>(u)->quiesced.store(true); };
        ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
        ASSERT_EQ(ex.setHooks(h), 0);
        ASSERT_EQ(ex.setSink(&ThreadSink::sink, &ts), 0);
        ASSERT_EQ(ex.start(), 0);
        std::atomic<bool> go{false};
        std::atomic<int> refused{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 2; ++t) {
            senders.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    const int rc = ex.sendLatest(static_cast<uint16_t>(0x6301 + t), Bytes(8).data(), 8);
                    if (rc == QN_ERR_CANCELLED) {
                        refused.fetch_add(1);
                        break;
                    }
                    ASSERT_EQ(rc, 0);
                }
            });
        }
        go.store(true);
        if (round % 2 == 0) std::this_thread::yield();
        ex.stop();
        for (std::thread& s : senders) s.join();
        EXPECT_EQ(ts.after_quiesce.load(), 0) << round;
        EXPECT_EQ(ex.sendLatest(0x6301, Bytes(8).data(), 8), QN_ERR_CANCELLED);
    }
}

TEST(Executor, StopFromTheWorkerIsJoinedByTheOwner) {
    ExecLink ls;
    Executor ex;
    Probe probe;
    probe.in_round = [&] { ex.stop(); };  // on the worker: only asks
    ASSERT_EQ(ex.initialize(ls.cfg, ls.st, steady()), 0);
    ASSERT_EQ(ex.setHooks(Probe::hooks(&probe)), 0);
    ASSERT_EQ(ex.start(), 0);
    ASSERT_TRUE(eventually([&] { return ex.state() == Executor::kStopped; }));
    // The worker has stopped, but its thread is still joinable: stop joins it.
    ex.stop();
    EXPECT_EQ(probe.quiesced.load(), 1);
    EXPECT_EQ(probe.services.load() >= 2, true);  // one step, then the shutdown's last service
}

TEST(Executor, MonotonicClockFollowsTheSteadyClock) {
    const uint32_t a = quillnet::host::monotonic_now_ms(nullptr);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    const uint32_t b = quillnet::host::monotonic_now_ms(reinterpret_cast<void*>(1));
    const auto between = static_cast<uint32_t>(static_cast<uint64_t>(ns / 1000000));
    // Read in this order, the three values never go backwards (modulo the 32-bit wrap).
    EXPECT_GE(static_cast<int32_t>(between - a), 0);
    EXPECT_GE(static_cast<int32_t>(b - between), 0);
}

}  // namespace
