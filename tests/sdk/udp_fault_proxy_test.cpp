// The UDP fault proxy on its own, between two plain sockets on 127.0.0.1: it forwards both ways,
// learns an unset peer from its first datagram, delays, loses the same datagrams for the same
// seed, and cuts both directions for an outage, or one alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/udp_fault_proxy.h"
#include "tests/transport/adapters/udp_test_peer.h"

namespace veltor::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain socket on 127.0.0.1 that sends one-byte datagrams and takes them one by one.
class Peer : public RawPeer {
public:
    Peer() : RawPeer(AF_INET) { EXPECT_TRUE(ok()); }
    void send_to(uint16_t port, uint8_t tag) { ASSERT_TRUE(RawPeer::send_to(port, {tag})); }
    // The next datagram's byte, or nothing within `wait`.
    std::optional<uint8_t> receive(std::chrono::milliseconds wait = 2s) {
        std::vector<uint8_t> got;
        if (!RawPeer::receive(got, static_cast<int>(wait.count())) || got.size() != 1) {
            return std::nullopt;
        }
        return got[0];
    }
};

// Polls pred until it holds or five seconds pass (the proxy's thread takes what a peer sent in
// its own time).
bool within_five_seconds(const std::function<bool()>& pred) {
    const Clock::time_point limit = Clock::now() + 5s;
    while (!pred()) {
        if (Clock::now() >= limit) return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(UdpFaultProxyTest, ForwardsBothWaysAndLearnsAnUnsetPeer) {
    UdpFaultProxy proxy;
    Peer host, controller;
    proxy.set_peer(ProxySide::kHost, host.port());
    // The controller's port is learned from its first datagram.
    controller.send_to(proxy.controller_port(), 1);
    EXPECT_EQ(host.receive(), std::optional<uint8_t>(1));
    host.send_to(proxy.host_port(), 2);
    EXPECT_EQ(controller.receive(), std::optional<uint8_t>(2));
    EXPECT_EQ(proxy.counters(ProxyDirection::kToHost).forwarded, 1u);
    EXPECT_EQ(proxy.counters(ProxyDirection::kToController).forwarded, 1u);
}

TEST(UdpFaultProxyTest, DatagramsBeforeTheDestinationIsKnownAreUnroutable) {
    UdpFaultProxy proxy;
    Peer controller;
    controller.send_to(proxy.controller_port(), 1);
    within_five_seconds([&] { return proxy.counters(ProxyDirection::kToHost).received != 0; });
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
        EXPECT_EQ(controller.receive(), std::optional<uint8_t>(i));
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
        while (auto r = controller.receive(200ms)) got.push_back(*r);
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
    EXPECT_EQ(controller.receive(), std::optional<uint8_t>(4));
    // The other direction's datagram is taken by the proxy in its own turn.
    EXPECT_TRUE(within_five_seconds(
        [&] { return proxy.counters(ProxyDirection::kToHost).received == 1; }));
    EXPECT_EQ(proxy.counters(ProxyDirection::kToController).cut, 1u);
    EXPECT_EQ(proxy.counters(ProxyDirection::kToHost).cut, 1u);
    // One from now, at once.
    proxy.outage(100ms);
    host.send_to(proxy.host_port(), 5);
    EXPECT_FALSE(controller.receive(50ms));
    EXPECT_TRUE(within_five_seconds(
        [&] { return proxy.counters(ProxyDirection::kToController).received == 4; }));
    EXPECT_EQ(proxy.counters(ProxyDirection::kToController).cut, 2u);
}

TEST(UdpFaultProxyTest, AOneWayCutLeavesTheOtherDirectionAlone) {
    UdpFaultProxy proxy;
    Peer host, controller;
    proxy.set_peer(ProxySide::kHost, host.port());
    proxy.set_peer(ProxySide::kController, controller.port());
    proxy.cut_at(ProxyDirection::kToController, Clock::now(), 200ms);
    host.send_to(proxy.host_port(), 1);
    controller.send_to(proxy.controller_port(), 2);
    EXPECT_EQ(host.receive(), std::optional<uint8_t>(2));
    EXPECT_FALSE(controller.receive(100ms));
    std::this_thread::sleep_for(150ms);
    host.send_to(proxy.host_port(), 3);
    EXPECT_EQ(controller.receive(), std::optional<uint8_t>(3));
    EXPECT_EQ(proxy.counters(ProxyDirection::kToController).cut, 1u);
    EXPECT_EQ(proxy.counters(ProxyDirection::kToHost).cut, 0u);
}

}  // namespace
}  // namespace veltor::test
