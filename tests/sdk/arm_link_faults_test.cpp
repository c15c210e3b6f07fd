// A connection whose link misbehaves: over UDP with the fault proxy between the connection and the
// simulated controller, the lease rides out a short outage at its renewal and ends only after an
// outage longer than the lease; over a link slower than the acknowledgement timeout, or losing a
// fifth of its datagrams, every call reports what the controller did, and none is executed twice.
// Homing's lease extension and restore, unanswered or cut off, leave the lease held, and the
// restore lands; renewals go ahead of calls the controller answers late. The upper bounds on
// time are the stated limits: for commands after an outage, for the restore after a cut, and for
// the gap between lease requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    // The first command the controller took at or after the outage's end, once one has arrived
    // (the streamer goes on until then).
    SimCommand first{};
    const auto arrived = [&] {
        for (const SimCommand& c : f.sim.commands()) {
            if (static_cast<int32_t>(c.at_ms - end_ms) < 0) continue;
            first = c;
            return true;
        }
        return false;
    };
    const bool found = f.sim.wait_for(arrived);
    streamer.stop();
    EXPECT_FALSE(streamer.lapsed());
    EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
    EXPECT_GT(f.proxy().counters(ProxyDirection::kToController).cut, 0u);
    // Commands reach the controller again, under the lease, within 50 ms of the outage's end.
    ASSERT_TRUE(found);
    EXPECT_TRUE(first.token_valid);
    EXPECT_LE(first.at_ms - end_ms, 50u);
}

TEST(ArmLinkFaultsTest, OutageLongerThanTheLeaseEndsIt) {
    ArmSim f(proxied());
    // The connection completes the grant after it has asked for it, so not before this. The
    // controller's stamp of the request is no such bound: the connection completes the grant on
    // the clock of a round that may have begun before the controller's step that took it.
    const uint32_t asked = link_ms(Clock::now());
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
    // Not before the granted lease ran out (it ran from the connection's completion), though
    // its renewal failed from the first try on.
    EXPECT_GE(static_cast<int32_t>(link_ms(streamer.lapsed_at()) - (asked + 2000)), 0);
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
    // The extension never answered: home throws, sends no home, and the lease the controller
    // granted last still runs and stays renewed.
    {
        ArmSim f;
        std::unique_ptr<Arm> arm = f.connect();
        f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::never());
        std::string what;
        try {
            arm->home();
        } catch (const CommandException& e) {
            what = e.what();
        }
        EXPECT_EQ(what, "ExtendControlLeaseForHome failed (endpoint=10, domain=0, link=0)");
        EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_home), 0u);
        EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
        const uint64_t seen = f.sim.requests(OKP_ARM_RPC_acquire_control_lease);
        f.sim.clear_script();
        f.sim.release_held();
        ASSERT_TRUE(f.sim.wait_for(
            [&] { return f.sim.requests(OKP_ARM_RPC_acquire_control_lease) > seen; }));
        EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
    }
    // The restore never answered: the endpoint asks again, as a renewal of the ordinary lease,
    // which lands within the restore's wait, so home returns.
    {
        ArmSim f;
        std::unique_ptr<Arm> arm = f.connect();
        f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault{});
        f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::never());
        EXPECT_NO_THROW(arm->home());
        EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_home), 1u);
        const auto all = f.sim.lease_requests();
        ASSERT_GE(all.size(), 4u);  // connect, extension, the restore held, its retry
        EXPECT_EQ(all[1].duration_ms, 15000u);
        for (size_t i = 2; i < all.size(); ++i) {
            EXPECT_EQ(all[i].duration_ms, 2000u) << i;
            EXPECT_NE(all[i].renew_token, 0u) << i;
        }
        EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
        f.sim.release_held();
    }
}

