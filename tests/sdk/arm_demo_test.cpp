// The kit's main job, as the example program runs it, over a serial line: Arm::create with a
// serial:// URI naming a pseudo-terminal, the simulated controller streaming states at 500 Hz
// behind it.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "examples/demo.h"
#include "tests/support/arm_sim.h"

namespace veltor::test {
namespace {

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
    EXPECT_EQ(f.sim.lease_token(), 0u);  // released at the end
}

}  // namespace
}  // namespace veltor::test
