// Control loops and active control end to end against the simulated controller: every command
// kind of the arm and the gripper, the mode cache, how loops end (a finished command, stop, a
// silent or vanished controller), the wake-up protocol, capability checks, and what ArmControl
// reports.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/okp_arm_messages.h"
#include "tests/support/arm_sim.h"
#include "tests/support/endpoint_sim.h"
#include "tests/support/process_census.h"

namespace veltor::test {
namespace {

using namespace std::chrono_literals;

// Keeps only the recorded commands carried in one message id, in the order sim.commands() lists
// them. An id that has not arrived yet gives an empty vector, which the wait_for predicates below
// treat as "not yet".
std::vector<SimCommand> commands_of(const SimController& sim, uint16_t id) {
    std::vector<SimCommand> out;
    for (const SimCommand& c : sim.commands()) {
        if (c.message_id == id) out.push_back(c);
    }
    return out;
}

// Options for a controller that pushes states on its own every status_period_ms (2 ms over UDP by
// default), so a control loop gets states without asking. Tests that keep the default ArmSim
// options get statuses only when they ask for one.
ArmSim::Options streaming(SimMedium medium = SimMedium::kUdp, uint32_t status_period_ms = 2) {
    ArmSim::Options o;
    o.medium = medium;
    o.sim.status_period_ms = status_period_ms;
    return o;
}

// Each loop kind: the loop, run until its function has seen `states` states, the message its
// commands travel in, and the motor control mode it sets.
struct LoopKind {
    const char* name;
    uint16_t message_id;
    // The control mode the simulator must report once the loop has started. It is compared with
    // the gripper's or the arm's mode, depending on the gripper flag.
    int32_t mode;
    bool gripper;
    // Runs one blocking loop whose function finishes on its states-th call, and checks that the
    // call count is exactly that number.
    std::function<void(Arm&, int states)> run;
};

// The counter is incremented before the comparison, so with states = 5 calls 1 to 4 return
// motion_finished false and call 5 returns true. The loop therefore calls the function exactly
// states times. The counter is captured by reference and must outlive the loop.
template <class T>
ControlFunction<T> finishing_after(int states, std::atomic<int>& calls) {
    return [states, &calls](const ArmState&, ArmControl&) {
        T c{};
        c.motion_finished = ++calls >= states;
        return c;
    };
}

// An arm loop of kind T. If calls equals states, the loop ended on the first finished command,
// neither earlier nor later.
template <class T>
void arm_loop(Arm& arm, int states) {
    std::atomic<int> calls{0};
    arm.control(finishing_after<T>(states, calls));
    EXPECT_EQ(calls.load(), states);
}

// The same check through the arm's gripper, whose commands travel in the gripper message ids and
// set the gripper control mode.
template <class T>
void gripper_loop(Arm& arm, int states) {
    std::atomic<int> calls{0};
    arm.gripper().control(finishing_after<T>(states, calls));
    EXPECT_EQ(calls.load(), states);
}

// The joint kinds use the same mode numbers on the arm and on the gripper (MIT 1, PosVel 2, Vel 3,
// PVT 4). Both Cartesian kinds expect mode 1, the same as JointMIT, which is why switching between
// them sends no mode switch.
std::vector<LoopKind> loop_kinds() {
    return {
        {"JointMIT", 0x6301, 1, false, arm_loop<JointMIT>},
        {"JointPosVel", 0x6306, 2, false, arm_loop<JointPosVel>},
        {"JointVel", 0x6307, 3, false, arm_loop<JointVel>},
        {"JointPVT", 0x6308, 4, false, arm_loop<JointPVT>},
        {"CartesianPose", 0x6309, 1, false,
         [](Arm& arm, int states) {
             // A default-constructed CartesianPose would be all zeros. This function sets entries
             // 0, 5, 10 and 15 of T to 1, the diagonal of a 4x4 matrix stored in 16 floats, and
             // then applies the same finishing rule as finishing_after.
             std::atomic<int> calls{0};
             arm.control([&](const ArmState&, ArmControl&) {
                 CartesianPose p;
                 p.T[0] = p.T[5] = p.T[10] = p.T[15] = 1.0f;
                 p.motion_finished = ++calls >= states;
                 return p;
             });
             EXPECT_EQ(calls.load(), states);
         }},
        {"CartesianVelocities", 0x630a, 1, false, arm_loop<CartesianVelocities>},
        {"GripperJointMIT", 0x6305, 1, true, gripper_loop<JointMIT>},
        {"GripperJointPosVel", 0x6311, 2, true, gripper_loop<JointPosVel>},
        {"GripperJointVel", 0x6312, 3, true, gripper_loop<JointVel>},
        {"GripperJointPVT", 0x6313, 4, true, gripper_loop<JointPVT>},
    };
}

// Parameterised by medium, so every loop kind runs over both UDP loopback and the pseudo-terminal.
class ArmLoopTest : public ::testing::TestWithParam<SimMedium> {};

// All kinds run one after another on a single connection. Because consecutive kinds keep or change
// the mode, this also exercises the mode cache across arm and gripper.
TEST_P(ArmLoopTest, EveryKindStreamsUnderTheLeaseInItsMode) {
    ArmSim f(streaming(GetParam()));
    std::unique_ptr<Arm> arm = f.connect();
    for (const LoopKind& k : loop_kinds()) {
        SCOPED_TRACE(k.name);
        // The simulator's request counts accumulate over the whole connection, so each kind is
        // compared with the count taken just before its own run.
        const uint64_t host_requests = f.sim.requests(OKP_ARM_RPC_set_arm_mode);
        k.run(*arm, 5);
        EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_set_arm_mode), host_requests + 1);  // every start
        EXPECT_EQ(f.sim.arm_mode(), 0);
        EXPECT_EQ(k.gripper ? f.sim.gripper_control_mode() : f.sim.arm_control_mode(), k.mode);
        // Unreliable and newest-wins: a command may be replaced before it is sent, but the last
        // one always arrives.
        ASSERT_TRUE(f.sim.wait_for([&] { return !commands_of(f.sim, k.message_id).empty(); }));
        // Five states give at most five commands. Newest-wins sending can drop commands but never
        // adds any, so the count is between one and five.
        const auto got = commands_of(f.sim, k.message_id);
        EXPECT_LE(got.size(), 5u);
        for (const SimCommand& c : got) {
            // The "under the lease" part of the test name rests on token_valid: every command that
            // arrived must both decode and pass the simulator's token check.
            EXPECT_TRUE(c.decoded);
            EXPECT_TRUE(c.token_valid);
        }
    }
}

