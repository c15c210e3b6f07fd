// The kit's main job, as the example program runs it, over a serial line: Arm::create with a
// serial:// URI naming a pseudo-terminal, the simulated controller streaming states at 500 Hz
// behind it.
#include <gtest/gtest.h>

#include <sstream>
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

TEST(ArmDemoTest, TheMainJobOverASerialLine) {
    ArmSim::Options o;
    o.medium = SimMedium::kPty;
    o.sim.status_period_ms = 2;
    ArmSim f(o);
    std::unique_ptr<Arm> arm = Arm::create("serial://" + f.serial_path());
    ASSERT_NE(arm, nullptr);
    example::DemoOptions options;
    options.loop_seconds = 0.3;
    options.stream_seconds = 0.3;
    std::ostringstream out;
    const example::DemoReport r = example::runDemo(*arm, options, out);
    // What arrived under the lease; a command still on its way when the lease is released (the
    // release may overtake it) reaches a controller that no longer takes it.
    const std::vector<SimCommand> commands = f.sim.commands();
    arm.reset();

    EXPECT_NE(out.str().find("device: veltor-sim \"sim-arm\", serial SIM-000042, firmware 1.4.2"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("joint-velocity loop: "), std::string::npos);
    EXPECT_NE(out.str().find("active control (joint MIT at 500 Hz): "), std::string::npos);
    EXPECT_GT(r.loop_cycles, 1u);
    EXPECT_GT(r.state_rate_hz, 0.0);
    EXPECT_GT(r.latency_ms, 0.0);
    EXPECT_GT(r.stream_commands, 0u);
    EXPECT_GT(r.stream_states, 0u);
    size_t velocity = 0, mit = 0;
    for (const SimCommand& c : commands) {
        EXPECT_TRUE(c.token_valid);
        velocity += c.message_id == 0x6307;
        mit += c.message_id == 0x6301;
    }
    EXPECT_GT(velocity, 0u);
    EXPECT_GT(mit, 0u);
    expect_poses_from_states(commands);
    EXPECT_EQ(f.sim.lease_token(), 0u);  // released at the end
}

// States 200 ms apart: the stream starts long before the state after the one that finished
// the loop, and holds nothing until that state has come.
TEST(ArmDemoTest, TheStreamWaitsForAStateBeforeItHoldsAPose) {
    ArmSim::Options o;
    o.medium = SimMedium::kPty;
    o.sim.status_period_ms = 200;
    ArmSim f(o);
    std::unique_ptr<Arm> arm = Arm::create("serial://" + f.serial_path());
    ASSERT_NE(arm, nullptr);
    example::DemoOptions options;
    options.loop_seconds = 0.0;
    options.stream_seconds = 0.5;
    std::ostringstream out;
    const example::DemoReport r = example::runDemo(*arm, options, out);
    const std::vector<SimCommand> commands = f.sim.commands();
    arm.reset();
    EXPECT_EQ(r.loop_cycles, 1u);
    expect_poses_from_states(commands);
}

}  // namespace
}  // namespace veltor::test
