// Speed of the link core services, each beside a baseline measured in the same run:
//   latest-value slot round trip (memcpy of the value) and two-thread throughput (a mutex-guarded
//   copy); outbox submit/acquire/complete (two memcpys); submitLatest to the sink and notify to
//   the worker's wake, median and 99th percentile (a byte through a Unix socketpair to a blocked
//   reader thread); a synchronous RPC between two executors (a socketpair ping-pong).
// Every benchmark also reports the heap allocations per operation after start ("allocs").
#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "bench/support/latency_samples.h"
#include "link/host/executor.h"
#include "link/qn_latest.h"
#include "link/qn_outbox.h"
#include "link/quillnet.h"
#include "tests/link/host/host_peer.h"
#include "tests/support/link_wire.h"

namespace {

using quillnet::host::Executor;
using veltor::bench::AllocProbe;
using veltor::bench::now_ns;
using veltor::bench::Samples;
using Clock = std::chrono::steady_clock;

// Size in bytes of every value copied through the slots and baselines.
constexpr size_t kValue = 272;  // the arm status view

// The measuring thread blocks instead of spinning while it waits for the stamp, so that it does
// not hold the CPU the woken thread wants.
void wait_change(const std::atomic<uint32_t>& word, uint32_t before) {
    // FUTEX_WAIT returns at once if the word no longer holds before, and may also return early, so
    // the loop rechecks the word until it has changed.
    while (word.load() == before) {
        syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, before, nullptr, nullptr, 0);
    }
}
void bump_and_wake(std::atomic<uint32_t>& word) {
    // The increment comes before the wake, so a waiter woken or just about to sleep sees the new
    // value and does not block again.
    word.fetch_add(1);
    // INT_MAX wakes every thread waiting on the word.
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// A latest-value slot in heap storage sized by qn_latest_requirements for the layout, aligned to 8
// and freed by the destructor.
struct LatestSlot {
    LatestSlot() {
        qn_latest_layout_t layout{kValue, 8, 0};
        qn_latest_requirements_t req{};
        qn_latest_requirements(&layout, &req);
        storage = static_cast<uint8_t*>(std::aligned_alloc(8, req.storage_size));
        qn_latest_storage_t st{storage, req.storage_size};
        qn_latest_init(&slot, &layout, &st);
    }
    ~LatestSlot() { std::free(storage); }
    uint8_t* storage;
    qn_latest_t slot{};
};

// ---------------------------------------------------------------- latest-value slots

void BM_LatestRoundTrip(benchmark::State& st) {
    LatestSlot s;
    uint8_t src[kValue], dst[kValue];
    std::memset(src, 0x5A, sizeof src);
    // The probe starts after the slot is built, so the storage allocation is not counted.
    AllocProbe allocs(st);
    for (auto _ : st) {
        qn_latest_write_t w;
        // Claim, copy, publish, then acquire, copy, release on one thread, so each read finds the
        // value just published.
        qn_latest_write_claim(&s.slot, &w);
        std::memcpy(w.data, src, kValue);
        qn_latest_write_publish(&s.slot, &w);
        qn_latest_read_t r;
        qn_latest_read_acquire(&s.slot, &r);
        std::memcpy(dst, r.data, kValue);
        qn_latest_read_release(&s.slot, &r);
        benchmark::DoNotOptimize(dst);
    }
    allocs.report("allocs");
}

void BM_LatestRoundTripBaselineMemcpy(benchmark::State& st) {
    uint8_t src[kValue], mid[kValue], dst[kValue];
    std::memset(src, 0x5A, sizeof src);
    for (auto _ : st) {
        benchmark::DoNotOptimize(src);
        std::memcpy(mid, src, kValue);
        // ClobberMemory between the two copies keeps the compiler from folding them into one copy
        // from src to dst.
        benchmark::ClobberMemory();
        std::memcpy(dst, mid, kValue);
        benchmark::DoNotOptimize(dst);
    }
}

// The benchmark thread reads as fast as it can while another thread publishes without pause.
void BM_LatestTwoThreads(benchmark::State& st) {
    LatestSlot s;
    std::atomic<bool> run{true};
    std::atomic<uint64_t> published{0};
    std::thread writer([&] {
        uint8_t src[kValue];
        std::memset(src, 0x33, sizeof src);
        uint64_t n = 0;
        while (run.load(std::memory_order_relaxed)) {
            qn_latest_write_t w;
            qn_latest_write_claim(&s.slot, &w);
            std::memcpy(w.data, src, kValue);
            qn_latest_write_publish(&s.slot, &w);
            ++n;
        }
        published.store(n);
    });
    uint8_t dst[kValue];
    uint64_t acquired = 0;
    AllocProbe allocs(st);
    for (auto _ : st) {
        qn_latest_read_t r;
        // Only an acquire that returns 0 is copied, released and counted; any other return is
        // skipped.
        if (qn_latest_read_acquire(&s.slot, &r) == 0) {
            std::memcpy(dst, r.data, kValue);
            qn_latest_read_release(&s.slot, &r);
            ++acquired;
        }
        benchmark::DoNotOptimize(dst);
    }
    allocs.report("allocs");
    // The writer is stopped and joined after the loop so published holds its final count before
    // the counters are set.
    run.store(false);
    writer.join();
    // kIsRate divides each count by the run's elapsed time, giving reads and writes per second.
    st.counters["acquired/s"] = benchmark::Counter(static_cast<double>(acquired),
                                                   benchmark::Counter::kIsRate);
    st.counters["published/s"] = benchmark::Counter(static_cast<double>(published.load()),
                                                    benchmark::Counter::kIsRate);
}

void BM_LatestTwoThreadsBaselineMutex(benchmark::State& st) {
    std::mutex m;
    uint8_t shared[kValue];
    bool fresh = false;
    std::atomic<bool> run{true};
    std::atomic<uint64_t> published{0};
    std::thread writer([&] {
        uint8_t src[kValue];
        std::memset(src, 0x33, sizeof src);
        uint64_t n = 0;
        while (run.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(m);
            std::memcpy(shared, src, kValue);
            fresh = true;
            ++n;
        }
        published.store(n);
    });
    uint8_t dst[kValue];
    uint64_t acquired = 0;
    for (auto _ : st) {
        std::lock_guard<std::mutex> lock(m);
        // The fresh flag makes the reader count a copy only when the writer has stored since the
        // last read.
        if (fresh) {
            std::memcpy(dst, shared, kValue);
            fresh = false;
            ++acquired;
        }
        benchmark::DoNotOptimize(dst);
    }
    run.store(false);
    writer.join();
    st.counters["acquired/s"] = benchmark::Counter(static_cast<double>(acquired),
                                                   benchmark::Counter::kIsRate);
    st.counters["published/s"] = benchmark::Counter(static_cast<double>(published.load()),
                                                    benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------- outbox

constexpr size_t kCommand = 160;

void BM_OutboxCycle(benchmark::State& st) {
    qn_outbox_slot_t slots[8];
    // Static, so the 4 KiB item arena sits outside the stack frame; it gives 8 items of up to 512
    // bytes each.
    static uint8_t data[8 * 512];
    qn_outbox_t box{};
    qn_outbox_config_t cfg{slots, 8, data, sizeof data, 512, 0};
    qn_outbox_init(&box, &cfg);
    uint8_t cmd[kCommand], out[512];
    std::memset(cmd, 0x21, sizeof cmd);
    AllocProbe allocs(st);
    for (auto _ : st) {
        // Each iteration takes one command through submit, copy-out and completion as sent; no
        // return value is checked.
        qn_outbox_submit_latest(&box, 0x6301, cmd, kCommand, nullptr);
        qn_outbox_item_t item;
        qn_outbox_acquire_copy(&box, out, sizeof out, &item);
        qn_outbox_complete(&box, &item, QN_OUTBOX_SENT);
        benchmark::DoNotOptimize(out);
    }
    allocs.report("allocs");
}

void BM_OutboxCycleBaselineMemcpy(benchmark::State& st) {
    uint8_t cmd[kCommand], mid[512], out[512];
    std::memset(cmd, 0x21, sizeof cmd);
    for (auto _ : st) {
        benchmark::DoNotOptimize(cmd);
        std::memcpy(mid, cmd, kCommand);
        benchmark::ClobberMemory();
        std::memcpy(out, mid, kCommand);
        benchmark::DoNotOptimize(out);
    }
}

// ---------------------------------------------------------------- executor latencies

// An executor with its own link whose sink stamps the time each frame arrives.
struct SinkExecutor {
    // cfg is declared before storage and ex, so it is built first and storage is sized from it
    // before the executor is initialized with both.
    SinkExecutor() : cfg(veltor::test::arm_config(7)), storage(cfg) {
        ex.initialize(cfg, storage.storage(), {quillnet::host::monotonic_now_ms, nullptr});
        ex.setSink(&SinkExecutor::sink, this);
        quillnet::host::ExecutorHooks h;
        h.user = this;
        // Stamps the time of a progress round only while stamp_rounds is set, so
        // BM_SubmitLatestToSink's rounds do not disturb rounds; returning false reports no
        // application work.
        h.applicationProgress = [](void* u, qn_ctx&, uint32_t) {
            auto* self = static_cast<SinkExecutor*>(u);
            if (self->stamp_rounds.load(std::memory_order_relaxed)) {
                self->round_ns.store(now_ns());
                bump_and_wake(self->rounds);
            }
            return false;
        };
        ex.setHooks(h);
        ex.start();
    }
    // Stops the worker before the counters and stamps it writes are destroyed.
    ~SinkExecutor() { ex.stop(); }
    static int sink(void* u, uint32_t, const uint8_t*, size_t) {
        auto* self = static_cast<SinkExecutor*>(u);
        // The stamp is stored before the counter moves, so a waiter that sees the change reads
        // this frame's time.
        self->sink_ns.store(now_ns());
        bump_and_wake(self->frames);
        return QN_SINK_WRITTEN;
    }
    qn_config_t cfg;
    veltor::test::LinkStorage storage;
    Executor ex;
    std::atomic<int64_t> sink_ns{0}, round_ns{0};
    std::atomic<uint32_t> frames{0}, rounds{0};
    std::atomic<bool> stamp_rounds{false};
};

// Lets the worker fall asleep between samples, outside the measured time.
void settle() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

void BM_SubmitLatestToSink(benchmark::State& st) {
    SinkExecutor s;
    uint8_t cmd[kCommand];
    std::memset(cmd, 0x42, sizeof cmd);
    Samples samples;
    AllocProbe allocs(st);
    for (auto _ : st) {
        // The count is read before the submit, so a frame that reaches the sink before the wait
        // begins still ends the wait.
        const uint32_t before = s.frames.load();
        const int64_t t0 = now_ns();
        s.ex.submitLatest(0x6301, cmd, kCommand);
        wait_change(s.frames, before);
        // Measured to the sink's stamp, not to the waiter's return, so the benchmark thread's own
        // wake-up is left out.
        const int64_t dt = s.sink_ns.load() - t0;
        st.SetIterationTime(static_cast<double>(dt) * 1e-9);
        samples.add(dt);
        // The settle pause falls outside the manual iteration time, which is dt alone.
        settle();
    }
    allocs.report("allocs");
    samples.report(st);
}

void BM_NotifyToWake(benchmark::State& st) {
    SinkExecutor s;
    // Enables the progress hook's stamps for this benchmark only.
    s.stamp_rounds.store(true);
    Samples samples;
    AllocProbe allocs(st);
    for (auto _ : st) {
        const uint32_t before = s.rounds.load();
        const int64_t t0 = now_ns();
        s.ex.notify();
        wait_change(s.rounds, before);
        // Time from notify to the first progress round that stamps after it.
        const int64_t dt = s.round_ns.load() - t0;
        st.SetIterationTime(static_cast<double>(dt) * 1e-9);
        samples.add(dt);
        settle();
    }
    allocs.report("allocs");
    samples.report(st);
}

// A byte through a socketpair to a thread blocked in read: the raw wake-up of another thread.
void BM_WakeBaselineSocketpair(benchmark::State& st) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::atomic<int64_t> woke_ns{0};
    std::atomic<uint32_t> woke{0};
    std::thread reader([&] {
        char c;
        // The reader stamps and bumps for each byte until it reads 'q' or the read fails.
        while (read(sv[1], &c, 1) == 1 && c != 'q') {
            woke_ns.store(now_ns());
            bump_and_wake(woke);
        }
    });
    Samples samples;
    for (auto _ : st) {
        const uint32_t before = woke.load();
        const int64_t t0 = now_ns();
        const char c = 'x';
        benchmark::DoNotOptimize(write(sv[0], &c, 1));
        wait_change(woke, before);
        const int64_t dt = woke_ns.load() - t0;
        st.SetIterationTime(static_cast<double>(dt) * 1e-9);
        samples.add(dt);
        settle();
    }
    // The 'q' byte ends the reader's loop so the join below returns.
    const char q = 'q';
    benchmark::DoNotOptimize(write(sv[0], &q, 1));
    reader.join();
    close(sv[0]);
    close(sv[1]);
    samples.report(st);
}

// ---------------------------------------------------------------- synchronous RPC

void BM_SyncRpcRoundTrip(benchmark::State& st) {
    veltor::test::HostPeer::Options oa, ob;
    oa.session = 0xA;
    ob.session = 0xB;
    veltor::test::HostPeer a(oa), b(ob);
    // Recording is switched off on both peers before they start.
    a.record.store(false);
    b.record.store(false);
    // Each peer is connected to the other before either starts.
    a.connect_to(b);
    b.connect_to(a);
    a.start();
    b.start();
    uint8_t body[32];
    std::memset(body, 0x17, sizeof body);
    // One untimed call first, so the probe and samples start from a peer that has already served a
    // call.
    a.call(0x20, body, sizeof body, 5000);  // warm up
    Samples samples;
    AllocProbe allocs(st);
    uint64_t failed = 0;
    for (auto _ : st) {
        const int64_t t0 = now_ns();
        const auto out = a.call(0x20, body, sizeof body, 5000);
        samples.add(now_ns() - t0);
        // Any completion kind other than 0 counts as a failed call; its time is still sampled.
        failed += out.completion.kind != 0;
    }
    allocs.report("allocs");
    samples.report(st);
    st.counters["failed"] = static_cast<double>(failed);
    a.stop();
    b.stop();
}

void BM_SyncRpcBaselineSocketpair(benchmark::State& st) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread echo([&] {
        uint8_t buf[36];
        for (;;) {
            // A read of other than 36 bytes, or a request starting with 'q', ends the echo thread.
            if (read(sv[1], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return;
            if (buf[0] == 'q') return;
            benchmark::DoNotOptimize(write(sv[1], buf, sizeof buf));
        }
    });
    uint8_t req[36], resp[36];
    std::memset(req, 0x17, sizeof req);
    Samples samples;
    for (auto _ : st) {
        const int64_t t0 = now_ns();
        benchmark::DoNotOptimize(write(sv[0], req, sizeof req));
        benchmark::DoNotOptimize(read(sv[0], resp, sizeof resp));
        samples.add(now_ns() - t0);
    }
    // Marks the last request so the echo thread returns instead of answering, letting the join
    // finish.
    req[0] = 'q';
    benchmark::DoNotOptimize(write(sv[0], req, sizeof req));
    echo.join();
    close(sv[0]);
    close(sv[1]);
    samples.report(st);
}

}  // namespace

BENCHMARK(BM_LatestRoundTrip);
BENCHMARK(BM_LatestRoundTripBaselineMemcpy);
// Real time, since the work being measured is shared with the writer thread.
BENCHMARK(BM_LatestTwoThreads)->UseRealTime();
BENCHMARK(BM_LatestTwoThreadsBaselineMutex)->UseRealTime();
BENCHMARK(BM_OutboxCycle);
BENCHMARK(BM_OutboxCycleBaselineMemcpy);
BENCHMARK(BM_SubmitLatestToSink)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_NotifyToWake)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_WakeBaselineSocketpair)->UseManualTime()->Iterations(2000);
// Real time, because each call waits on the other peer's thread.
BENCHMARK(BM_SyncRpcRoundTrip)->UseRealTime();
BENCHMARK(BM_SyncRpcBaselineSocketpair)->UseRealTime();

BENCHMARK_MAIN();