// medium_name turns each parameter into the instance name, so a failure reads as
// Media/ArmLoopTest.<test>/<medium>.
INSTANTIATE_TEST_SUITE_P(Media, ArmLoopTest, ::testing::Values(SimMedium::kUdp, SimMedium::kPty),
                         [](const auto& info) { return medium_name(info.param); });

TEST(ArmControlLoopTest, AFinishedFirstCommandIsTheOnlyOne) {
    ArmSim f(streaming());
    std::unique_ptr<Arm> arm = f.connect();
    std::atomic<int> calls{0};
    arm->control(finishing_after<JointMIT>(1, calls));
    // Commands are unreliable and recorded asynchronously, so the test first waits for one to
    // arrive. Only then does a count of exactly one prove that no second command followed.
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.command_count() >= 1; }));
    EXPECT_EQ(f.sim.command_count(), 1u);
    EXPECT_EQ(calls.load(), 1);
    // Its period and timestamp: the firmware's period, the s_nowUs clock.
    const SimCommand c = f.sim.commands()[0];
    // This test keeps the default device settings, whose period is 2000 µs. The command's
    // timestamp was taken from s_nowUs before the send, so it cannot be later than a fresh
    // reading.
    joint_mit_command_view v{};
    ASSERT_EQ(joint_mit_command_decode(c.payload.data(), c.payload.size(), &v), OKP_ARM_CODEC_OK);
    EXPECT_EQ(v.firmware_period_us, 2000u);
    EXPECT_LE(v.timestamp_us, detail::s_nowUs());
}

// Each row's switches value is cumulative. JointMIT switches once, to mode 1. Repeating JointMIT
// and then CartesianVelocities (also mode 1) adds nothing. JointPosVel makes it 2, and JointMIT
// back to mode 1 makes it 3. SetArmMode, by contrast, goes out at every one of the five starts.
TEST(ArmControlLoopTest, TheModeIsSwitchedOnlyWhenItChanges) {
    ArmSim f(streaming());
    std::unique_ptr<Arm> arm = f.connect();
    const struct {
        const char* kind;
        std::function<void()> run;
        uint64_t switches;  // SetArmControlMode requests so far
        int32_t mode;
    } steps[] = {
        {"JointMIT", [&] { arm_loop<JointMIT>(*arm, 1); }, 1, 1},
        {"JointMIT again", [&] { arm_loop<JointMIT>(*arm, 1); }, 1, 1},
        {"CartesianVelocities", [&] { arm_loop<CartesianVelocities>(*arm, 1); }, 1, 1},
        {"JointPosVel", [&] { arm_loop<JointPosVel>(*arm, 1); }, 2, 2},
        {"JointMIT", [&] { arm_loop<JointMIT>(*arm, 1); }, 3, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.kind);
        s.run();
        EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_set_arm_control_mode), s.switches);
        EXPECT_EQ(f.sim.arm_control_mode(), s.mode);
    }
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_set_arm_mode), 5u);  // host control at every start
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_set_gripper_control_mode), 0u);
}

TEST(ArmControlLoopTest, AFailedModeSwitchStartsNoLoop) {
    ArmSim f(streaming());
    std::unique_ptr<Arm> arm = f.connect();
    // reject(3) fails the request with domain 3, which is the number the exception text quotes.
    f.sim.script(OKP_ARM_RPC_set_arm_control_mode, SimFault::reject(3));
    std::atomic<int> calls{0};
    try {
        arm->control(finishing_after<JointVel>(1, calls));
        ADD_FAILURE() << "no failure";
    } catch (const CommandException& e) {
        EXPECT_STREQ(e.what(), "SetArmControlMode failed (endpoint=12, domain=3, link=0)");
    }
    // No state ever reached the function: the failed switch ended control() before the loop began.
    EXPECT_EQ(calls.load(), 0);
    arm_loop<JointVel>(*arm, 1);  // the cache kept nothing: it switches now
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_set_arm_control_mode), 2u);
}

