// The UDP fault proxy on its own, between two plain sockets on 127.0.0.1: it forwards both ways
// from its own ports, learns an unset peer from its first datagram, delays, loses the same
// datagrams for the same seed, and cuts both directions for an outage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/udp_fault_proxy.h"

namespace veltor::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket on 127.0.0.1 and any free port.
class Peer {
public:
    Peer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = loopback(0);
        socklen_t n = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    uint16_t port() const { return port_; }
    void send_to(uint16_t port, uint8_t tag) {
        const sockaddr_in a = loopback(port);
        ASSERT_EQ(::sendto(fd_, &tag, 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a), 1);
    }
    // The next datagram's first byte and the port it came from, or nothing within `wait`.
    std::optional<std::pair<uint8_t, uint16_t>> receive(std::chrono::milliseconds wait = 2s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
        uint8_t byte = 0;
        sockaddr_in from{};
        socklen_t n = sizeof from;
        if (::recvfrom(fd_, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &n) != 1) {
            return std::nullopt;
        }
        return std::make_pair(byte, ntohs(from.sin_port));
    }

private:
    int fd_;
    uint16_t port_ = 0;
};

TEST(UdpFaultProxyTest, ForwardsBothWaysFromItsOwnPorts) {
    UdpFaultProxy proxy;
    Peer host, controller;
    proxy.set_peer(ProxySide::kHost, host.port());
    // The controller's port is learned from its first datagram.
    controller.send_to(proxy.controller_port(), 1);
    auto got = host.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 1);
    EXPECT_EQ(got->second, proxy.host_port());  // the host hears the proxy as its peer
    host.send_to(proxy.host_port(), 2);
    got = controller.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 2);
    EXPECT_EQ(got->second, proxy.controller_port());
    EXPECT_EQ(proxy.counters(ProxyDirection::kToHost).forwarded, 1u);
    EXPECT_EQ(proxy.counters(ProxyDirection::kToController).forwarded, 1u);
}

TEST(UdpFaultProxyTest, DatagramsBeforeTheDestinationIsKnownAreUnroutable) {
    UdpFaultProxy proxy;
    Peer controller;
    controller.send_to(proxy.controller_port(), 1);
    const Clock::time_point limit = Clock::now() + 5s;
    while (proxy.counters(ProxyDirection::kToHost).received == 0 && Clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(proxy.counters(ProxyDirection::kToHost).unroutable, 1u);
    EXPECT_EQ(proxy.counters(ProxyDirection::kToHost).forwarded, 0u);
}

TEST(UdpFaultProxyTest, DelayHoldsEachDatagramAtLeastThatLongAndKeepsTheOrder) {
    UdpFaultProxy proxy;
    Peer host, controller;
    proxy.set_peer(ProxySide::kHost, host.port());
    proxy.set_peer(ProxySide::kController, controller.port());
    proxy.set_delay(ProxyDirection::kToController, 30ms);
    const Clock::time_point sent = Clock::now();
    for (uint8_t i = 0; i < 5; ++i) host.send_to(proxy.host_port(), i);
    for (uint8_t i = 0; i < 5; ++i) {
        const auto got = controller.receive();
        ASSERT_TRUE(got) << int(i);
        EXPECT_EQ(got->first, i);
    }
    EXPECT_GE(Clock::now() - sent, 30ms);
    // The other direction is not delayed, and is not held behind it.
    controller.send_to(proxy.controller_port(), 9);
    EXPECT_TRUE(host.receive());
}

TEST(UdpFaultProxyTest, TheSameSeedLosesTheSameDatagrams) {
    constexpr int kSent = 200;
    auto survivors = [](uint64_t seed) {
        UdpFaultProxy proxy(seed);
        Peer host, controller;
        proxy.set_peer(ProxySide::kController, controller.port());
        proxy.set_loss(ProxyDirection::kToController, 0.3);
        std::vector<uint8_t> got;
        for (int i = 0; i < kSent; ++i) {
            host.send_to(proxy.host_port(), static_cast<uint8_t>(i));
            // One at a time, so that the loss draws follow the order sent.
            while (proxy.counters(ProxyDirection::kToController).received <
                   static_cast<uint64_t>(i + 1)) {
                std::this_thread::sleep_for(100us);
            }
        }
        while (auto r = controller.receive(200ms)) got.push_back(r->first);
        const auto counters = proxy.counters(ProxyDirection::kToController);
        EXPECT_EQ(counters.lost + counters.forwarded, static_cast<uint64_t>(kSent));
        EXPECT_EQ(got.size(), counters.forwarded);
        return got;
    };
    const std::vector<uint8_t> a = survivors(7), b = survivors(7);
    EXPECT_EQ(a, b);
    EXPECT_GT(a.size(), 0u);
    EXPECT_LT(a.size(), static_cast<size_t>(kSent));
}

TEST(UdpFaultProxyTest, AnOutageCutsBothDirectionsWhileItLasts) {
    UdpFaultProxy proxy;
    Peer host, controller;
    proxy.set_peer(ProxySide::kHost, host.port());
    proxy.set_peer(ProxySide::kController, controller.port());
    // Scheduled: nothing is cut before it begins.
    const Clock::time_point start = Clock::now() + 300ms;
    proxy.outage_at(start, 200ms);
    host.send_to(proxy.host_port(), 1);
    ASSERT_TRUE(controller.receive());
    std::this_thread::sleep_until(start + 50ms);
    host.send_to(proxy.host_port(), 2);
    controller.send_to(proxy.controller_port(), 3);
    EXPECT_FALSE(controller.receive(100ms));
    EXPECT_FALSE(host.receive(1ms));
    std::this_thread::sleep_until(start + 250ms);
    host.send_to(proxy.host_port(), 4);
    const auto after = controller.receive();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->first, 4);
    EXPECT_EQ(proxy.counters(ProxyDirection::kToController).cut, 1u);
    EXPECT_EQ(proxy.counters(ProxyDirection::kToHost).cut, 1u);
    // One from now, at once.
    proxy.outage(100ms);
    host.send_to(proxy.host_port(), 5);
    EXPECT_FALSE(controller.receive(50ms));
    EXPECT_EQ(proxy.counters(ProxyDirection::kToController).cut, 2u);
}

}  // namespace
}  // namespace veltor::test