// Runs home() on a thread of its own with the controller taking `home_ms` to home, and cuts the
// host-to-controller direction for `cut` from `before_ms` before the home's answer leaves the
// controller: the restore that follows the answer finds the link cut. The controller's clock
// times of the cut are returned in cut_start and cut_end.
struct HomeThroughACut {
    std::string thrown;  // what home threw, empty when it returned
    uint32_t cut_start = 0, cut_end = 0;

    HomeThroughACut(ArmSim& f, Arm& arm, uint32_t home_ms, uint32_t before_ms,
                    std::chrono::milliseconds cut) {
        f.sim.script(OKP_ARM_RPC_home, SimFault::delay(home_ms));
        std::thread homer = home_on_a_thread(arm, thrown);
        EXPECT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_home) == 1; }));
        const auto homes = f.sim.messages(0x6201);
        EXPECT_EQ(homes.size(), 1u);
        if (homes.size() == 1) {
            cut_start = homes[0].at_ms + home_ms - before_ms;
            cut_end = cut_start + static_cast<uint32_t>(cut.count());
            f.proxy().cut_at(ProxyDirection::kToController, steady_at(cut_start), cut);
        }
        homer.join();
    }
};

// The lease requests the controller received at or after `from` on its clock.
std::vector<SimLeaseRequest> lease_requests_from(const SimController& sim, uint32_t from) {
    std::vector<SimLeaseRequest> out;
    for (const SimLeaseRequest& r : sim.lease_requests()) {
        if (static_cast<int32_t>(r.at_ms - from) >= 0) out.push_back(r);
    }
    return out;
}

TEST(ArmLinkFaultsTest, HomingsRestoreLandsThroughACutAsTheHomeIsAnswered) {
    // The cut begins this long before the home's answer leaves the controller (the answer
    // itself goes through: only what the host sends is lost, the restore's request among it).
    for (const uint32_t before_ms : {5u, 40u, 120u}) {
        ArmSim f(proxied());
        std::unique_ptr<Arm> arm = f.connect();
        const HomeThroughACut home(f, *arm, 300, before_ms, 400ms);
        EXPECT_EQ(home.thrown, "") << before_ms;
        EXPECT_GT(f.proxy().counters(ProxyDirection::kToController).cut, 0u) << before_ms;
        const auto later = lease_requests_from(f.sim, home.cut_start);
        ASSERT_FALSE(later.empty()) << before_ms;
        for (const SimLeaseRequest& r : later) EXPECT_EQ(r.duration_ms, 2000u) << before_ms;
        EXPECT_LE(static_cast<int32_t>(later.front().at_ms - home.cut_end), 1500) << before_ms;
        EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready) << before_ms;
    }
}

TEST(ArmLinkFaultsTest, HomingsRestoreCutLongerThanItsWaitLandsAfterTheCut) {
    ArmSim f(proxied());
    std::unique_ptr<Arm> arm = f.connect();
    const HomeThroughACut home(f, *arm, 300, 20, 2000ms);
    // home may throw (the restore did not land within its wait); the ordinary lease is asked for
    // once the link is back, and the extended one never again.
    if (!home.thrown.empty()) {
        EXPECT_EQ(home.thrown.rfind("RestoreControlLeaseAfterHome failed (endpoint=", 0), 0u)
            << home.thrown;
    }
    ASSERT_TRUE(f.sim.wait_for(
        [&] { return !lease_requests_from(f.sim, home.cut_end).empty(); }, 5s));
    const auto after = lease_requests_from(f.sim, home.cut_end);
    EXPECT_LE(static_cast<int32_t>(after.front().at_ms - home.cut_end), 1500);
    // Past the next ordinary renewal, which asks the same.
    const size_t seen = f.sim.lease_requests().size();
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.lease_requests().size() > seen; }, 5s));
    for (const SimLeaseRequest& r : lease_requests_from(f.sim, home.cut_start)) {
        EXPECT_EQ(r.duration_ms, 2000u);
    }
    EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
}

