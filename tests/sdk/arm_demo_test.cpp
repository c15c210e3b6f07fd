// The kit's main job, as the example program runs it, over a serial line: Arm::create with a
// serial:// URI naming a pseudo-terminal, the simulated controller streaming states at 500 Hz
// behind it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "examples/demo.h"
#include "protocol/okp_arm_messages.h"
#include "tests/support/arm_sim.h"

namespace veltor::test {
namespace {

// The simulated controller reports joint j at seq + 0.25 j, so a held pose taken from a state
// has joint 1 at 0.25 or more; a zero there is the zero pose, never reported.
void expect_poses_from_states(const std::vector<SimCommand>& commands) {
    for (const SimCommand& c : commands) {
        if (c.message_id != 0x6301) continue;
        joint_mit_command_view v{};
        ASSERT_EQ(joint_mit_command_decode(c.payload.data(), c.payload.size(), &v),
                  OKP_ARM_CODEC_OK);
        EXPECT_GE(v.q[1], 0.25f) << "a stiff hold of a pose no state reported";
    }
}

// The demo over a pseudo-terminal, states `status_period_ms` apart; what the controller received
// is read while the lease is held: a command still on its way when the lease is released (the
// release may overtake it) reaches a controller that no longer takes it.
struct DemoRun {
    example::DemoReport report;
    std::string out;
    std::vector<SimCommand> commands;
    uint64_t lease_token_after = 0;
};

DemoRun run_demo_over_pty(uint32_t status_period_ms, double loop_seconds, double stream_seconds) {
    ArmSim::Options o;
    o.medium = SimMedium::kPty;
    o.sim.status_period_ms = status_period_ms;
    ArmSim f(o);
    DemoRun run;
    std::unique_ptr<Arm> arm = Arm::create("serial://" + f.serial_path());
    EXPECT_NE(arm, nullptr);
    if (!arm) return run;
    example::DemoOptions options;
    options.loop_seconds = loop_seconds;
    options.stream_seconds = stream_seconds;
    std::ostringstream out;
    run.report = example::runDemo(*arm, options, out);
    run.out = out.str();
    run.commands = f.sim.commands();
    arm.reset();
    run.lease_token_after = f.sim.lease_token();
    return run;
}

TEST(ArmDemoTest, TheMainJobOverASerialLine) {
    const DemoRun run = run_demo_over_pty(2, 0.3, 0.3);
    const example::DemoReport& r = run.report;
    EXPECT_NE(run.out.find("device: veltor-sim \"sim-arm\", serial SIM-000042, firmware 1.4.2"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("joint-velocity loop: "), std::string::npos);
    EXPECT_NE(run.out.find("active control (joint MIT at 500 Hz): "), std::string::npos);
    EXPECT_GT(r.loop_cycles, 1u);
    EXPECT_GT(r.state_rate_hz, 0.0);
    EXPECT_GT(r.latency_ms, 0.0);
    EXPECT_GT(r.stream_commands, 0u);
    EXPECT_GT(r.stream_states, 0u);
    size_t velocity = 0, mit = 0;
    for (const SimCommand& c : run.commands) {
        EXPECT_TRUE(c.token_valid);
        velocity += c.message_id == 0x6307;
        mit += c.message_id == 0x6301;
    }
    EXPECT_GT(velocity, 0u);
    EXPECT_GT(mit, 0u);
    expect_poses_from_states(run.commands);
    EXPECT_EQ(run.lease_token_after, 0u);  // released at the end
}

// States 200 ms apart: the stream starts long before the state after the one that finished
// the loop, and holds nothing until that state has come.
TEST(ArmDemoTest, TheStreamWaitsForAStateBeforeItHoldsAPose) {
    const DemoRun run = run_demo_over_pty(200, 0.0, 0.5);
    EXPECT_EQ(run.report.loop_cycles, 1u);
    expect_poses_from_states(run.commands);
}

}  // namespace
}  // namespace veltor::test
