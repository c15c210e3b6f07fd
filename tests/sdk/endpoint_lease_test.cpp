// The control lease: acquire, automatic renewal, local expiry and release, against the simulated
// controller. Timing checks are orderings only (a renewal never goes out before it is due).
#include <gtest/gtest.h>

#include "sdk/okp_endpoint_internal.h"
#include "tests/support/endpoint_sim.h"

namespace veltor::test {
namespace {

using Status = OkpEndpointStatus;

constexpr uint64_t kFirstToken = 0x7E45E00000000001ull;  // the simulated controller's first

EndpointSim::Options granting(uint32_t granted_ms, uint32_t status_period_ms = 0) {
    EndpointSim::Options o;
    o.sim.grant_duration_ms = granted_ms;
    o.sim.status_period_ms = status_period_ms;
    return o;
}

TEST(EndpointLeaseTest, WrapSafeDeadlines) {
    EXPECT_EQ(detail::s_until(0xFFFFFFF0u, 0x00000010u), 0x20u);  // due after the wrap
    EXPECT_EQ(detail::s_until(0x00000010u, 0xFFFFFFF0u), 0u);     // passed before it
    EXPECT_EQ(detail::s_until(100, 100), 0u);
    EXPECT_EQ(detail::s_until(100, 101), 1u);
}

TEST(EndpointLeaseTest, AcquireAndRenewalOnTheWire) {
    EndpointSim f(granting(40));
    ASSERT_EQ(f.acquire(2000), Status::Ok);
    const OkpControlLease held = f.ep.controlLease();
    EXPECT_EQ(held.token, kFirstToken);
    EXPECT_EQ(held.duration_ms, 40u);
    EXPECT_EQ(held.status, Status::Ok);
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_acquire_control_lease) >= 2; }));
    const auto sent = first_sendings(f.sim.messages(0x6209));
    ASSERT_GE(sent.size(), 2u);
    // operation id 0x11696E75 (field 1, varint), lease_duration_ms 2000 (field 2, fixed32
    // big-endian); no renew token.
    EXPECT_EQ(sent[0].payload, (Bytes{0x08, 0xF5, 0xDC, 0xA5, 0x8B, 0x01,  //
                                      0x15, 0x00, 0x00, 0x07, 0xD0}));
    // The renewal: the next id, the duration last asked for (not the one granted), and the
    // token as renew_token (field 3, fixed64 big-endian).
    EXPECT_EQ(sent[1].payload, (Bytes{0x08, 0xF6, 0xDC, 0xA5, 0x8B, 0x01,  //
                                      0x15, 0x00, 0x00, 0x07, 0xD0,        //
                                      0x19, 0x7E, 0x45, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(EndpointLeaseTest, RenewalFallsDueAtHalfTheGrantedDuration) {
    // Granted -> earliest renewal after the grant: 1 ms at 3 ms or less, else half.
    const struct {
        uint32_t granted;
        uint32_t earliest;
    } table[] = {{3, 1}, {4, 2}, {40, 20}, {2000, 1000}};
    for (const auto& row : table) {
        EndpointSim f(granting(row.granted));
        ASSERT_EQ(f.finish(f.ep.acquireControlLease(20000, 1000)), Status::Ok) << row.granted;
        ASSERT_TRUE(f.sim.wait_for(
            [&] { return f.sim.requests(OKP_ARM_RPC_acquire_control_lease) >= 2; }))
            << row.granted;
        // Both times are the endpoint's clock as its sink took the frames. The grant is completed
        // in an executor round after the one that sent the acquire, and the renewal is timed from
        // that round's clock and sent no earlier than it falls due; so however late any thread
        // runs, the renewal leaves at least `earliest` after the acquire did. (The controller's
        // receive times cannot tell: it stamps a frame with the start of the step that takes it.)
        const auto sent = first_sendings(f.sent(0x6209));
        ASSERT_GE(sent.size(), 2u) << row.granted;
        EXPECT_GE(sent[1].at_ms - sent[0].at_ms, row.earliest) << row.granted;
        // Renewals quote the token and ask for the duration of the last acquire.
        ASSERT_GE(sent[1].payload.size(), 9u);
        EXPECT_EQ(Bytes(sent[1].payload.end() - 9, sent[1].payload.end()),
                  (Bytes{0x19, 0x7E, 0x45, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x01}));
    }
}

TEST(EndpointLeaseTest, LeaseExpiresWhileItsRenewalIsUnanswered) {
    EndpointSim f;
    // The controller keeps the lease for the 20 s asked for, but tells the endpoint 400 ms: the
    // renewal falls due 200 ms after the grant, and the controller still grants it however late
    // it comes. A call the controller holds keeps the link's one active call, so the renewal
    // stays pending (queued behind it) until the lease runs out.
    f.sim.script(OKP_ARM_RPC_home, SimFault::never());
    OkpSubmitResult home;
    ASSERT_EQ(f.acquire_with_a_call_behind(20000,
                                           SimFault::rewrite<acquire_control_lease_response_value>(
                                               [](auto& r) { r.lease_duration_ms = 400; }),
                                           [&] { return f.ep.home(10000); }, home),
              Status::Ok);
    ASSERT_EQ(home.status, Status::Ok);
    ASSERT_TRUE(eventually([&] { return f.ep.controlLease().state == OkpLeaseState::Lost; }));
    const OkpControlLease lost = f.ep.controlLease();
    EXPECT_EQ(lost.status, Status::TimedOut);
    EXPECT_EQ(lost.token, 0u);
    EXPECT_EQ(lost.duration_ms, 0u);
    EXPECT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::NoLease);
    EXPECT_EQ(f.ep.releaseControlLease(100).status, Status::NoLease);
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_acquire_control_lease), 1u);
    // The controller granted the renewal after all: its late answer holds the lease again.
    f.sim.release_held();
    ASSERT_TRUE(eventually([&] { return f.ep.controlLease().state == OkpLeaseState::Held; }));
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_acquire_control_lease), 2u);
    EXPECT_EQ(f.ep.controlLease().token, kFirstToken);
    EXPECT_EQ(f.ep.controlLease().duration_ms, 20000u);
}