TEST(ArmControlLoopTest, StatesDuringASlowCallGiveOneMoreCallWithTheNewest) {
    // Statuses reach this connection only through send_status_now, so the test decides exactly
    // which states exist and when.
    ArmSim f;  // statuses only when asked for
    std::shared_ptr<ArmImpl> impl = f.connect_impl();
    Arm arm(impl);
    // States are taken once (ArmActiveTest shows this). Reading here takes any state already held,
    // so the loop's first call is for a status sent after the loop started.
    arm.readOnce();
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<uint32_t> seen;
    std::thread loop([&] {
        arm.control([&](const ArmState& s, ArmControl&) {
            JointVel v;
            std::unique_lock<std::mutex> lock(m);
            seen.push_back(s.seq);
            // The function finishes on its second call, so the loop ends right after the call that
            // receives the newest state.
            v.motion_finished = seen.size() == 2;
            // The first call blocks here until go is set. Meanwhile ten more statuses arrive, and
            // the loop must not queue one call per status.
            if (seen.size() == 1) cv.wait(lock, [&] { return go; });
            return v;
        });
    });
    // Waiting for the loop's mode switch ensures the loop is already waiting for states when the
    // first status is sent.
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_set_arm_control_mode) == 1; }));
    f.sim.send_status_now();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return seen.size() == 1;
    }));
    for (int i = 0; i < 10; ++i) {
        const uint64_t sent = f.sim.statuses_sent();
        f.sim.send_status_now();
        ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.statuses_sent() > sent; }));
    }
    // The test takes the latest status's seq to equal the number of statuses the simulator has
    // sent.
    const uint32_t newest = static_cast<uint32_t>(f.sim.statuses_sent());
    // The blocked call is released only once the connection holds that newest state, so the second
    // call cannot receive an older one.
    ASSERT_TRUE(eventually([&] { return impl->s_latestState().seq == newest; }));
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    loop.join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], newest);
}

TEST(ArmControlLoopTest, FinishMotionSendsTheCommandBeingComputed) {
    ArmSim f(streaming());
    std::unique_ptr<Arm> arm = f.connect();
    int calls = 0;
    arm->control([&](const ArmState&, ArmControl& ctl) {
        JointVel v;
        v.dq[0] = static_cast<float>(++calls);
        // finishMotion on the third call ends the loop with the command that same call returns.
        // Its dq[0] of 3 is the marker the wait below looks for.
        if (calls == 3) ctl.finishMotion();
        return v;
    });
    EXPECT_EQ(calls, 3);
    // The last recorded JointVel command (id 0x6307) must carry dq[0] of 3. That shows the
    // finishing command itself was sent rather than dropped. The wait is needed because it may
    // arrive after control() has returned.
    ASSERT_TRUE(f.sim.wait_for([&] {
        const auto got = commands_of(f.sim, 0x6307);
        if (got.empty()) return false;
        joint_velocity_command_view v{};
        joint_velocity_command_decode(got.back().payload.data(), got.back().payload.size(), &v);
        return v.dq[0] == 3.0f;
    }));
}

TEST(ArmControlLoopTest, AnEmptyFunctionFailsAtTheFirstState) {
    ArmSim f(streaming());
    std::unique_ptr<Arm> arm = f.connect();
    // An empty ControlFunction throws std::bad_function_call when first invoked, and the exception
    // propagates out of control().
    EXPECT_THROW(arm->control(ControlFunction<JointPVT>{}), std::bad_function_call);
    // The switch to mode 4 (JointPVT) has already happened before the first state, yet no command
    // is sent.
    EXPECT_EQ(f.sim.arm_control_mode(), 4);  // after the mode switch
    EXPECT_EQ(f.sim.command_count(), 0u);
}

TEST(ArmControlLoopTest, ACartesianLoopWithoutTheCapabilityEndsAtItsFirstSend) {
    ArmSim f(streaming());
    device_info_value info = SimController::default_device_info();
    // In the capability table further down, 0x01 allows arm JointMIT but not JointPosVel. Here the
    // Cartesian pose kind is refused.
    info.command_capabilities = 0x01;
    f.sim.set_device_info(info);
    std::unique_ptr<Arm> arm = f.connect();
    std::atomic<int> calls{0};
    try {
        arm->control(finishing_after<CartesianPose>(5, calls));
        ADD_FAILURE() << "no failure";
    } catch (const CommandException& e) {
        EXPECT_STREQ(e.what(), "CartesianPoseCommand failed (endpoint=5)");
    }
    // The refusal comes at the first send, not at the start: the function ran once, and nothing
    // reached the controller.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(f.sim.command_count(), 0u);
}

