// Waits of the connection that an interruption check stops, against the simulated controller over
// a pseudo-terminal pair and UDP loopback: the handshake of a connection being made, remote calls,
// waitUntilReady, and a connection's end, which no check may disturb. The check says stop once
// the controller holds the request that the waiting call is waiting for, so each case stops the
// very wait it is about.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "protocol/okp_arm_catalogue.h"
#include "sdk/interrupt.h"
#include "tests/sdk/interrupt_check.h"
#include "tests/support/arm_sim.h"
#include "tests/support/endpoint_sim.h"
#include "tests/support/process_census.h"

namespace veltor::test {
namespace {

using namespace std::chrono_literals;
using detail::InterruptScope;
using detail::Interrupted;
using veltor::testing::StopCheck;

// Stops once `rpc` has reached the controller `count` times.
StopCheck stop_when_requested(const SimController& sim, int rpc, uint64_t count = 1) {
    return StopCheck([&sim, rpc, count](int) { return sim.requests(rpc) >= count; });
}

TEST(ArmInterruptTest, AnInterruptedHandshakeClosesTheConnectionBeingMade) {
    for (const int held : {OKP_ARM_RPC_get_device_info, OKP_ARM_RPC_acquire_control_lease,
                           OKP_ARM_RPC_get_device_settings}) {
        SCOPED_TRACE(okp_arm_rpcs[held].name);
        ArmSim::Options o;
        o.medium = SimMedium::kPty;
        // Past the lease, a controller that takes one holder at a time: the connection below
        // connects at once only if the lease granted before the interruption was given back. (A
        // held acquire is granted at the controller, but its token never reaches the host.)
        o.sim.exclusive_lease = held != OKP_ARM_RPC_acquire_control_lease;
        ArmSim f(o);
        const std::string uri = "serial://" + f.serial_path();
        const ThreadBaseline threads;
        const DescriptorBaseline descriptors;
        f.sim.script(held, SimFault::never());
        {
            StopCheck stop = stop_when_requested(f.sim, held);
            const InterruptScope watch(&StopCheck::ask, &stop);
            ::testing::internal::CaptureStderr();
            EXPECT_THROW(Arm::create(uri), Interrupted);
            // Interrupted, not failed: Arm::create reports no failure.
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        }
        EXPECT_EQ(threads.left_behind(), ThreadIds{});
        EXPECT_EQ(descriptors.opened(), Descriptors{});
        // Nothing after the step that was waited for, but the release of a granted lease.
        EXPECT_EQ(total_requests(f.sim),
                  static_cast<uint64_t>(held == OKP_ARM_RPC_get_device_info ? 1
                                        : held == OKP_ARM_RPC_acquire_control_lease ? 2
                                                                                   : 4));
        EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_release_control_lease),
                  held == OKP_ARM_RPC_get_device_settings ? 1u : 0u);

        // The same controller connects at once afterwards.
        std::unique_ptr<Arm> arm = Arm::create(uri);
        ASSERT_NE(arm, nullptr);
        EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
        EXPECT_NO_THROW(arm->enable());
    }
}

TEST(ArmInterruptTest, AnInterruptedRemoteCallIsAbandonedAndTheConnectionGoesOn) {
    struct Case {
        const char* name;
        int rpc;
        std::function<void(Arm&)> call;
    };
    const Case cases[] = {
        {"enable", OKP_ARM_RPC_set_arm_mode, [](Arm& a) { a.enable(); }},
        {"readMotorRegister", OKP_ARM_RPC_motor_register_read,
         [](Arm& a) { EXPECT_TRUE(a.readMotorRegister(1, MotorRegister::MaxSpeed)); }},
        {"setCustomName", OKP_ARM_RPC_set_device_info,
         [](Arm& a) { EXPECT_TRUE(a.setCustomName("renamed")); }},
        {"startJointMITControl", OKP_ARM_RPC_set_arm_control_mode,
         [](Arm& a) { EXPECT_NE(a.startJointMITControl(), nullptr); }},
    };
    ArmSim f;
    std::unique_ptr<Arm> arm = f.connect();
    const ThreadBaseline threads;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.sim.script(c.rpc, SimFault::never());
        {
            StopCheck stop = stop_when_requested(f.sim, c.rpc, f.sim.requests(c.rpc) + 1);
            const InterruptScope watch(&StopCheck::ask, &stop);
            EXPECT_THROW(c.call(*arm), Interrupted);
        }
        EXPECT_EQ(threads.left_behind(), ThreadIds{});
        // The controller answers late (it would keep the request for ever otherwise): the
        // abandoned call ends, and the same call goes through.
        f.sim.release_held();
        c.call(*arm);
        EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);
    }
}

TEST(ArmInterruptTest, AnInterruptedHomeAbandonsTheHome) {
    ArmSim f;
    std::unique_ptr<Arm> arm = f.connect();
    f.sim.script(OKP_ARM_RPC_home, SimFault::never());
    {
        StopCheck stop = stop_when_requested(f.sim, OKP_ARM_RPC_home);
        const InterruptScope watch(&StopCheck::ask, &stop);
        EXPECT_THROW(arm->home(), Interrupted);
    }
    // The lease was extended for the home before it went out.
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_acquire_control_lease), 2u);
}

TEST(ArmInterruptTest, WaitUntilReadyIsInterrupted) {
    ArmSim f;
    std::unique_ptr<Arm> arm = f.connect();
    // Short leases from now on, then the controller goes: the lease runs out.
    f.sim.set_grant_duration(300);
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.lease_duration_ms() == 300; }));
    f.vanish();
    ASSERT_TRUE(eventually([&] { return arm->connectionState() != ArmConnectionState::Ready; }));

    StopCheck stop([](int asks) { return asks == 5; });
    {
        const InterruptScope watch(&StopCheck::ask, &stop);
        EXPECT_THROW(arm->waitUntilReady(600000ms), Interrupted);
    }
    EXPECT_EQ(stop.asks(), 5);
    EXPECT_FALSE(arm->waitUntilReady(0ms));
}

TEST(ArmInterruptTest, ClosingAConnectionIsNeverInterrupted) {
    ArmSim f;
    std::unique_ptr<Arm> arm = f.connect();
    // Answered after more than one slice of a watched wait, within the release's own wait.
    f.sim.script(OKP_ARM_RPC_release_control_lease, SimFault::delay(120));
    StopCheck always([](int) { return true; });
    const InterruptScope watch(&StopCheck::ask, &always);
    // The release of the lease is waited for, and nothing is thrown out of the destructor.
    arm.reset();
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_release_control_lease), 1u);
    EXPECT_EQ(always.asks(), 0);
}

}  // namespace
}  // namespace veltor::test