// States that hold the token: the lease is as usable in them as when Held.
bool holding(OkpLeaseState s) {
    return s == OkpLeaseState::Held || s == OkpLeaseState::RenewQueued ||
           s == OkpLeaseState::Renewing;
}

TEST(EndpointLeaseTest, UnansweredRenewalGoesOutAgainWhileTheLeaseLasts) {
    // Granted 400 ms: renewed from 200 ms on, each try given a tenth of the lease.
    EndpointSim f(granting(400));
    ASSERT_EQ(f.acquire(2000), Status::Ok);
    f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::never(), 2);
    const auto start = std::chrono::steady_clock::now();
    bool always_held = true;
    // Until a third try has been answered (and the lease renewed by it), and beyond.
    while (f.sim.requests(OKP_ARM_RPC_acquire_control_lease) < 4 &&
           std::chrono::steady_clock::now() - start < kLong) {
        always_held = always_held && holding(f.ep.controlLease().state);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(always_held);
    EXPECT_GE(f.sim.requests(OKP_ARM_RPC_acquire_control_lease), 4u);
    const OkpControlLease lease = f.ep.controlLease();
    EXPECT_TRUE(holding(lease.state));
    EXPECT_EQ(lease.token, kFirstToken);
    EXPECT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::Ok);
    // Every try quoted the token and asked for the duration of the acquire.
    for (const SimLeaseRequest& r : f.sim.lease_requests()) EXPECT_EQ(r.duration_ms, 2000u);
    const auto requests = f.sim.lease_requests();
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].renew_token, kFirstToken);
}

TEST(EndpointLeaseTest, UnansweredReacquireOfTheHeldLeaseKeepsIt) {
    // A caller's acquire quoting the token (as homing's extension and restore do) that gets no
    // answer leaves the lease as the controller last granted it. (A lease whose own renewal
    // does not fall due before the fixtures stop waiting: the unanswered call is the re-acquire.)
    EndpointSim f;
    ASSERT_EQ(f.acquire(60000), Status::Ok);
    f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::never());
    EXPECT_EQ(f.finish(f.ep.acquireControlLease(15000, 100)), Status::TimedOut);
    const OkpControlLease lease = f.ep.controlLease();
    EXPECT_EQ(lease.state, OkpLeaseState::Held);
    EXPECT_EQ(lease.status, Status::TimedOut);  // the outcome of the lease call that ended
    EXPECT_EQ(lease.token, kFirstToken);
    EXPECT_EQ(lease.duration_ms, 60000u);
    EXPECT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::Ok);
}

