// Serial link adapter speed: the round trip of a reliable frame and its acknowledgement between
// two link cores over a pseudo-terminal pair (a serial adapter on the slave, its link owned by
// the benchmark thread; a plain link context on the master, driven by a thread of its own), beside
// a raw ping-pong of the same bytes (the frame one way, the acknowledgement back) over another
// pair in the same run.
//
// The link round trip crosses more threads than the raw one: the port's I/O thread writes the
// frame and wakes the owner for the write's completion, the peer answers, the I/O thread reads the
// acknowledgement and wakes the owner again.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "link/quillnet.h"
#include "tests/support/link_wire.h"
#include "tests/transport/serial/serial_test_support.h"
#include "transport/adapters/serial_adapter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kMsgId = 0x5120;

// The arm link's configuration with the payload limit of the run.
qn_config_t config(std::uint64_t session, std::uint16_t max_payload) {
    return veltor::test::arm_config(session, max_payload);
}

// One pty pair, both ends raw. The slave stays open so that the master never sees a hang-up.
using serial_test::PtyPair;

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n != 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd pf{fd, POLLOUT, 0};
                ::poll(&pf, 1, 100);
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "write");
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads exactly n bytes unless stop is set; false when stopped.
bool read_exact(int fd, std::uint8_t* p, std::size_t n, const std::atomic<bool>& stop) {
    while (n != 0) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 20) <= 0) {
            if (stop.load()) return false;
            continue;
        }
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            if (stop.load()) return false;
            continue;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A link context in storage of its own.
struct Link {
    explicit Link(const qn_config_t& c) : cfg(c), storage(c) {
        const qn_storage_t st = storage.storage();
        if (qn_init(&ctx, &cfg, &st) != QN_OK) throw std::runtime_error("qn_init");
    }
    qn_config_t cfg;
    veltor::test::LinkStorage storage;
    qn_ctx ctx{};
};

Bytes encode(const qn_config_t& cfg, std::int32_t kind, std::uint8_t reliable, std::uint16_t id,
             std::uint64_t session, std::uint32_t seq, const Bytes& payload) {
    Bytes out = veltor::test::encode_frame(cfg, kind, reliable, id, session, seq, payload);
    if (out.empty()) throw std::runtime_error("qn_frame_encode");
    return out;
}

// The master's link core on a thread of its own: reads the master, feeds the bytes in, polls;
// its sink writes each frame (here: the acknowledgements) to the master at once.
class MasterPeer {
public:
    MasterPeer(int master, const qn_config_t& cfg) : master_(master), link_(cfg) {
        qn_set_sink(&link_.ctx, &MasterPeer::sink, this);
        thread_ = std::thread([this] { run(); });
    }
    ~MasterPeer() {
        stop_.store(true);
        thread_.join();
    }

private:
    static int sink(void* self, std::uint32_t, const std::uint8_t* frame, std::size_t n) {
        write_all(static_cast<MasterPeer*>(self)->master_, frame, n);
        return QN_SINK_WRITTEN;
    }
    void poll_all() {
        qn_event_t ev{};
        while (qn_poll(&link_.ctx, 0, &ev) == QN_OK) {
            if (ev.kind == QN_EVENT_DATA || ev.kind == QN_EVENT_RELIABLE_DATA)
                qn_event_release(&link_.ctx, &ev);
        }
    }
    void run() {
        std::uint8_t buf[4096];
        while (!stop_.load()) {
            pollfd pf{master_, POLLIN, 0};
            if (::poll(&pf, 1, 20) <= 0) continue;
            const ssize_t r = ::read(master_, buf, sizeof buf);
            if (r <= 0) continue;
            const std::uint8_t* p = buf;
            std::size_t n = static_cast<std::size_t>(r);
            while (n != 0) {
                qn_rx_span_t span{};
                if (qn_rx_reserve(&link_.ctx, &span) != QN_OK) return;
                const std::size_t k = std::min(span.len, n);
                if (k != 0) std::memcpy(span.data, p, k);
                qn_rx_commit(&link_.ctx, k);
                p += k;
                n -= k;
                poll_all();
            }
        }
    }