TEST(ArmControlLoopTest, ArmControlReportsReceiveTiming) {
    // States arrive every 1 ms. The firmware period stays at the default 2000 µs, which is what
    // firmwarePeriod() reports below as 2.0 ms.
    ArmSim f(streaming(SimMedium::kUdp, 1));
    std::unique_ptr<Arm> arm = f.connect();
    double hz = 0, jitter = -1, period = 0;
    Duration latency{}, age{};
    arm->control([&](const ArmState&, ArmControl& ctl) {
        JointMIT c;
        hz = ctl.receiveHz();
        jitter = ctl.receiveJitterUs();
        latency = ctl.estimatedLatency();
        age = ctl.stateAge();
        period = ctl.firmwarePeriod().toMilliseconds();
        // Until a command's timestamp has come back in a status there is no latency.
        c.motion_finished = hz > 0 && latency.toMicroseconds() > 0;
        return c;
    });
    EXPECT_GT(hz, 0.0);
    EXPECT_GE(jitter, 0.0);
    EXPECT_GT(latency.toMilliseconds(), 0.0);
    EXPECT_GE(age.toMilliseconds(), 0.0);
    EXPECT_EQ(period, 2.0);
}

// The firmware period is read by every cycle while another thread replaces the settings.
TEST(ArmControlLoopTest, SettingsChangeWhileALoopReadsThePeriod) {
    // The settings alternate between 1000 and 2000 µs six times while the loop runs. Every cycle,
    // and every recorded JointMIT command, must show one of the two whole values.
    ArmSim f(streaming());
    std::unique_ptr<Arm> arm = f.connect();
    std::atomic<bool> done{false};
    std::atomic<int> cycles{0};
    std::thread loop([&] {
        arm->control([&](const ArmState&, ArmControl& ctl) {
            JointMIT c;
            const double p = ctl.firmwarePeriod().toMilliseconds();
            EXPECT_TRUE(p == 1.0 || p == 2.0) << p;
            ++cycles;
            c.motion_finished = done.load();
            return c;
        });
    });
    DeviceSettings s = arm->deviceSettings();
    for (int i = 0; i < 6; ++i) {
        s.firmware_period_us = i % 2 == 0 ? 1000 : 2000;
        EXPECT_TRUE(arm->setDeviceSettings(s));
    }
    // After the last change, the loop must run more than five further cycles, proving it was not
    // stalled or ended by the settings updates.
    const int seen = cycles.load();
    ASSERT_TRUE(eventually([&] { return cycles.load() > seen + 5; }));
    done.store(true);
    loop.join();
    for (const SimCommand& c : commands_of(f.sim, 0x6301)) {
        joint_mit_command_view v{};
        ASSERT_EQ(joint_mit_command_decode(c.payload.data(), c.payload.size(), &v), OKP_ARM_CODEC_OK);
        EXPECT_TRUE(v.firmware_period_us == 1000 || v.firmware_period_us == 2000);
    }
}

// ---------------------------------------------------------------- how loops end

TEST(ArmControlStopTest, StopFromAnotherThreadEndsAWaitingLoop) {
    ArmSim f;
    std::unique_ptr<Arm> arm = f.connect();
    // Takes the held state. With no streaming after this, the loop below waits with zero calls
    // until stop() wakes it.
    arm->readOnce();
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    std::thread loop([&] {
        arm->control(finishing_after<JointVel>(100, calls));
        returned.store(true);
    });
    // Waiting for the mode switch ensures stop() reaches a loop that is already waiting for
    // states, not one still starting.
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_set_arm_control_mode) == 1; }));
    arm->stop();
    loop.join();
    EXPECT_TRUE(returned.load());
    // stop() makes control() return normally, with no exception and without a single call of the
    // function.
    EXPECT_EQ(calls.load(), 0);
}

TEST(ArmControlStopTest, StopControlFromTheFunctionEndsTheLoop) {
    ArmSim f(streaming());
    std::unique_ptr<Arm> arm = f.connect();
    int calls = 0;
    arm->gripper().control([&](const ArmState&, ArmControl& ctl) {
        // After stopControl the function is not called again, so the count stays at exactly two.
        if (++calls == 2) ctl.stopControl();
        return JointPosVel{};
    });
    EXPECT_EQ(calls, 2);
}

// A controller that stops streaming while the lease is still renewed: the loop gives it up
// after max(500 ms, 50 firmware periods) without a state.
TEST(ArmControlStopTest, ASilentControllerEndsTheLoop) {
    // Worked through max(500 ms, 50 periods): 2000 µs × 50 = 100 ms gives 500 ms, and 20000 µs ×
    // 50 = 1000 ms gives 1000 ms.
    const struct {
        uint32_t period_us;
        const char* text;
    } table[] = {
        {2000, "control loop ended: no arm state received for 500 ms"},
        {20000, "control loop ended: no arm state received for 1000 ms"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.period_us);
        ArmSim f(streaming());
        device_settings_value s = SimController::default_device_settings();
        s.firmware_period_us = row.period_us;
        f.sim.set_device_settings(s);
        std::unique_ptr<Arm> arm = f.connect();
        int calls = 0;
        try {
            arm->control([&](const ArmState&, ArmControl&) {
                // At the tenth call the controller stops sending statuses. Lease renewals go on,
                // so only the loop times out (NetworkException with errc::timed_out) while the
                // connection stays Ready.
                if (++calls == 10) f.sim.set_telemetry_periods(0, 0);
                return JointVel{};
            });
            ADD_FAILURE() << "no failure";
        } catch (const NetworkException& e) {
            EXPECT_STREQ(e.what(), row.text);
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::timed_out));
        }
        EXPECT_GE(calls, 10);
        EXPECT_EQ(arm->connectionState(), ArmConnectionState::Ready);  // the lease lives on
    }
}