TEST(EndpointLeaseTest, AcquireWhileALeaseCallIsPendingIsBusy) {
    // A caller's re-acquire of a held lease goes the renewal's way; while it waits, a second one
    // is refused.
    {
        // A lease whose own renewal does not fall due before the fixtures stop waiting.
        EndpointSim f;
        ASSERT_EQ(f.acquire(60000), Status::Ok);
        f.sim.script(OKP_ARM_RPC_home, SimFault::never());
        ASSERT_EQ(f.ep.home(10000).status, Status::Ok);
        // Once the home runs: a lease call queued beside it would go first.
        ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_home) == 1; }));
        const OkpSubmitResult again = f.ep.acquireControlLease(15000, 1000);
        ASSERT_EQ(again.status, Status::Ok);
        EXPECT_EQ(f.ep.controlLease().state, OkpLeaseState::RenewQueued);
        EXPECT_EQ(f.ep.acquireControlLease(2000, 1000).status, Status::Busy);
        EXPECT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::Ok);  // still holds the token
        f.sim.release_held();
        EXPECT_EQ(f.finish(again), Status::Ok);
        // The new duration is asked for from now on.
        const auto sent = first_sendings(f.sim.messages(0x6209));
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(Bytes(sent[1].payload.begin() + 6, sent[1].payload.begin() + 11),
                  (Bytes{0x15, 0x00, 0x00, 0x3A, 0x98}));
    }
    // The automatic renewal, unanswered: refused while it is queued or on its way. It is given a
    // tenth of the lease before it ends unanswered and the lease reads Held again, so the lease is
    // long (the renewal waits as long as the fixtures do) and renewed at once.
    {
        EndpointSim f;
        ASSERT_EQ(f.acquire(300000), Status::Ok);
        f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::never());
        ASSERT_EQ(f.ep.setRenewalDuration(300000, true), Status::Ok);
        ASSERT_TRUE(eventually([&] {
            const OkpLeaseState s = f.ep.controlLease().state;
            return s == OkpLeaseState::RenewQueued || s == OkpLeaseState::Renewing;
        }));
        EXPECT_EQ(f.ep.acquireControlLease(2000, 1000).status, Status::Busy);
    }
}

TEST(EndpointLeaseTest, ReleaseRules) {
    EndpointSim f;
    EXPECT_EQ(f.ep.releaseControlLease(100).status, Status::NoLease);  // None
    ASSERT_EQ(f.acquire(), Status::Ok);
    ASSERT_EQ(f.finish(f.ep.releaseControlLease(1000)), Status::Ok);
    const OkpControlLease none = f.ep.controlLease();
    EXPECT_EQ(none.state, OkpLeaseState::None);
    EXPECT_EQ(none.status, Status::NoLease);
    EXPECT_EQ(none.token, 0u);
    EXPECT_EQ(none.asked_ms, 0u);
    EXPECT_EQ(f.sim.lease_token(), 0u);
    EXPECT_EQ(f.ep.releaseControlLease(100).status, Status::NoLease);
    // A refused acquire leaves the lease Failed, and there is nothing to release either.
    f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::reject(5));
    EXPECT_EQ(f.finish(f.ep.acquireControlLease(2000, 1000)), Status::RemoteError);
    EXPECT_EQ(f.ep.controlLease().state, OkpLeaseState::Failed);
    EXPECT_EQ(f.ep.controlLease().domain, 5);
    EXPECT_EQ(f.ep.controlLease().asked_ms, 0u);
    EXPECT_EQ(f.ep.releaseControlLease(100).status, Status::NoLease);
}

TEST(EndpointLeaseTest, GrantWithoutATokenIsAProtocolError) {
    EndpointSim f;
    f.sim.script(OKP_ARM_RPC_acquire_control_lease,
                 SimFault::rewrite<acquire_control_lease_response_value>(
                     [](auto& r) { r.has_lease_token = 0; }));
    EXPECT_EQ(f.finish(f.ep.acquireControlLease(2000, 1000)), Status::ProtocolError);
    EXPECT_EQ(f.ep.controlLease().state, OkpLeaseState::Failed);
    EXPECT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::NoLease);
}

