// A connection whose link misbehaves: over UDP with the fault proxy between the connection and the
// simulated controller, the lease rides out a short outage at its renewal and ends only after an
// outage longer than the lease; over a link slower than the acknowledgement timeout every call
// reports what the controller did. And homing's lease extension and restore, unanswered, leave
// the lease held. Timing checks are lower bounds, and the one upper bound is the stated limit for
// commands after an outage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sdk/exception.h"
#include "tests/support/arm_sim.h"
#include "tests/support/endpoint_sim.h"

namespace veltor::test {
namespace {

using Clock = std::chrono::steady_clock;

// The link's millisecond clock (the controller's too) at a steady-clock moment.
uint32_t link_ms(Clock::time_point t) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ns) / 1000000u);
}

// The steady-clock moment of a time on the link's clock not far from now (before or after).
Clock::time_point steady_at(uint32_t ms) {
    const Clock::time_point now = Clock::now();
    return now + std::chrono::milliseconds(static_cast<int32_t>(ms - link_ms(now)));
}

ArmSim::Options proxied() {
    ArmSim::Options o;
    o.fault_proxy = true;
    return o;
}

bool holding(OkpLeaseState s) {
    return s == OkpLeaseState::Held || s == OkpLeaseState::RenewQueued ||
           s == OkpLeaseState::Renewing;
}

