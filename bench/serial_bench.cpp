// Serial library speed: the write queue's enqueue against a mutex-guarded deque carrying the same
// requests, and a round trip through a pseudo-terminal pair via a Serial port against raw reads
// and writes of the same bytes on another pair. The port's round trip wakes sleeping threads three
// times more than the raw one (its I/O thread for the write and for the read, then the waiting
// thread), so a plain Asio wake-up of an idle thread is measured beside it too.

#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/transport/serial/serial_test_support.h"
#include "transport/serial/serial.h"
#include "transport/serial/write_queue.h"

namespace {

// The shape of a queued write: copy buffer, borrowed span, completion, blocking writer's state.
struct Request {
    std::pmr::vector<std::uint8_t> owned;
    std::span<const std::uint8_t> borrowed;
    std::function<void(const std::error_code&, std::size_t)> completion;
    std::shared_ptr<void> sync;
};

const std::uint8_t frame_bytes[64] = {};

Request make_request() {
    return Request{{}, std::span<const std::uint8_t>(frame_bytes), [](const std::error_code&, std::size_t) {}, nullptr};
}

class MutexQueue {
public:
    void enqueue(Request&& r) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(r));
    }
    bool try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return false;
        items_.pop_front();
        return true;
    }

private:
    std::mutex mutex_;
    std::deque<Request> items_;
};

// ---- one thread: enqueue a batch, then take it out ----

constexpr int batch = 64;

void BM_WriteQueue_EnqueueDequeue(benchmark::State& state) {
    detail::WriteQueue<Request> q;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) q.enqueue(make_request());
        for (int i = 0; i < batch; ++i) q.pop();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_WriteQueue_EnqueueDequeue);

void BM_Baseline_MutexDeque_EnqueueDequeue(benchmark::State& state) {
    MutexQueue q;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) q.enqueue(make_request());
        for (int i = 0; i < batch; ++i) q.try_pop();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Baseline_MutexDeque_EnqueueDequeue);

// ---- a producer against a consumer thread ----

template <typename Queue, typename Pop>
void run_cross_thread(benchmark::State& state, Queue& q, Pop pop) {
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> taken{0};
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (pop(q))
                taken.fetch_add(1, std::memory_order_relaxed);
            else
                std::this_thread::yield();
        }
        while (pop(q)) taken.fetch_add(1, std::memory_order_relaxed);
    });
    std::int64_t given = 0;
    for (auto _ : state) {
        // Keep the backlog bounded so that both queues run at steady state, not at growth.
        while (given - taken.load(std::memory_order_relaxed) > 1024) std::this_thread::yield();
        q.enqueue(make_request());
        ++given;
    }
    stop.store(true);
    consumer.join();
    state.SetItemsProcessed(state.iterations());
}

void BM_WriteQueue_EnqueueAgainstConsumer(benchmark::State& state) {
    detail::WriteQueue<Request> q;
    run_cross_thread(state, q, [](detail::WriteQueue<Request>& queue) {
        if (queue.peek() == nullptr) return false;
        queue.pop();
        return true;
    });
}
BENCHMARK(BM_WriteQueue_EnqueueAgainstConsumer)->UseRealTime();

void BM_Baseline_MutexDeque_EnqueueAgainstConsumer(benchmark::State& state) {
    MutexQueue q;
    run_cross_thread(state, q, [](MutexQueue& queue) { return queue.try_pop(); });
}
BENCHMARK(BM_Baseline_MutexDeque_EnqueueAgainstConsumer)->UseRealTime();

// ---- pseudo-terminal round trip ----

using serial_test::PtyPair;

void read_fully(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            throw std::runtime_error("read");
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

void write_fully(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put <= 0) {
            if (put < 0 && errno == EINTR) continue;
            throw std::runtime_error("write");
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
}

// Host to device through the port's write queue, device echo, device to host through the port's
// read loop, the waiting thread woken by the copy-mode callback.
void BM_PtyRoundTrip_Serial(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    PtyPair pty;
    pty.close_slave();
    auto opened = Serial::builder().baud_rate(115200).auto_reconnect(false, std::chrono::milliseconds(0)).open(pty.path);
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    Serial port = std::move(*opened);
    std::atomic<std::uint64_t> received{0};
    port.on_data([&](std::span<const std::uint8_t> d) {
        received.fetch_add(d.size(), std::memory_order_release);
        received.notify_one();
    });
    std::vector<std::uint8_t> out(n, 0x5A), echo(n);
    std::uint64_t expected = 0;
    for (auto _ : state) {
        port.async_write_borrowed(out, {});
        read_fully(pty.master, echo.data(), n);
        write_fully(pty.master, echo.data(), n);
        expected += n;
        for (std::uint64_t now = received.load(std::memory_order_acquire); now < expected;
             now = received.load(std::memory_order_acquire))
            received.wait(now, std::memory_order_acquire);
    }
    port.close();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * 2));
}
BENCHMARK(BM_PtyRoundTrip_Serial)->Arg(16)->Arg(64)->Arg(260)->UseRealTime();

// The same bytes with blocking reads and writes on both descriptors of a pair.
void BM_Baseline_PtyRoundTrip_Raw(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    PtyPair pty;
    std::vector<std::uint8_t> out(n, 0x5A), echo(n), back(n);
    for (auto _ : state) {
        write_fully(pty.slave, out.data(), n);
        read_fully(pty.master, echo.data(), n);
        write_fully(pty.master, echo.data(), n);
        read_fully(pty.slave, back.data(), n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * 2));
}
BENCHMARK(BM_Baseline_PtyRoundTrip_Raw)->Arg(16)->Arg(64)->Arg(260)->UseRealTime();

// A step posted to an io_context whose thread sleeps in the reactor, until it has run.
void BM_Baseline_AsioWakeIdleThread(benchmark::State& state) {
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::atomic<std::uint64_t> ran{0};
    std::uint64_t expected = 0;
    for (auto _ : state) {
        asio::post(io, [&] {
            ran.fetch_add(1, std::memory_order_release);
            ran.notify_one();
        });
        ++expected;
        for (std::uint64_t now = ran.load(std::memory_order_acquire); now < expected;
             now = ran.load(std::memory_order_acquire))
            ran.wait(now, std::memory_order_acquire);
    }
    guard.reset();
    runner.join();
}
BENCHMARK(BM_Baseline_AsioWakeIdleThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