// The duration the automatic renewals ask for, set by the caller: at once when asked, and for a
// renewal already queued behind a call that runs.
TEST(EndpointLeaseTest, TheRenewalDurationIsTheCallersToSet) {
    {
        EndpointSim f(EndpointSim::Options{.start = false});
        EXPECT_EQ(f.ep.setRenewalDuration(2000, true), Status::NotReady);
        ASSERT_TRUE(f.start());
        EXPECT_EQ(f.ep.setRenewalDuration(0, true), Status::InvalidArgument);
        EXPECT_EQ(f.ep.setRenewalDuration(0x7FFFFFFFu, false), Status::InvalidArgument);
        ASSERT_EQ(f.acquire(2000), Status::Ok);
        ASSERT_EQ(f.ep.setRenewalDuration(3000, true), Status::Ok);
        ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.lease_requests().size() == 2; }));
        EXPECT_EQ(f.sim.lease_requests()[1].duration_ms, 3000u);
        EXPECT_NE(f.sim.lease_requests()[1].renew_token, 0u);
        ASSERT_TRUE(eventually([&] { return f.ep.controlLease().duration_ms == 3000u; }));
        // The renewals after it ask the same.
        ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.lease_requests().size() == 3; }, 5s));
        EXPECT_EQ(f.sim.lease_requests()[2].duration_ms, 3000u);
    }
    {
        // Granted 400 ms, renewed at 200 ms: the renewal queues behind a home that is held.
        EndpointSim f(granting(400));
        f.sim.script(OKP_ARM_RPC_home, SimFault::never());
        OkpSubmitResult home;
        ASSERT_EQ(f.acquire_with_a_call_behind(2000, SimFault{}, [&] { return f.ep.home(10000); },
                                               home),
                  Status::Ok);
        ASSERT_EQ(home.status, Status::Ok);
        ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_home) == 1; }));
        // Queued, or queued and then expired (as it does when the lease runs out while this
        // thread is held up): it is still queued, and still asks what is set now.
        ASSERT_TRUE(eventually([&] {
            const OkpLeaseState s = f.ep.controlLease().state;
            return s == OkpLeaseState::RenewQueued || s == OkpLeaseState::Lost;
        }));
        ASSERT_EQ(f.ep.setRenewalDuration(1234, false), Status::Ok);
        f.sim.release_held();
        ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.lease_requests().size() == 2; }));
        EXPECT_EQ(f.sim.lease_requests()[1].duration_ms, 1234u);
    }
}

TEST(EndpointLeaseTest, HugeGrantedDurationIsTimedAsTheLongestItCanHold) {
    // A grant of 2^31 ms would read as already expired to the wrapping deadline test.
    EndpointSim f(granting(0x80000000u, 2));
    ASSERT_EQ(f.acquire(2000), Status::Ok);
    EXPECT_EQ(f.ep.controlLease().duration_ms, 0x7FFFFFFEu);
    EXPECT_EQ(f.ep.controlLease().asked_ms, 2000u);  // what the grant was asked for, beside it
    // Re-acquiring the held lease behind a call that does not end puts it where its expiry is
    // checked in every round.
    f.sim.script(OKP_ARM_RPC_home, SimFault::never());
    ASSERT_EQ(f.ep.home(10000).status, Status::Ok);
    // Once the home runs (a lease call queued beside it would go first).
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_home) == 1; }));
    ASSERT_EQ(f.ep.acquireControlLease(2000, 1000).status, Status::Ok);
    ASSERT_EQ(f.ep.controlLease().state, OkpLeaseState::RenewQueued);
    // Telemetry every 2 ms keeps the executor going round.
    const size_t seen = f.telemetry.statuses().size();
    ASSERT_TRUE(f.telemetry.wait_statuses(seen + 20));
    EXPECT_EQ(f.ep.controlLease().state, OkpLeaseState::RenewQueued);
    EXPECT_NE(f.ep.controlLease().token, 0u);
}

}  // namespace
}  // namespace veltor::test