TEST(ArmControlStopTest, ShutdownAfterALoopOnASilentController) {
    ArmSim f(streaming(SimMedium::kPty));
    const ThreadBaseline before;
    std::unique_ptr<Arm> arm = f.connect();
    std::atomic<int> calls{0};
    std::thread loop([&] {
        // With 1 << 30 states the function never finishes the loop by itself. stop() follows the
        // silence at once, before the 500 ms limit, so control() returns without throwing.
        EXPECT_NO_THROW(arm->control(finishing_after<JointMIT>(1 << 30, calls)));
    });
    ASSERT_TRUE(eventually([&] { return calls.load() > 5; }));
    f.sim.set_telemetry_periods(0, 0);
    arm->stop();
    loop.join();
    arm.reset();
    // Destroying the last Arm released the lease and joined every connection thread that was
    // started after the baseline was taken.
    EXPECT_EQ(f.sim.lease_token(), 0u);
    EXPECT_EQ(before.left_behind(), ThreadIds{});
}

TEST(ArmControlStopTest, ShutdownAfterALoopOnAVanishedController) {
    for (SimMedium medium : {SimMedium::kUdp, SimMedium::kPty}) {
        SCOPED_TRACE(medium_name(medium));
        const ThreadBaseline idle;
        ArmSim f(streaming(medium));
        std::unique_ptr<Arm> arm = f.connect();
        std::atomic<int> calls{0};
        std::thread loop([&] {
            // Once the controller has vanished, the loop must end with a NetworkException rather
            // than hang, on both media.
            EXPECT_THROW(arm->control(finishing_after<JointMIT>(1 << 30, calls)), NetworkException);
        });
        ASSERT_TRUE(eventually([&] { return calls.load() > 5; }));
        f.vanish();  // every thread of the controller and its medium is gone
        loop.join();
        arm.reset();  // the release goes unanswered; the shutdown does not wait for it long
        EXPECT_EQ(idle.left_behind(), ThreadIds{});
    }
}

// A reader taking the states on another thread does not make the loop miss the controller: the
// silence that ends a loop is the controller's, not the loop's own lack of states.
TEST(ArmControlStopTest, AReaderTakingTheStatesEndsNoStreamingLoop) {
    // Both rows stream every 1 ms with the default 2000 µs period, so the silence limit is max(500
    // ms, 100 ms) = 500 ms.
    const struct {
        const char* name;
        bool falls_silent;
    } table[] = {{"streaming", false}, {"falls silent", true}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ArmSim f(streaming(SimMedium::kUdp, 1));
        std::unique_ptr<Arm> arm = f.connect();
        std::atomic<bool> reading{true};
        std::atomic<uint64_t> taken{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i) {
            readers.emplace_back([&] {
                while (reading.load()) {
                    // seq 0 means another reader had already taken the state, so only reads that
                    // actually got a state are counted.
                    taken += arm->readOnce().seq != 0;
                    std::this_thread::yield();
                }
            });
        }
        std::atomic<bool> threw{false};
        std::string what;
        std::thread loop([&] {
            try {
                arm->control([](const ArmState&, ArmControl&) { return JointMIT{}; });
            } catch (const NetworkException& e) {
                what = e.what();
                threw.store(true);
            }
        });
        ASSERT_TRUE(eventually([&] { return taken.load() > 100; }));
        // While streaming, three seconds (six times the limit) pass without the loop throwing,
        // even though four readers compete with it for every state. In the silent row, 500 ms pass
        // first, and then statuses stop so the limit can expire.
        std::this_thread::sleep_for(row.falls_silent ? 500ms : 3s);
        if (row.falls_silent) f.sim.set_telemetry_periods(0, 0);
        if (!row.falls_silent) {
            EXPECT_FALSE(threw.load()) << what;
            arm->stop();
        }
        loop.join();
        reading.store(false);
        for (std::thread& t : readers) t.join();
        EXPECT_EQ(threw.load(), row.falls_silent);
        if (row.falls_silent) {
            EXPECT_EQ(what, "control loop ended: no arm state received for 500 ms");
        }
    }
}

// ---------------------------------------------------------------- one loop at a time