    int master_;
    Link link_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The owner's wake-up: a count and a condition variable (the link's timer bounds each sleep).
struct Waker {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t count = 0;
    static void wake(void* self) noexcept {
        auto* w = static_cast<Waker*>(self);
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            ++w->count;
        }
        w->cv.notify_one();
    }
    std::uint64_t seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    void wait(std::uint64_t seen, std::uint32_t timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count != seen; });
    }
};

void BM_PtyRoundTrip_LinkReliableWithAck(benchmark::State& state) {
    const auto payload_len = static_cast<std::uint16_t>(state.range(0));
    PtyPair pty;
    Link side(config(1, payload_len));
    MasterPeer peer(pty.master, config(2, payload_len));
    Waker waker;
    quillnet::tessary::SerialConfig sc;
    sc.port = pty.path;
    sc.wake = &Waker::wake;
    sc.wake_user = &waker;
    auto opened = quillnet::tessary::SerialAdapter::open(side.ctx, sc);
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    auto& adapter = **opened;
    const Bytes payload(payload_len, 0x5A);
    std::uint64_t retransmits = 0;

    for (auto _ : state) {
        std::uint32_t id = 0;
        if (qn_send_reliable(&side.ctx, kMsgId, payload.data(), payload.size(),
                             qn_platform_clock_ms(nullptr), &id) != QN_OK) {
            state.SkipWithError("send refused");
            break;
        }
        bool done = false;
        while (!done) {
            const std::uint64_t seen = waker.seen();
            adapter.service();
            const std::uint32_t now = qn_platform_clock_ms(nullptr);
            qn_event_t ev{};
            while (qn_poll(&side.ctx, now, &ev) == QN_OK) {
                if (ev.kind == QN_EVENT_DATA || ev.kind == QN_EVENT_RELIABLE_DATA)
                    qn_event_release(&side.ctx, &ev);
                else if (ev.tx_id == id)
                    done = true;
            }
            if (done) break;
            qn_poll_hint_t hint{};
            qn_poll_get_hint(&side.ctx, now, &hint);
            if (hint.ready) continue;
            waker.wait(seen, std::min(hint.timeout_ms, adapter.deadline_hint(now)));
        }
        qn_tx_result_t r{};
        qn_tx_take(&side.ctx, id, &r);
        if (r.state != QN_TX_DONE) {
            state.SkipWithError("transmission failed");
            break;
        }
        retransmits += r.retransmits;
    }
    state.counters["frame_bytes"] =
        static_cast<double>(encode(side.cfg, QN_FRAME_DATA, 1, kMsgId, 1, 1, payload).size());
    state.counters["retransmits"] = static_cast<double>(retransmits);
}
BENCHMARK(BM_PtyRoundTrip_LinkReliableWithAck)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();

// The same bytes without link cores, adapter or port thread: the frame written to the slave, read
// whole on the master by a second thread, which writes the acknowledgement back.
void BM_Baseline_PtyRoundTrip_RawFrameAndAck(benchmark::State& state) {
    const auto payload_len = static_cast<std::uint16_t>(state.range(0));
    const qn_config_t cfg = config(1, payload_len);
    const Bytes frame = encode(cfg, QN_FRAME_DATA, 1, kMsgId, 1, 1, Bytes(payload_len, 0x5A));
    const Bytes ack = encode(cfg, QN_FRAME_ACK, 0, 0, 1, 1, {});
    PtyPair pty;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        Bytes in(frame.size());
        while (read_exact(pty.master, in.data(), in.size(), stop))
            write_all(pty.master, ack.data(), ack.size());
    });
    Bytes back(ack.size());
    for (auto _ : state) {
        write_all(pty.slave, frame.data(), frame.size());
        read_exact(pty.slave, back.data(), back.size(), stop);
    }
    stop.store(true);
    echo.join();
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_Baseline_PtyRoundTrip_RawFrameAndAck)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