// Streams joint commands through the connection every millisecond on a thread of its own, and
// looks at the lease before each: the first moment it was seen without a usable token.
class Streamer {
public:
    explicit Streamer(ArmImpl& arm) : arm_(arm), thread_([this] { run(); }) {}
    ~Streamer() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool lapsed() const { return lapsed_.load(); }
    Clock::time_point lapsed_at() const { return lapsedAt_; }  // once stopped

private:
    void run() {
        while (!stop_.load()) {
            if (!lapsed_.load() && !holding(arm_.endpoint().controlLease().state)) {
                lapsedAt_ = Clock::now();
                lapsed_.store(true);
            }
            try {
                arm_.s_sendCommand(JointMIT{});
            } catch (const CommandException&) {
                // No lease: refused, as every command is until it is held again.
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    ArmImpl& arm_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lapsed_{false};
    Clock::time_point lapsedAt_{};
    std::thread thread_;
};

// The moment the connection's lease was granted, on the link's clock: when the controller took
// the acquire (the connection completes it a little later, and renews half the lease after that).
uint32_t granted_at(const SimController& sim) {
    const auto requests = sim.lease_requests();
    return requests.empty() ? 0 : requests.front().at_ms;
}

TEST(ArmLinkFaultsTest, ShortOutageAtTheRenewalKeepsTheLease) {
    ArmSim f(proxied());
    std::shared_ptr<ArmImpl> arm = f.connect_impl();
    // Granted 2000 ms, renewed at half: the outage begins just before the renewal goes out and
    // takes its request and the link's two retransmissions.
    const uint32_t grant = granted_at(f.sim);
    const uint32_t end_ms = grant + 1000 - 10 + 150;
    f.proxy().outage_at(steady_at(grant + 1000 - 10), 150ms);
    Streamer streamer(*arm);
    // Until the renewal has gone through after the outage, and the lease renewed by it.
    ASSERT_TRUE(eventually([&] {
        const auto requests = f.sim.lease_requests();
        return requests.size() >= 2 && requests.back().at_ms >= end_ms &&
               arm->endpoint().controlLease().state == OkpLeaseState::Held;
    }));
    streamer.stop();
    EXPECT_FALSE(streamer.lapsed());
    EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
    EXPECT_GT(f.proxy().counters(ProxyDirection::kToController).cut, 0u);
    // Commands reach the controller again, under the lease, within 50 ms of the outage's end.
    bool found = false;
    for (const SimCommand& c : f.sim.commands()) {
        if (static_cast<int32_t>(c.at_ms - end_ms) < 0) continue;
        found = true;
        EXPECT_TRUE(c.token_valid);
        EXPECT_LE(c.at_ms - end_ms, 50u);
        break;
    }
    EXPECT_TRUE(found);
}

TEST(ArmLinkFaultsTest, OutageLongerThanTheLeaseEndsIt) {
    ArmSim f(proxied());
    std::shared_ptr<ArmImpl> arm = f.connect_impl();
    const uint32_t grant = granted_at(f.sim);
    f.proxy().outage_at(steady_at(grant + 1000 - 10), 1500ms);
    Streamer streamer(*arm);
    ASSERT_TRUE(eventually([&] { return streamer.lapsed(); }));
    streamer.stop();
    const OkpControlLease lost = arm->endpoint().controlLease();
    EXPECT_EQ(lost.state, OkpLeaseState::Lost);
    EXPECT_EQ(lost.status, OkpEndpointStatus::TimedOut);
    EXPECT_EQ(lost.token, 0u);
    // Not before the granted lease ran out (it ran from the connection's completion, later
    // still), though its renewal failed from the first try on.
    EXPECT_GE(static_cast<int32_t>(link_ms(streamer.lapsed_at()) - (grant + 2000)), 0);
    EXPECT_EQ(arm->connectionState(), ArmConnectionState::ControlUnavailable);
    EXPECT_GE(f.proxy().counters(ProxyDirection::kToController).cut, 3u);
}

TEST(ArmLinkFaultsTest, ALeaseLostWithItsControllerNeverReadsAsHeldAgain) {
    // The controller goes away, so the renewals find the link refusing their frames and wait
    // queued to be tried again: only the controller's grant could hold the lease once expired.
    ArmSim::Options o;
    o.sim.grant_duration_ms = 200;
    ArmSim f(o);
    std::shared_ptr<ArmImpl> arm = f.connect_impl();
    ASSERT_EQ(arm->connectionState(), ArmConnectionState::Ready);
    f.vanish();
    ASSERT_TRUE(eventually(
        [&] { return arm->connectionState() != ArmConnectionState::Ready; }));
    int ready = 0;
    for (int i = 0; i < 5000; ++i) {
        if (arm->connectionState() == ArmConnectionState::Ready) ++ready;
        std::this_thread::sleep_for(50us);
    }
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(arm->endpoint().controlLease().state, OkpLeaseState::Lost);
}

TEST(ArmLinkFaultsTest, CallsOverASlowLinkReportWhatTheControllerDid) {
    ArmSim f(proxied());
    std::unique_ptr<Arm> arm = f.connect();
    // 30 ms each way: every acknowledgement comes after the link's three tries 20 ms apart, and
    // every response well inside the call's timeout.
    f.proxy().set_delay(ProxyDirection::kToController, 30ms);
    f.proxy().set_delay(ProxyDirection::kToHost, 30ms);
    constexpr int kCalls = 20;
    const uint64_t before = f.sim.requests(OKP_ARM_RPC_set_arm_mode);
    int failed = 0;
    for (int i = 0; i < kCalls; ++i) {
        try {
            arm->enable();
        } catch (const CommandException& e) {
            ++failed;
            ADD_FAILURE() << "call " << i << ": " << e.what();
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_set_arm_mode) - before, static_cast<uint64_t>(kCalls));
    EXPECT_EQ(f.sim.arm_mode(), 0);
}

TEST(ArmLinkFaultsTest, HomingsUnansweredLeaseCallsKeepTheLease) {
    const struct {
        const char* name;
        bool extension_answered;
        const char* text;
    } cases[] = {
        {"extension", false, "ExtendControlLeaseForHome failed (endpoint=10, domain=0, link=0)"},
        {"restore", true, "RestoreControlLeaseAfterHome failed (endpoint=10, domain=0, link=0)"},
    };
    for (const auto& c : cases) {
        ArmSim f;
        std::unique_ptr<Arm> arm = f.connect();
        if (c.extension_answered) f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault{});
        f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::never());
        std::string what;
        try {
            arm->home();
        } catch (const CommandException& e) {
            what = e.what();
        }
        EXPECT_EQ(what, c.text) << c.name;
        EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_home), c.extension_answered ? 1u : 0u) << c.name;
        // The lease the controller granted last still runs, and stays renewed.
        EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready) << c.name;
        const uint64_t seen = f.sim.requests(OKP_ARM_RPC_acquire_control_lease);
        f.sim.clear_script();
        f.sim.release_held();
        if (!c.extension_answered) {
            ASSERT_TRUE(f.sim.wait_for(
                [&] { return f.sim.requests(OKP_ARM_RPC_acquire_control_lease) > seen; }))
                << c.name;
        }
        EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready) << c.name;
    }
}

}  // namespace
}  // namespace veltor::test