TEST(ArmControlLoopTest, ASecondLoopIsRefusedWhileOneRuns) {
    ArmSim f(streaming());
    std::unique_ptr<Arm> arm = f.connect();
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    std::thread first([&] {
        EXPECT_NO_THROW(arm->control([&](const ArmState&, ArmControl&) {
            JointMIT c;
            ++calls;
            c.motion_finished = done.load();
            return c;
        }));
    });
    // Once the first loop is clearly running, every later start attempt collides with it.
    ASSERT_TRUE(eventually([&] { return calls.load() > 5; }));
    // Lease renewals go on meanwhile; the loop starts send these.
    const auto starts = [&] {
        // Counts only the requests a loop start sends. Lease renewals use a different request, so
        // they do not change this sum.
        return f.sim.requests(OKP_ARM_RPC_set_arm_mode) +
               f.sim.requests(OKP_ARM_RPC_set_arm_control_mode) +
               f.sim.requests(OKP_ARM_RPC_set_gripper_control_mode);
    };
    const uint64_t requests = starts();
    std::atomic<int> second_calls{0};
    const struct {
        const char* name;
        std::function<void()> start;
    } table[] = {
        {"arm, same kind", [&] { arm->control(finishing_after<JointMIT>(1, second_calls)); }},
        {"arm, other kind", [&] { arm->control(finishing_after<JointPosVel>(1, second_calls)); }},
        {"gripper", [&] { arm->gripper().control(finishing_after<JointVel>(1, second_calls)); }},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Each refused start is tried on a thread other than the running loop's, and must throw
        // the exact InvalidOperationException text.
        std::thread second([&] {
            try {
                row.start();
                ADD_FAILURE() << "started";
            } catch (const InvalidOperationException& e) {
                EXPECT_STREQ(e.what(), "a control loop is already running on this connection");
            }
        });
        second.join();
        // The running loop goes on undisturbed.
        const int seen = calls.load();
        // After each refusal, the first loop must still gain more than five calls within 5 s. The
        // break avoids reporting the same stall once per row.
        if (!eventually([&] { return calls.load() > seen + 5; }, 5s)) {
            ADD_FAILURE() << "the running loop has stopped";
            break;
        }
    }
    EXPECT_EQ(second_calls.load(), 0);
    // Refused starts sent nothing: not even the SetArmMode request that every successful start
    // sends.
    EXPECT_EQ(starts(), requests);  // no host-control request, no mode switch
    done.store(true);
    first.join();

    // Once it has ended, loops start as before, also after one that ended by an exception.
    arm_loop<JointPosVel>(*arm, 3);
    // The function's exception propagates out of control() but must still free the connection for
    // the next loop, as the gripper loop that follows shows.
    EXPECT_THROW(arm->control([](const ArmState&, ArmControl&) -> JointVel { throw std::runtime_error("x"); }),
                 std::runtime_error);
    gripper_loop<JointVel>(*arm, 3);
    // The throwing JointVel loop had already switched the arm to mode 3 before its first state.
    // The gripper JointVel loop set the gripper to 3.
    EXPECT_EQ(f.sim.arm_control_mode(), 3);
    EXPECT_EQ(f.sim.gripper_control_mode(), 3);
}

// ---------------------------------------------------------------- the last handle goes

// The handles of one connection, of which the test drops every one while a loop runs, from
// another thread or from inside the loop's own function. The loop ends as after stop(), and the
// connection closes (the lease released, every thread joined) once the loop has left it.
enum class LastHandle { kArm, kGripperCopy, kActive };
// Which object runs the loop: the arm, the arm's own gripper, or the separate gripper copy.
enum class LoopOn { kArm, kArmsGripper, kGripperCopy };

// gripper and active are created only for their LastHandle case. In the other cases they stay null
// and dropping them does nothing.
struct Handles {
    std::unique_ptr<Arm> arm;
    std::unique_ptr<Gripper> gripper;  // a copy of the arm's
    std::unique_ptr<ActiveControl<JointMIT>> active;

    // The last one present goes last.
    void drop() {
        // Resetting a null pointer does nothing, so whichever of gripper or active exists is reset
        // after arm and is the last handle to go.
        arm.reset();
        gripper.reset();
        active.reset();
    }
};

// Where the handles are dropped: inside the loop's function, on another thread while the
// function runs (it waits for the drop to be over), or on another thread at any moment.
enum class DropFrom { kCallback, kThreadDuringCallback, kThreadAnyTime };

void drop_handles_under_a_loop(LastHandle last, LoopOn on, DropFrom from) {
    ArmSim f(streaming(SimMedium::kUdp, 1));
    Handles h;
    h.arm = f.connect();
    if (last == LastHandle::kGripperCopy) h.gripper = std::make_unique<Gripper>(h.arm->gripper());
    if (last == LastHandle::kActive) h.active = h.arm->startJointMITControl();
    // The loop thread is given plain pointers, so it holds none of the handles the test drops.
    Gripper* gripper = on == LoopOn::kArmsGripper   ? &h.arm->gripper()
                       : on == LoopOn::kGripperCopy ? h.gripper.get()
                                                    : nullptr;
    Arm* arm = h.arm.get();
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false}, dropped{false};
    // After the drop the function still returns its command, and that is sent.
    const auto step = [&] {
        // Only the third call acts, so two commands have already been streamed before the drop.
        if (++calls != 3) return;
        if (from == DropFrom::kCallback) h.drop();
        if (from != DropFrom::kThreadDuringCallback) return;
        inside.store(true);
        // In the during-callback case, the function announces that it is running and then blocks,
        // bounded by 5 s, until the other thread has finished dropping the handles.
        EXPECT_TRUE(eventually([&] { return dropped.load(); }, 5s));
    };
    std::atomic<bool> returned{false};
    std::thread loop([&] {
        if (gripper != nullptr) {
            gripper->control([&](const ArmState&, ArmControl&) {
                step();
                return JointPosVel{};
            });
        } else {
            arm->control([&](const ArmState&, ArmControl&) {
                step();
                return JointMIT{};
            });
        }
        returned.store(true);
    });
    // For the other-thread cases, this thread waits for its moment: inside the function, or after
    // at least three calls, which may fall between two calls.
    if (from != DropFrom::kCallback) {
        EXPECT_TRUE(eventually([&] {
            return from == DropFrom::kThreadDuringCallback ? inside.load() : calls.load() >= 3;
        }));
        h.drop();
        dropped.store(true);
    }
    loop.join();
    EXPECT_TRUE(returned.load());
    // A zero token shows the lease was given back once the loop had left the connection, without
    // any handle remaining.
    EXPECT_EQ(f.sim.lease_token(), 0u);  // released by the shutdown on the loop's thread
}

