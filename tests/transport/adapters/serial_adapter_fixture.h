#pragma once

// Fixtures for the serial link adapter over pseudo-terminal pairs. The adapter opens the pty's
// slave (directly or through a symlink that can be re-pointed to "replug" the device); the other
// end of the wire is a plain link context that the test thread drives over the pty's master.
//
//   ManualSide side(link_config(1));            // adapter + link core, the test thread owns it
//   MasterPeer peer(link_config(2));            // link core on the master
//   Pty pty;
//   side.open(pty.slave_path());
//   peer.attach(pty);
//   drive(side, peer, [&] { return !peer.end.received.empty(); });

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "link/quillnet.h"
#include "tests/support/link_wire.h"
#include "tests/transport/serial/serial_test_support.h"
#include "transport/adapters/serial_adapter.h"
#include "transport/serial/serial_access.h"

namespace sa_test {

using namespace std::chrono_literals;
using quillnet::tessary::SerialAdapter;
using quillnet::tessary::SerialAdapterStats;
using quillnet::tessary::SerialConfig;
using serial_test::kWait;
using serial_test::Pty;
using veltor::test::Bytes;

// A reconnection interval longer than any test.
inline constexpr std::chrono::milliseconds kNoReconnect = 10min;

// The arm link's framing (COBS, no CRC); payloads and timers as each test needs them.
inline qn_config_t link_config(uint64_t session, uint16_t max_payload = 64,
                               uint16_t retransmits = 2, int32_t ack_timeout_ms = 20) {
    return veltor::test::arm_config(session, max_payload, retransmits, ack_timeout_ms);
}

inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

inline size_t count_kind(const std::vector<veltor::test::LinkEnd::Event>& events, uint32_t kind) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                             [kind](const auto& e) { return e.ev.kind == kind; }));
}

// Counts the adapter's wake-ups; they arrive on the I/O thread.
struct Waker {
    std::atomic<uint64_t> count{0};
    static void wake(void* self) noexcept { static_cast<Waker*>(self)->count.fetch_add(1); }
};

// Polls a condition with a generous deadline.
template <typename P>
bool eventually(P&& pred, std::chrono::milliseconds timeout = kWait) {
    return serial_test::eventually(std::forward<P>(pred), timeout);
}

// A plain link context on the master of a pty: frames its sink takes are written to the master;
// bytes read from the master go into its ring through producer reservations (nothing lost when
// the ring is full: the link is polled and the rest offered again).
class MasterPeer {
public:
    explicit MasterPeer(const qn_config_t& cfg) : end(cfg) {
        end.sink.on_taken = [this](const uint8_t* f, size_t n) {
            if (pty_ != nullptr && pty_->master() >= 0) pty_->write_all(std::span(f, n));
        };
    }
    MasterPeer(const MasterPeer&) = delete;
    MasterPeer& operator=(const MasterPeer&) = delete;

    void attach(Pty& pty) { pty_ = &pty; }
    void detach() { pty_ = nullptr; }

    // Reads what the master has (waiting up to wait_ms for it), feeds it and polls the link.
    size_t pump(int wait_ms = 1) {
        size_t got = 0;
        if (pty_ != nullptr && pty_->master() >= 0) {
            pollfd p{pty_->master(), POLLIN, 0};
            const int r = ::poll(&p, 1, wait_ms);
            if (r == 1 && (p.revents & POLLIN)) {
                uint8_t buf[4096];
                const ssize_t n = ::read(pty_->master(), buf, sizeof buf);
                if (n > 0) {
                    got = static_cast<size_t>(n);
                    raw.insert(raw.end(), buf, buf + n);
                    feed(buf, got);
                }
            } else if (r == 1) {
                ::poll(nullptr, 0, 1);  // hung up: no slave open at the moment
            }
        } else if (wait_ms > 0) {
            ::poll(nullptr, 0, wait_ms);
        }
        end.poll_all(clock.now_ms);
        return got;
    }

    bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pump(1);
        }
        return true;
    }

    int send_reliable(uint16_t id, const Bytes& payload, uint32_t* tx_id) {
        return qn_send_reliable(&end.ctx, id, payload.data(), payload.size(), clock.now_ms, tx_id);
    }
    int send_unreliable(uint16_t id, const Bytes& payload) {
        return qn_send_unreliable(&end.ctx, id, payload.data(), payload.size());
    }

    veltor::test::FakeClock clock;
    veltor::test::LinkEnd end;
    Bytes raw;  // every byte read from the master

private:
    void feed(const uint8_t* d, size_t n) {
        int idle = 0;
        while (n != 0) {
            qn_rx_span_t span{};
            ASSERT_EQ(qn_rx_reserve(&end.ctx, &span), QN_OK);
            const size_t k = std::min(span.len, n);
            if (k != 0) std::memcpy(span.data, d, k);
            ASSERT_EQ(qn_rx_commit(&end.ctx, k), QN_OK);
            d += k;
            n -= k;
            end.poll_all(clock.now_ms);
            if (k == 0) {
                ASSERT_LT(++idle, 1000) << "the peer's ring never drained";
            }
        }
    }

    Pty* pty_ = nullptr;
};

// A link context with a serial adapter whose owner is the test thread: it calls service and polls
// the link itself, on a fake clock.
class ManualSide {
public:
    explicit ManualSide(const qn_config_t& cfg) : end(cfg) {}
    ManualSide(const ManualSide&) = delete;
    ManualSide& operator=(const ManualSide&) = delete;

    // Tests of a device's loss choose the interval; the others never reopen the port. A pty is
    // opened by number, and one whose master goes first at the end of a test would otherwise be
    // reopened by that number, which the kernel may have given to another process's pty by then.
    SerialConfig config(const std::string& path, std::chrono::milliseconds reconnect = kNoReconnect) {
        SerialConfig c;
        c.port = path;
        c.reconnect_interval = reconnect;
        c.wake = &Waker::wake;
        c.wake_user = &waker;
        return c;
    }

    std::error_code open(const std::string& path, std::chrono::milliseconds reconnect = kNoReconnect) {
        auto r = SerialAdapter::open(end.ctx, config(path, reconnect));
        if (!r) return r.error();
        adapter = std::move(*r);
        return {};
    }

    // One owner step: the adapter's service, then every event of the link.
    void step() {
        const int rc = adapter->service();
        EXPECT_EQ(rc, QN_OK);
        end.poll_all(clock.now_ms);
    }

    SerialAdapterStats stats() const {
        SerialAdapterStats s{};
        adapter->get_stats(s);
        return s;
    }
    qn_adapter_stats common() const {
        qn_adapter_stats s{};
        adapter->get_common_stats(s);
        return s;
    }
    SerialState port_state() const { return detail::SerialAccess::state(adapter->serial()); }

    // Every step the I/O thread was asked to run before this call has run when it returns: an
    // empty write is queued behind them and its completion awaited.
    void io_barrier() {
        std::atomic<bool> done{false};
        adapter->serial().async_write({}, [&](const std::error_code&, size_t) { done.store(true); });
        ASSERT_TRUE(eventually([&] { return done.load(); }));
    }

    veltor::test::FakeClock clock;
    veltor::test::LinkEnd end;
    Waker waker;
    std::unique_ptr<SerialAdapter> adapter;  // last: destroyed before the link it serves
};

// Steps both ends until pred holds.
inline bool drive(ManualSide& side, MasterPeer& peer, const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        side.step();
        peer.pump(1);
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
}

}  // namespace sa_test
