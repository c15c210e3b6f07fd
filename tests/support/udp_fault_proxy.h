// A UDP proxy with faults between two peers on 127.0.0.1, e.g. the SDK's UdpTransport (the host)
// and the simulated controller behind SimUdpLink. It binds one socket for each side: the host
// sends to host_port() and hears the controller from there; the controller sends to
// controller_port() and hears the host from there. What arrives on one socket leaves through the
// other, to that side's peer: a port fixed with set_peer, or else the source of the first datagram
// that side sent.
//
// Faults, per direction: a one-way delay (datagrams stay in order while it is constant), random
// loss from a seeded generator (the same seed drops the same datagrams of the same traffic), and
// outages in both directions at once or in one alone: every datagram that arrives, or would
// leave, while one lasts is dropped. Counters say what was forwarded and what was dropped, and
// why.
//
// One thread of its own, started by the constructor and joined by the destructor; every other
// member may be called from any thread.
//
//   UdpFaultProxy proxy;
//   proxy.set_peer(ProxySide::kHost, host_port);
//   SimUdpLink link(sim, "127.0.0.1", "127.0.0.1", proxy.controller_port());
//   proxy.set_delay(ProxyDirection::kToController, 30ms);
//   proxy.outage(150ms);                                   // from now
//   proxy.outage_at(std::chrono::steady_clock::now() + 1s, 150ms);
//   proxy.cut_at(ProxyDirection::kToController, std::chrono::steady_clock::now(), 400ms);
//   proxy.counters(ProxyDirection::kToHost).forwarded;
#ifndef VELTOR_TESTS_SUPPORT_UDP_FAULT_PROXY_H
#define VELTOR_TESTS_SUPPORT_UDP_FAULT_PROXY_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace veltor::test {

enum class ProxySide { kHost, kController };
enum class ProxyDirection { kToHost, kToController };

class UdpFaultProxy {
public:
    using Clock = std::chrono::steady_clock;

    struct Counters {
        uint64_t received = 0;    // datagrams that arrived from this direction's source
        uint64_t forwarded = 0;   // sent on to the destination
        uint64_t lost = 0;        // dropped by the random loss
        uint64_t cut = 0;         // dropped by an outage
        uint64_t unroutable = 0;  // dropped: the destination was not known yet, or sendto failed
    };

    // Binds both sockets to any free port of 127.0.0.1; throws std::system_error when it cannot.
    explicit UdpFaultProxy(uint64_t seed = 1);
    ~UdpFaultProxy();
    UdpFaultProxy(const UdpFaultProxy&) = delete;
    UdpFaultProxy& operator=(const UdpFaultProxy&) = delete;

    uint16_t host_port() const { return host_.port; }              // where the host sends
    uint16_t controller_port() const { return controller_.port; }  // where the controller sends

    // Datagrams for this side go to 127.0.0.1:port from now on, whoever sent to the proxy.
    void set_peer(ProxySide side, uint16_t port);

    void set_delay(ProxyDirection direction, std::chrono::microseconds delay);
    // The share of datagrams in this direction that are dropped, 0 (none) to 1 (all).
    void set_loss(ProxyDirection direction, double probability);
    // Drops everything in both directions for `span`, from now or from `start`; outages add up.
    void outage(std::chrono::microseconds span);
    void outage_at(Clock::time_point start, std::chrono::microseconds span);
    // An outage of one direction only, from `start` for `span`.
    void cut_at(ProxyDirection direction, Clock::time_point start, std::chrono::microseconds span);

    Counters counters(ProxyDirection direction) const;

private:
    struct Socket {
        int fd = -1;
        uint16_t port = 0;
        uint16_t peer = 0;  // 0: not known yet
        bool peer_fixed = false;
    };
    struct Route {
        std::chrono::microseconds delay{0};
        double loss = 0.0;
        Counters counters;
    };
    struct Outage {
        Clock::time_point start, end;
        std::optional<ProxyDirection> only;  // none: both directions
    };
    struct Pending {
        ProxyDirection direction;
        std::vector<uint8_t> bytes;
    };

    void run();
    void receive(Socket& from, ProxyDirection direction);
    bool cut(ProxyDirection direction, Clock::time_point t) const;  // under the lock
    void send(ProxyDirection direction, const std::vector<uint8_t>& bytes);  // under the lock
    Socket& destination(ProxyDirection direction);
    Route& route(ProxyDirection direction);

    Socket host_, controller_;
    int wake_ = -1;  // an eventfd: stop

    mutable std::mutex mutex_;
    Route to_host_, to_controller_;
    std::vector<Outage> outages_;
    std::multimap<Clock::time_point, Pending> pending_;
    std::mt19937_64 random_;

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace veltor::test

#endif