struct DropCase {
    const char* name;
    LastHandle last;
    LoopOn on;
    bool from_callback;
};

// GoogleTest prints parameters through PrintTo, so failure messages name the case instead of
// dumping its bytes.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class ArmControlLifetimeTest : public ::testing::TestWithParam<DropCase> {};

// Rounds from another thread alternate between a drop during the function and one at any moment.
TEST_P(ArmControlLifetimeTest, DroppingTheLastHandleEndsTheRunningLoop) {
    // Each round builds a fresh simulator and connection. The thread baseline is checked after
    // every round, so a thread that leaks in any single round is caught.
    constexpr int kRounds = 16;
    const ThreadBaseline idle;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // With from_callback the drop is always inside the function. Otherwise even rounds drop
        // during a call and odd rounds at any moment, giving eight of each in 16 rounds.
        const DropFrom from = GetParam().from_callback ? DropFrom::kCallback
                              : round % 2 == 0         ? DropFrom::kThreadDuringCallback
                                                       : DropFrom::kThreadAnyTime;
        drop_handles_under_a_loop(GetParam().last, GetParam().on, from);
        EXPECT_EQ(idle.left_behind(), ThreadIds{});
    }
}

// Each of the six handle combinations appears twice, once dropped from the callback and once from
// another thread: twelve parameters in all.
std::vector<DropCase> drop_cases() {
    const struct {
        const char* name;
        LastHandle last;
        LoopOn on;
    } handles[] = {
        {"Arm_ArmLoop", LastHandle::kArm, LoopOn::kArm},
        {"Arm_LoopOnItsGripper", LastHandle::kArm, LoopOn::kArmsGripper},
        {"GripperCopy_LoopOnIt", LastHandle::kGripperCopy, LoopOn::kGripperCopy},
        {"GripperCopy_ArmLoop", LastHandle::kGripperCopy, LoopOn::kArm},
        {"ActiveControl_ArmLoop", LastHandle::kActive, LoopOn::kArm},
        {"ActiveControl_LoopOnTheArmsGripper", LastHandle::kActive, LoopOn::kArmsGripper},
    };
    std::vector<DropCase> out;
    for (const auto& h : handles) {
        out.push_back({h.name, h.last, h.on, false});
        out.push_back({h.name, h.last, h.on, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Handles, ArmControlLifetimeTest, ::testing::ValuesIn(drop_cases()),
                         [](const auto& info) {
                             return std::string(info.param.name) +
                                    (info.param.from_callback ? "_FromTheCallback"
                                                              : "_FromAnotherThread");
                         });

// ---------------------------------------------------------------- active control

TEST(ArmActiveTest, StreamsAtTheCallersRate) {
    // No streaming, so a command goes out only when writeOnce is called. The counts of 1, 2 and 3
    // below trace each write.
    ArmSim f;
    std::shared_ptr<ArmImpl> impl = f.connect_impl();
    auto arm = std::make_unique<Arm>(impl);
    arm->readOnce();
    std::unique_ptr<ActiveControl<JointMIT>> active = arm->startJointMITControl();
    EXPECT_EQ(f.sim.arm_control_mode(), 1);
    JointMIT cmd;
    cmd.q[1] = 0.75f;
    active->writeOnce(cmd);
    ASSERT_TRUE(f.sim.wait_for([&] { return commands_of(f.sim, 0x6301).size() == 1; }));
    // A refused command leaves it usable.
    JointMIT bad;
    // A NaN gain is refused with a CommandException and never reaches the controller, so the next
    // accepted write brings the count to two.
    bad.kp[0] = std::numeric_limits<float>::quiet_NaN();
    try {
        active->writeOnce(bad);
        ADD_FAILURE() << "no failure";
    } catch (const CommandException& e) {
        EXPECT_STREQ(e.what(), "JointMitCommand failed (endpoint=4)");
    }
    active->writeOnce(cmd);
    ASSERT_TRUE(f.sim.wait_for([&] { return commands_of(f.sim, 0x6301).size() == 2; }));

    // The reader follows the take-once rule with every other reader.
    const uint32_t seq = impl->s_latestState().seq;
    f.sim.send_status_now();
    ASSERT_TRUE(eventually([&] { return impl->s_latestState().seq > seq; }));
    EXPECT_GT(active->readOnce().seq, seq);
    EXPECT_EQ(active->readOnce().seq, 0u);
    EXPECT_EQ(arm->readOnce().seq, 0u);

    // Another kind on the same mode: host control again, no mode switch.
    const uint64_t host = f.sim.requests(OKP_ARM_RPC_set_arm_mode);
    // CartesianPose shares mode 1 with JointMIT, so SetArmControlMode stays at its one request
    // while SetArmMode rises by one.
    auto pose = arm->startCartesianPoseControl();
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_set_arm_mode), host + 1);
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_set_arm_control_mode), 1u);

    // The active controls keep the connection after the Arm has gone.
    arm.reset();
    impl.reset();
    pose.reset();
    active->writeOnce(cmd);
    ASSERT_TRUE(f.sim.wait_for([&] { return commands_of(f.sim, 0x6301).size() == 3; }));
    // With the Arm, the impl pointer and the pose control gone, the remaining active control still
    // writes and still holds the lease.
    EXPECT_NE(f.sim.lease_token(), 0u);
    active.reset();
    // Dropping the last active control closes the connection and releases the lease.
    EXPECT_EQ(f.sim.lease_token(), 0u);
}

