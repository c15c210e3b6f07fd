// The endpoint's set-up, status codes, operation-id seed and lifecycle, and its shutdown with
// waiters at every stage of a call.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/endpoint_sim.h"
#include "tests/support/sim_controller.h"

namespace veltor::test {
namespace {

using Status = OkpEndpointStatus;

uint64_t kOne = 1;

int zero_random(const void*, uint64_t* out) {
    *out = 0;
    return 0;
}
int busy_random(const void*, uint64_t*) { return QN_ERR_NO_ROOM; }

// A transport that only knows the byte-oriented way.
class ByteTransport : public Transport {
public:
    bool send(const uint8_t*, size_t) override { return true; }
    void setReceiveCallback(TransportReceiveFn, void*) override {}
};

// A direct transport whose medium is nothing: it takes every frame and never answers.
class SilentTransport : public Transport {
public:
    bool send(const uint8_t*, size_t) override { return false; }
    void setReceiveCallback(TransportReceiveFn, void*) override {}
    bool usesDirectQuillnet() const override { return true; }
    int attachQuillnet(qn_ctx& ctx, TransportWakeFn, void*) override {
        ++attaches;
        return qn_set_sink(&ctx, [](void*, uint32_t, const uint8_t*, size_t) { return 0; }, nullptr);
    }
    int serviceQuillnet() override { return quiesced.load() ? QN_ERR_STATE : QN_OK; }
    void quiesceQuillnet() override { quiesced.store(true); }
    int attaches = 0;
    std::atomic<bool> quiesced{false};
};

TEST(EndpointStatusTest, LinkCodesMapOntoStatuses) {
    const struct {
        int code;
        Status status;
    } table[] = {
        {0, Status::Ok},          {-1, Status::InvalidArgument}, {-2, Status::NotReady},
        {-33, Status::NotReady},  {-3, Status::Unsupported},     {-12, Status::NoCapacity},
        {-35, Status::NoCapacity}, {-13, Status::UnknownOperation}, {-30, Status::Busy},
        {-34, Status::Busy},      {-39, Status::Cancelled},      {-38, Status::Failed},
        {-11, Status::Failed},    {-40, Status::Failed},         {-1002, Status::Failed},
        {5, Status::Failed},
    };
    for (const auto& row : table) {
        EXPECT_EQ(OkpQuillnetEndpoint::s_endpointStatus(row.code), row.status) << row.code;
    }
}

TEST(EndpointSeedTest, OperationIdSeedKeepsToThirtyOneBits) {
    // The mixed and folded values are 0x91696E75 and 0x62283893; the seed keeps the low 31 bits,
    // so that at least 2^31 ids lie ahead of the first.
    EXPECT_EQ(OkpQuillnetEndpoint::s_operationIdSeed(1), 0x11696E75u);
    EXPECT_EQ(OkpQuillnetEndpoint::s_operationIdSeed(0x0123456789ABCDEFull), 0x62283893u);
    // Mixed to equal halves: the fold is 0.
    EXPECT_EQ(OkpQuillnetEndpoint::s_operationIdSeed(0x388A2484B99A93DEull), 1u);
    // Mixed to a fold of 0x80000000, which has no low 31 bits.
    EXPECT_EQ(OkpQuillnetEndpoint::s_operationIdSeed(0xE3B1FBD5214B0723ull), 1u);
}

TEST(EndpointInitTest, AcknowledgementTimeoutRange) {
    for (const int32_t bad : {0, -5, 0x7FFFFFFF}) {
        OkpQuillnetEndpoint ep;
        EXPECT_EQ(ep.initialize(endpoint_config(&kOne, bad)), Status::InvalidArgument) << bad;
    }
    for (const int32_t good : {1, 0x7FFFFFFE}) {
        OkpQuillnetEndpoint ep;
        EXPECT_EQ(ep.initialize(endpoint_config(&kOne, good)), Status::Ok) << good;
    }
}

TEST(EndpointInitTest, RandomSourceFailures) {
    {
        OkpQuillnetEndpoint ep;
        OkpQuillnetEndpointConfig c = endpoint_config(&kOne);
        c.random = nullptr;
        EXPECT_EQ(ep.initialize(c), Status::InvalidArgument);
    }
    {
        OkpQuillnetEndpoint ep;
        OkpQuillnetEndpointConfig c = endpoint_config(&kOne);
        c.random = &zero_random;
        EXPECT_EQ(ep.initialize(c), Status::NotReady);  // a session id must not be 0
        // Nothing was set up: a good source still initialises it.
        EXPECT_EQ(ep.initialize(endpoint_config(&kOne)), Status::Ok);
    }
    {
        OkpQuillnetEndpoint ep;
        OkpQuillnetEndpointConfig c = endpoint_config(&kOne);
        c.random = &busy_random;
        EXPECT_EQ(ep.initialize(c), Status::Busy);
    }
}

TEST(EndpointInitTest, SecondInitializeRefusedAndFreshStatsZero) {
    OkpQuillnetEndpoint ep;
    const detail::OkpEndpointStats fresh = ep.stats();
    EXPECT_EQ(fresh.events_delivered + fresh.event_errors + fresh.progress_rounds +
                  fresh.rpc_timeouts + fresh.latest_acquired + fresh.latest_released +
                  fresh.operations_started + fresh.operations_finished +
                  fresh.operations_cancelled + fresh.runtime_storage_bytes,
              0u);
    ASSERT_EQ(ep.initialize(endpoint_config(&kOne)), Status::Ok);
    const uint64_t bytes = ep.stats().runtime_storage_bytes;
    EXPECT_GT(bytes, 0u);
    EXPECT_LE(bytes, 4096u);
    EXPECT_EQ(ep.initialize(endpoint_config(&kOne)), Status::NotReady);
    EXPECT_EQ(ep.stats().runtime_storage_bytes, bytes);
}

TEST(EndpointLifecycleTest, OperationsBeforeStartAnswerNotReady) {
    OkpQuillnetEndpoint ep;
    EXPECT_EQ(ep.getDeviceInfo(100).status, Status::NotReady);
    EXPECT_EQ(ep.start(), Status::NotReady);  // not initialised
    ASSERT_EQ(ep.initialize(endpoint_config(&kOne)), Status::Ok);
    EXPECT_EQ(ep.getDeviceInfo(100).status, Status::NotReady);
    EXPECT_EQ(ep.acquireControlLease(2000, 100).status, Status::NotReady);
    EXPECT_EQ(ep.sendJointVelocity(JointVel{}, 1), Status::NotReady);
    size_t consumed = 0;
    const uint8_t byte = 0;
    EXPECT_EQ(ep.feedBytes(&byte, 1, consumed), Status::Cancelled);
    EXPECT_EQ(ep.setSink(nullptr, nullptr), Status::InvalidArgument);
}

TEST(EndpointLifecycleTest, AttachRules) {
    SilentTransport silent;  // outlives the endpoint, whose stop quiesces it
    OkpQuillnetEndpoint ep;
    EXPECT_EQ(ep.attachDirectTransport(silent), Status::NotReady);  // not initialised
    ASSERT_EQ(ep.initialize(endpoint_config(&kOne)), Status::Ok);
    ByteTransport bytes;
    EXPECT_EQ(ep.attachDirectTransport(bytes), Status::NotReady);  // cannot attach directly
    EXPECT_EQ(ep.attachDirectTransport(silent), Status::Ok);
    EXPECT_EQ(ep.attachDirectTransport(silent), Status::NotReady);  // one transport only
    EXPECT_EQ(silent.attaches, 1);
    // A transport that says it attaches directly but keeps the interface's attach: Unsupported.
    class Pretender : public ByteTransport {
        bool usesDirectQuillnet() const override { return true; }
    } pretender;
    OkpQuillnetEndpoint other;
    ASSERT_EQ(other.initialize(endpoint_config(&kOne)), Status::Ok);
    EXPECT_EQ(other.attachDirectTransport(pretender), Status::Unsupported);
}

TEST(EndpointLifecycleTest, StopOnNeverStartedEndpointQuiescesTheTransport) {
    SilentTransport silent;
    OkpQuillnetEndpoint ep;
    ep.stop();  // constructed: nothing
    ASSERT_EQ(ep.initialize(endpoint_config(&kOne)), Status::Ok);
    ASSERT_EQ(ep.attachDirectTransport(silent), Status::Ok);
    ep.stop();
    EXPECT_TRUE(silent.quiesced.load());
    EXPECT_EQ(ep.start(), Status::NotReady);
    ep.stop();  // already stopped: nothing
}

TEST(EndpointLifecycleTest, CallbacksOnlyBeforeStartAndNoRestart) {
    EndpointSim f;
    EXPECT_EQ(f.ep.setCallbacks(nullptr, nullptr, nullptr), Status::NotReady);
    // The earlier callbacks are still the ones called.
    f.sim.send_status_now();
    EXPECT_TRUE(f.telemetry.wait_statuses(1));
    EXPECT_EQ(f.ep.start(), Status::NotReady);  // already started
    f.ep.stop();
    EXPECT_EQ(f.ep.start(), Status::NotReady);
    EXPECT_EQ(f.ep.getDeviceInfo(100).status, Status::NotReady);
}

// ---------------------------------------------------------------- shutdown with waiters

// Waits on each id in a thread of its own; every waiter reports the status it was answered with.
struct Waiters {
    Waiters(OkpQuillnetEndpoint& ep, const std::vector<uint64_t>& ids) : results(ids.size()) {
        for (size_t i = 0; i < ids.size(); ++i) {
            threads.emplace_back([&ep, &r = results[i], id = ids[i]] {
                OkpOperationResult out;
                r.wait = ep.waitOperation(id, kLong, out);
                r.state = out.state;
                r.done.store(true);
            });
        }
    }
    ~Waiters() { join(); }
    void join() {
        for (std::thread& t : threads) {
            if (t.joinable()) t.join();
        }
    }
    struct Result {
        Status wait = Status::Ok;
        OkpOperationState state = OkpOperationState::None;
        std::atomic<bool> done{false};
    };
    std::vector<Result> results;
    std::vector<std::thread> threads;
};

TEST(EndpointShutdownTest, StopAnswersQueuedAndInFlightWaiters) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    f.sim.script(OKP_ARM_RPC_home, SimFault::never());
    const OkpSubmitResult running = f.ep.home(10000);
    ASSERT_EQ(running.status, Status::Ok);
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_home) == 1; }));
    std::vector<uint64_t> ids{running.id};
    for (int i = 0; i < 3; ++i) {
        const OkpSubmitResult q = f.ep.clearFaults(10000);
        ASSERT_EQ(q.status, Status::Ok);
        ids.push_back(q.id);
    }
    Waiters waiters(f.ep, ids);
    // Stopping while they sleep: every one wakes with Cancelled.
    f.ep.stop();
    waiters.join();
    for (const auto& r : waiters.results) {
        EXPECT_EQ(r.wait, Status::Cancelled);
        EXPECT_EQ(r.state, OkpOperationState::Cancelled);
    }
    // The results stay to be taken; the lease reads None, Cancelled.
    OkpOperationResult out;
    EXPECT_EQ(f.ep.takeOperation(ids[1], out), Status::Cancelled);
    const OkpControlLease lease = f.ep.controlLease();
    EXPECT_EQ(lease.state, OkpLeaseState::None);
    EXPECT_EQ(lease.status, Status::Cancelled);
    EXPECT_EQ(lease.token, 0u);
    EXPECT_EQ(f.ep.stats().operations_cancelled, 1u);  // the one in flight
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_clear_faults), 0u);
}

