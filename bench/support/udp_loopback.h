// What the UDP benchmarks share: plain UDP sockets on 127.0.0.1 for the other side of a
// measurement, and the raw ping-pong baseline.
#ifndef VELTOR_BENCH_SUPPORT_UDP_LOOPBACK_H
#define VELTOR_BENCH_SUPPORT_UDP_LOOPBACK_H

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/support/latency_samples.h"

namespace veltor::bench {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket on 127.0.0.1, any free port.
struct Socket {
    explicit Socket(bool nonblocking) {
        fd = ::socket(AF_INET, SOCK_DGRAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
            ok = false;
        }
    }
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool send_to(const sockaddr_in& to, const uint8_t* data, size_t n) const {
        return ::sendto(fd, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(n);
    }
    // Sleeps in poll() until a datagram is there (at most wait_ms); its length, or -1.
    ssize_t receive(uint8_t* buf, size_t cap, int wait_ms) const {
        for (;;) {
            const ssize_t n = ::recv(fd, buf, cap, MSG_DONTWAIT);
            if (n >= 0) return n;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, wait_ms) != 1) return -1;
        }
    }
    int fd = -1;
    sockaddr_in self{};
    bool ok = true;
};

// Two sockets on 127.0.0.1 and a thread that sends every datagram `b` receives back to `a`: the
// far side of a bare request and its answer.
class EchoPair {
public:
    EchoPair() : a(false), b(false) {
        if (ok()) thread_ = std::thread([this] { run(); });
    }
    ~EchoPair() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    EchoPair(const EchoPair&) = delete;
    EchoPair& operator=(const EchoPair&) = delete;

    bool ok() const { return a.ok && b.ok; }
    // One datagram out and its echo back into `in`; false when either failed.
    bool round_trip(const uint8_t* out, size_t n, uint8_t* in, size_t capacity) const {
        return a.send_to(b.self, out, n) && a.receive(in, capacity, 5000) > 0;
    }

    Socket a, b;

private:
    void run() {
        uint8_t buf[2048];
        while (!done_.load()) {
            const ssize_t n = b.receive(buf, sizeof buf, 100);
            if (n > 0) b.send_to(a.self, buf, static_cast<size_t>(n));
        }
    }

    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A datagram of `size` bytes to an echoing thread and back, timed: the floor of any request and
// answer over UDP loopback between two sleeping threads.
inline void raw_udp_ping_pong(benchmark::State& st, size_t size) {
    EchoPair echo;
    if (!echo.ok()) {
        st.SkipWithError("cannot open sockets");
        return;
    }
    std::vector<uint8_t> out(size, 0x5A), in(2048);
    Samples samples;
    for (auto _ : st) {
        const int64_t t0 = now_ns();
        if (!echo.round_trip(out.data(), out.size(), in.data(), in.size())) {
            st.SkipWithError("ping-pong failed");
            break;
        }
        const int64_t t1 = now_ns();
        samples.add(t1 - t0);
        st.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
    }
    samples.report(st);
    st.counters["datagram_bytes"] = static_cast<double>(size);
}

}  // namespace veltor::bench

#endif