TEST(ArmActiveTest, AMovedFromActiveControlHasNoFunctions) {
    ArmSim f;
    std::unique_ptr<Arm> arm = f.connect();
    std::unique_ptr<ActiveControl<JointVel>> a = arm->startJointVelControl();
    // The move empties the source's functions: calling them throws std::bad_function_call, while
    // the destination still writes.
    ActiveControl<JointVel> b(std::move(*a));
    EXPECT_THROW(a->readOnce(), std::bad_function_call);
    EXPECT_THROW(a->writeOnce(JointVel{}), std::bad_function_call);
    EXPECT_NO_THROW(b.writeOnce(JointVel{}));
}

// Each row sets the advertised capabilities and states which of three starts must succeed.
TEST(ArmActiveTest, KindsTheFirmwareDoesNotAdvertiseAreRefusedWithoutTraffic) {
    const struct {
        uint64_t capabilities;
        bool arm_mit, arm_posvel, gripper_mit;
    } table[] = {
        {0x01, true, false, false},
        {0x41, true, false, true},
        {0x02, false, true, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.capabilities);
        // Granted a lease whose renewal does not fall due before the fixtures stop waiting:
        // every request counted below would be one of the refused starts'.
        ArmSim::Options o;
        o.sim.grant_duration_ms = 60000;
        ArmSim f(o);
        device_info_value info = SimController::default_device_info();
        info.command_capabilities = row.capabilities;
        f.sim.set_device_info(info);
        std::unique_ptr<Arm> arm = f.connect();
        const auto attempt = [&](bool allowed, const char* refusal, const std::function<void()>& start) {
            // The total request count must be the same before and after a refused start. The
            // refusal is decided from the advertised capabilities, with no request sent.
            const uint64_t before = total_requests(f.sim);
            if (allowed) {
                EXPECT_NO_THROW(start());
                return;
            }
            try {
                start();
                ADD_FAILURE() << "started";
            } catch (const CommandException& e) {
                EXPECT_STREQ(e.what(), refusal);
            }
            EXPECT_EQ(total_requests(f.sim), before);
        };
        // The refusal text differs for arm and gripper kinds, so the gripper row checks its own
        // wording.
        attempt(row.arm_mit, "firmware does not advertise this arm command capability",
                [&] { arm->startJointMITControl(); });
        attempt(row.arm_posvel, "firmware does not advertise this arm command capability",
                [&] { arm->startJointPosVelControl(); });
        attempt(row.gripper_mit, "firmware does not advertise this gripper command capability",
                [&] { arm->gripper().startJointMITControl(); });
    }
}

TEST(ArmActiveTest, EveryStartSetsItsKindsMode) {
    ArmSim f;
    device_info_value info = SimController::default_device_info();
    // 0x7F advertises every kind started here. Each start sets its kind's mode before the write,
    // and each write must then arrive exactly once under its own message id.
    info.command_capabilities = 0x7F;
    f.sim.set_device_info(info);
    std::unique_ptr<Arm> arm = f.connect();
    arm->startJointPVTControl()->writeOnce(JointPVT{});
    EXPECT_EQ(f.sim.arm_control_mode(), 4);
    arm->startJointPosVelControl()->writeOnce(JointPosVel{});
    EXPECT_EQ(f.sim.arm_control_mode(), 2);
    arm->startCartesianVelocityControl()->writeOnce(CartesianVelocities{});
    EXPECT_EQ(f.sim.arm_control_mode(), 1);
    arm->gripper().startJointMITControl()->writeOnce(JointMIT{});
    EXPECT_EQ(f.sim.gripper_control_mode(), 1);
    for (uint16_t id : {0x6308, 0x6306, 0x630a, 0x6305}) {
        ASSERT_TRUE(f.sim.wait_for([&] { return commands_of(f.sim, id).size() == 1; })) << id;
    }
}

}  // namespace
}  // namespace veltor::test