TEST(EndpointShutdownTest, StopWithSilentPeerAnswersTheWaiterAndJoins) {
    SilentTransport silent;
    OkpQuillnetEndpoint ep;
    ASSERT_EQ(ep.initialize(endpoint_config(&kOne)), Status::Ok);
    ASSERT_EQ(ep.attachDirectTransport(silent), Status::Ok);
    ASSERT_EQ(ep.start(), Status::Ok);
    const OkpSubmitResult s = ep.getDeviceInfo(60000);
    ASSERT_EQ(s.status, Status::Ok);
    ASSERT_TRUE(eventually([&] { return ep.stats().operations_started == 1; }));
    Waiters waiters(ep, {s.id});
    ep.stop();
    waiters.join();
    EXPECT_EQ(waiters.results[0].wait, Status::Cancelled);
    EXPECT_TRUE(silent.quiesced.load());
    // Nothing submitted after the stop could ever run: refused at once.
    EXPECT_EQ(ep.clearFaults(100).status, Status::NotReady);
}

TEST(EndpointShutdownTest, StopFromTheStatusCallbackOnlyAsks) {
    EndpointSim::Options o;
    o.start = false;
    EndpointSim f(o);
    // A callback runs on the executor's own thread: stopping there cannot join, it only asks.
    struct Stopper {
        OkpQuillnetEndpoint* ep;
        std::atomic<int> calls{0};
        static void on_status(void* self, const OkpArmStatusSnapshot&) noexcept {
            auto* s = static_cast<Stopper*>(self);
            s->calls.fetch_add(1);
            s->ep->stop();
        }
    } stopper{&f.ep};
    ASSERT_EQ(f.ep.setCallbacks(&Stopper::on_status, nullptr, &stopper), Status::Ok);
    ASSERT_TRUE(f.start());
    f.sim.script(OKP_ARM_RPC_home, SimFault::never());
    const OkpSubmitResult s = f.ep.home(10000);
    ASSERT_EQ(s.status, Status::Ok);
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_home) == 1; }));
    Waiters waiters(f.ep, {s.id});
    f.sim.send_status_now();
    waiters.join();  // answered by the executor's own shutdown
    EXPECT_EQ(waiters.results[0].wait, Status::Cancelled);
    EXPECT_EQ(stopper.calls.load(), 1);
    EXPECT_EQ(f.ep.home(100).status, Status::NotReady);
    f.ep.stop();  // the owner joins the thread that stopped itself
}

TEST(EndpointShutdownTest, QueuedRenewalLeavesNoTrace) {
    SimController::Options o;
    o.grant_duration_ms = 40;
    EndpointSim f(EndpointSim::Options{o});
    // The home starts as the grant lands, before the renewal falls due.
    f.sim.script(OKP_ARM_RPC_home, SimFault::never());
    OkpSubmitResult home;
    ASSERT_EQ(f.acquire_with_a_call_behind(2000, SimFault{}, [&] { return f.ep.home(10000); }, home),
              Status::Ok);
    ASSERT_EQ(home.status, Status::Ok);
    // The renewal falls due while the home call holds the link's one active call: it is queued.
    ASSERT_TRUE(eventually([&] {
        const OkpLeaseState s = f.ep.controlLease().state;
        return s == OkpLeaseState::RenewQueued || s == OkpLeaseState::Lost;
    }));
    f.ep.stop();
    EXPECT_EQ(f.ep.controlLease().state, OkpLeaseState::None);
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_acquire_control_lease), 1u);
}

}  // namespace
}  // namespace veltor::test