TEST(ArmLinkFaultsTest, RenewalsGoAheadOfCallsTheControllerAnswersLate) {
    // The controller answers register reads 600 ms late, after their 500 ms timeout, so calling
    // threads that read back to back keep the one-at-a-time queue full beside a 1 kHz loop.
    for (const int readers : {2, 3}) {
        ArmSim::Options o;
        o.sim.status_period_ms = 1;
        ArmSim f(o);
        std::unique_ptr<Arm> arm = f.connect();
        f.sim.script(OKP_ARM_RPC_motor_register_read, SimFault::delay(600), 1000000);
        std::atomic<bool> done{false};
        std::atomic<int> unavailable{0};
        std::vector<std::thread> threads;
        // Once the loop runs (its own mode switch is a call that would queue behind them).
        auto start = [&] {
            for (int i = 0; i < readers; ++i) {
                threads.emplace_back([&] {
                    while (!done.load()) arm->readMotorRegister(1, MotorRegister::MaxSpeed);
                });
            }
            threads.emplace_back([&] {
                while (!done.load()) {
                    if (arm->connectionState() == ArmConnectionState::ControlUnavailable) {
                        ++unavailable;
                    }
                    std::this_thread::sleep_for(1ms);
                }
            });
        };
        uint32_t started = 0;
        Clock::time_point end{};
        std::string died;
        try {
            arm->control([&](const ArmState&, ArmControl&) {
                if (threads.empty()) {
                    started = link_ms(Clock::now());
                    end = Clock::now() + 6s;
                    start();
                }
                JointVel c{};
                c.motion_finished = Clock::now() >= end;
                return c;
            });
        } catch (const std::exception& e) {
            died = e.what();
        }
        done.store(true);
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(died, "") << readers;
        EXPECT_EQ(unavailable.load(), 0) << readers;
        const auto leases = lease_requests_from(f.sim, started);
        ASSERT_GE(leases.size(), 4u) << readers;
        uint32_t previous = started;
        for (const SimLeaseRequest& r : leases) {
            EXPECT_LE(r.at_ms - previous, 1300u) << readers;
            previous = r.at_ms;
        }
        EXPECT_GE(f.sim.requests(OKP_ARM_RPC_motor_register_read), 10u) << readers;
    }
}

TEST(ArmLinkFaultsTest, ALostAnswerIsAskedAgainAndNeverExecutedTwice) {
    ArmSim f(proxied());
    std::unique_ptr<Arm> arm = f.connect();
    f.proxy().set_loss(ProxyDirection::kToController, 0.2);
    f.proxy().set_loss(ProxyDirection::kToHost, 0.2);
    constexpr int kCalls = 300;
    std::vector<bool> reported(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        reported[i] = arm->writeMotorRegister(2, MotorRegister::MaxSpeed, static_cast<float>(i));
    }
    // Lossless again, so that nothing still on its way is missed.
    f.proxy().set_loss(ProxyDirection::kToController, 0.0);
    f.proxy().set_loss(ProxyDirection::kToHost, 0.0);
    std::this_thread::sleep_for(600ms);
    std::vector<int> executed(kCalls);
    for (const SimRegisterWrite& w : f.sim.register_writes()) {
        const int i = static_cast<int>(w.value);
        ASSERT_TRUE(i >= 0 && i < kCalls && w.value == static_cast<float>(i)) << w.value;
        ++executed[i];
    }
    int done = 0;
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_LE(executed[i], 1) << "call " << i << " executed twice";
        EXPECT_EQ(reported[i], executed[i] == 1) << "call " << i << " reported "
                                                 << (reported[i] ? "done" : "failed");
        done += reported[i] ? 1 : 0;
    }
    EXPECT_GE(done, kCalls * 98 / 100);
    EXPECT_GT(f.proxy().counters(ProxyDirection::kToHost).lost, 0u);
    EXPECT_GT(f.sim.cached_replays(), 0u);
}

}  // namespace
}  // namespace veltor::test
