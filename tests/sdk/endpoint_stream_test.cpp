// Streamed commands from the endpoint's senders to the simulated controller, and the telemetry
// intake from the controller's arm states and diagnostics to the endpoint's callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "tests/support/endpoint_sim.h"

namespace veltor::test {
namespace {

using Status = OkpEndpointStatus;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Waits until the controller has received n commands.
bool commands_reach(SimController& sim, size_t n) {
    return sim.wait_for([&] { return sim.command_count() >= n; });
}

// Each row is sent and then awaited before the next, so the controller's order matches the table,
// and one sequence counter runs across all senders whichever kind made the command.
TEST(EndpointStreamTest, EveryKindReachesTheControllerInOrder) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    // Device information comes first because the Cartesian senders are refused until the
    // capabilities are known.
    ASSERT_EQ(f.finish(f.ep.getDeviceInfo(1000)), Status::Ok);  // capabilities 0x3F
    JointMIT mit;
    mit.q[5] = 0.5f;
    mit.firmware_gravity = true;
    JointPosVel pv;
    pv.q[0] = 1.0f;
    JointVel vel;
    vel.dq[0] = -1.0f;
    JointPVT pvt;
    pvt.current_limit_norm[0] = 0.25f;
    CartesianPose pose;
    pose.T[0] = pose.T[5] = pose.T[10] = pose.T[15] = 1.0f;
    CartesianVelocities cv;
    cv.v[2] = 0.1f;
    const struct {
        uint16_t id;
        std::function<Status()> send;
    } table[] = {
        {0x6301, [&] { return f.ep.sendJointMit(mit, 2000, 11); }},
        {0x6305, [&] { return f.ep.sendGripperMit(mit, 2000, 12); }},
        {0x6306, [&] { return f.ep.sendJointPositionVelocity(pv, 13); }},
        {0x6307, [&] { return f.ep.sendJointVelocity(vel, 14); }},
        {0x6308, [&] { return f.ep.sendJointPvt(pvt, 15); }},
        {0x6309, [&] { return f.ep.sendCartesianPose(pose, 2000, 16); }},
        {0x630a, [&] { return f.ep.sendCartesianVelocity(cv, 2000, 17); }},
        {0x6311, [&] { return f.ep.sendGripperPositionVelocity(pv, 18); }},
        {0x6312, [&] { return f.ep.sendGripperVelocity(vel, 19); }},
        {0x6313, [&] { return f.ep.sendGripperPvt(pvt, 20); }},
    };
    // n is the total the controller should hold so far, since command_count is cumulative; waiting
    // for ++n after each send keeps a later row from overtaking an earlier one.
    size_t n = 0;
    for (const auto& row : table) {
        ASSERT_EQ(row.send(), Status::Ok) << std::hex << row.id;
        ASSERT_TRUE(commands_reach(f.sim, ++n)) << std::hex << row.id;
    }
    const auto got = f.sim.commands();
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].message_id, table[i].id) << i;
        EXPECT_TRUE(got[i].decoded) << i;
        EXPECT_TRUE(got[i].token_valid) << i;  // the lease's token
        EXPECT_EQ(got[i].command_sequence, i + 1) << i;  // one counter across all senders
        // The timestamps were given as 11 to 20 in table order, so row i carries 11 + i.
        EXPECT_EQ(got[i].timestamp_us, 11 + i) << i;
    }
}

TEST(EndpointStreamTest, GripperVelocityCommandBytes) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    JointVel cmd;
    cmd.dq[0] = 1.5f;
    cmd.dq[1] = kNaN;  // only element 0 is looked at and sent
    // The timestamp's eight bytes all differ, so a byte-order mistake in the fixed64 field shows
    // in the payload comparison.
    ASSERT_EQ(f.ep.sendGripperVelocity(cmd, 0x0102030405060708ull), Status::Ok);
    ASSERT_TRUE(commands_reach(f.sim, 1));
    // dq (field 1, float), command_sequence (field 2, fixed32), timestamp_us (field 3, fixed64),
    // command_token (field 4, fixed64), every fixed-width value big-endian.
    const Bytes expected{0x0D, 0x3F, 0xC0, 0x00, 0x00,                          //
                         0x15, 0x00, 0x00, 0x00, 0x01,                          //
                         0x19, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  //
                         0x21, 0x7E, 0x45, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x01};
    // One tag byte per field plus 4, 4, 8 and 8 value bytes gives 5 + 5 + 9 + 9 = 28, so a size
    // mismatch points at a field's width rather than its contents.
    ASSERT_EQ(expected.size(), 28u);
    const auto got = f.sim.commands();
    EXPECT_EQ(got[0].message_id, 0x6312);
    EXPECT_EQ(got[0].payload, expected);
}

TEST(EndpointStreamTest, RefusedCommandsConsumeNoSequenceNumber) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    JointMIT mit;
    // If any of the five refusals below took a sequence number, the accepted command at the end
    // would carry a number above 1.
    EXPECT_EQ(f.ep.sendJointMit(mit, 0, 1), Status::InvalidArgument);  // a zero period
    mit.kp[3] = kNaN;
    EXPECT_EQ(f.ep.sendJointMit(mit, 2000, 1), Status::InvalidArgument);
    mit.kp[3] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(f.ep.sendJointMit(mit, 2000, 1), Status::InvalidArgument);
    JointPVT pvt;
    pvt.dq_limit[0] = kNaN;
    EXPECT_EQ(f.ep.sendGripperPvt(pvt, 1), Status::InvalidArgument);
    // Refused on its zero period alone, with every other field left at defaults.
    EXPECT_EQ(f.ep.sendGripperMit(JointMIT{}, 0, 1), Status::InvalidArgument);
    // Restoring kp[3] to a finite value is the only change that makes the next send valid, with
    // the same period and timestamp as the refused ones.
    mit.kp[3] = 1.0f;
    ASSERT_EQ(f.ep.sendJointMit(mit, 2000, 1), Status::Ok);
    ASSERT_TRUE(commands_reach(f.sim, 1));
    EXPECT_EQ(f.sim.commands()[0].command_sequence, 1u);
}

TEST(EndpointStreamTest, NewerCommandReplacesOneNotYetSent) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    // The first command goes to the link and sticks at the wire; the next two of one kind wait
    // in the outbox, where the newer replaces the older.
    f.hold.store(true);
    // offers counts what the link has been handed; a rise after the first send shows that command
    // is held at the wire, so the next two must queue behind it.
    const uint64_t offered = f.offers.load();
    ASSERT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::Ok);
    ASSERT_TRUE(eventually([&] { return f.offers.load() > offered; }));
    JointPosVel a, b;
    a.q[0] = 1.0f;
    b.q[0] = 2.0f;
    ASSERT_EQ(f.ep.sendJointPositionVelocity(a, 2), Status::Ok);
    ASSERT_EQ(f.ep.sendJointPositionVelocity(b, 3), Status::Ok);
    // Releasing the hold lets the held command out, then the outbox, which now holds only b for
    // this kind.
    f.hold.store(false);
    ASSERT_TRUE(commands_reach(f.sim, 2));
    // Let anything still on its way arrive: a marker command after them.
    ASSERT_EQ(f.ep.sendGripperVelocity(JointVel{}, 4), Status::Ok);
    ASSERT_TRUE(commands_reach(f.sim, 3));
    const auto got = f.sim.commands();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message_id, 0x6307);
    EXPECT_EQ(got[1].message_id, 0x6306);
    EXPECT_EQ(got[1].timestamp_us, 3u);
    // b's sequence is two past the first command: a took a number when queued and kept it after
    // being replaced, leaving a gap of one at the controller.
    EXPECT_EQ(got[1].command_sequence, got[0].command_sequence + 2);
}

TEST(EndpointStreamTest, CartesianCommandsNeedTheAdvertisedCapability) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    const CartesianPose pose;
    const CartesianVelocities vel;
    // Before any device information the capabilities are unknown: none.
    EXPECT_EQ(f.ep.sendCartesianPose(pose, 2000, 1), Status::Unsupported);
    EXPECT_EQ(f.ep.sendCartesianVelocity(vel, 2000, 1), Status::Unsupported);
    // The rewrite lowers the reply's command_capabilities to 0x2F, which is 0x3F with bit 0x10
    // cleared; afterwards only the pose sender is refused, tying that bit to it.
    f.sim.script(OKP_ARM_RPC_get_device_info,
                 SimFault::rewrite<get_device_info_response_value>(
                     [](auto& r) { r.device_info.command_capabilities = 0x2F; }));
    ASSERT_EQ(f.finish(f.ep.getDeviceInfo(1000)), Status::Ok);
    EXPECT_EQ(f.ep.sendCartesianPose(pose, 2000, 1), Status::Unsupported);
    EXPECT_EQ(f.ep.sendCartesianVelocity(vel, 2000, 1), Status::Ok);
    // With the capability present, a zero period is still refused, so the capability is not the
    // only check.
    EXPECT_EQ(f.ep.sendCartesianVelocity(vel, 0, 1), Status::InvalidArgument);
}

TEST(EndpointStreamTest, CommandsNeedAStartedEndpointAndALease) {
    EndpointSim::Options o;
    o.start = false;
    EndpointSim f(o);
    // NotReady before start and after stop, NoLease while started without a lease, including after
    // a release.
    EXPECT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::NotReady);
    ASSERT_TRUE(f.start());
    EXPECT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::NoLease);
    ASSERT_EQ(f.acquire(), Status::Ok);
    EXPECT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::Ok);
    ASSERT_EQ(f.finish(f.ep.releaseControlLease(1000)), Status::Ok);
    EXPECT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::NoLease);
    f.ep.stop();
    // With neither a started endpoint nor a lease, the answer is NotReady, so the lifecycle check
    // decides before the lease check.
    EXPECT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::NotReady);
}

// Capability bits written by the executor while senders read them: run under ThreadSanitizer.
TEST(EndpointStreamTest, CapabilityUpdatesRaceNoSender) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> accepted{0};
    // The sender spins on the pose command while the main thread re-fetches device information, so
    // capability reads and writes overlap; Unsupported results are just not counted.
    std::thread sender([&] {
        const CartesianPose pose;
        while (!done.load()) {
            if (f.ep.sendCartesianPose(pose, 2000, 1) == Status::Ok) accepted.fetch_add(1);
        }
    });
    // Twenty fetches, each awaited with finish, give the executor repeated writes of the
    // capability bits.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(f.finish(f.ep.getDeviceInfo(1000)), Status::Ok);
    // At least one acceptance shows the sender saw capabilities written by a finished fetch, not
    // only the initial unknown state.
    ASSERT_TRUE(eventually([&] { return accepted.load() > 0; }));
    // The join must follow before f is destroyed, since the sender's lambda holds references to f.
    done.store(true);
    sender.join();
}

// ---------------------------------------------------------------- telemetry

arm_status_view status_with(const std::function<void(arm_status_view&)>& change) {
    arm_status_view v{};
    // Every presence flag is set so each field is present; rows then change values, not presence.
    v.has_mode = v.has_seq = v.has_source_timestamp_us = v.has_q = v.has_dq = v.has_tau = 1;
    v.has_base_gravity = v.has_gripper_q = v.has_gripper_dq = v.has_gripper_tau = 1;
    v.has_O_T_EE = v.has_F_ext = v.has_errors = v.has_latency_reference_us = 1;
    v.mode = 1;
    for (int i = 0; i < 6; ++i) v.q[i] = 0.5f * static_cast<float>(i);
    v.tau[2] = -2.0f;
    v.base_gravity[2] = -9.81f;
    v.O_T_EE[15] = 1.0f;
    v.F_ext[5] = 0.75f;
    v.gripper_q = 0.01f;
    v.gripper_dq = -0.02f;
    v.gripper_tau = 0.3f;
    v.errors = 0x10;
    // The change runs last, so it overrides any default set above.
    change(v);
    return v;
}

TEST(EndpointTelemetryTest, ArmStatusReachesTheCallback) {
    EndpointSim f;
    f.sim.set_arm_status(status_with([](auto&) {}));
    f.sim.send_status_now();
    ASSERT_TRUE(f.telemetry.wait_statuses(1));
    const OkpArmStatusSnapshot s = f.telemetry.statuses()[0];
    EXPECT_EQ(s.seq, 1u);
    EXPECT_EQ(s.mode, 1u);
    // q[i] was set to 0.5 * i, so q[4] is 2.0.
    EXPECT_EQ(s.q[4], 2.0f);
    EXPECT_EQ(s.tau[2], -2.0f);
    EXPECT_EQ(s.base_gravity[2], -9.81f);
    EXPECT_EQ(s.O_T_EE[15], 1.0f);
    EXPECT_EQ(s.F_ext[5], 0.75f);
    EXPECT_EQ(s.gripper_dq, -0.02f);
    EXPECT_EQ(s.errors, 0x10u);
    EXPECT_EQ(s.latency_reference_us, 0u);  // no command to echo yet
    EXPECT_NE(s.slot_sequence, 0u);
    EXPECT_GT(s.time, 0.0);
    EXPECT_EQ(s.time, std::floor(s.time));  // whole milliseconds
    // After a command, the controller echoes its timestamp as the latency reference.
    ASSERT_EQ(f.acquire(), Status::Ok);
    ASSERT_EQ(f.ep.sendJointVelocity(JointVel{}, 987654321), Status::Ok);
    ASSERT_TRUE(commands_reach(f.sim, 1));
    f.sim.send_status_now();
    ASSERT_TRUE(f.telemetry.wait_statuses(2));
    const OkpArmStatusSnapshot t = f.telemetry.statuses()[1];
    EXPECT_EQ(t.latency_reference_us, 987654321u);
    // Each delivered status takes a higher slot_sequence than the one before.
    EXPECT_GT(t.slot_sequence, s.slot_sequence);
}

TEST(EndpointTelemetryTest, StatusesOutOfRangeOrNotFiniteAreDropped) {
    const struct {
        const char* name;
        std::function<void(arm_status_view&)> change;
    } table[] = {
        {"mode 5", [](auto& v) { v.mode = 5; }},
        // Signed on the wire: -1 is as far out of range as 5.
        {"mode -1", [](auto& v) { v.mode = -1; }},
        {"NaN joint", [](auto& v) { v.q[3] = kNaN; }},
        {"infinite pose", [](auto& v) { v.O_T_EE[7] = std::numeric_limits<float>::infinity(); }},
        {"NaN gripper", [](auto& v) { v.gripper_tau = kNaN; }},
    };
    for (const auto& row : table) {
        // A fresh fixture per row restarts the simulator's sequence at 1, which the seq check
        // below relies on.
        EndpointSim f;
        f.sim.set_arm_status(status_with(row.change));
        f.sim.send_status_now();
        // Waiting for latest_acquired means the bad status was taken in and dropped before the
        // good one is sent, not merely still in transit.
        ASSERT_TRUE(eventually([&] { return f.ep.stats().latest_acquired >= 1; })) << row.name;
        // Mode 4 is accepted while 5 and -1 are not.
        f.sim.set_arm_status(status_with([](auto& v) { v.mode = 4; }));
        f.sim.send_status_now();
        ASSERT_TRUE(f.telemetry.wait_statuses(1)) << row.name;
        // Two releases, one per status, mean the dropped status can no longer reach the callback
        // late before the count is checked.
        ASSERT_TRUE(eventually([&] { return f.ep.stats().latest_released >= 2; })) << row.name;
        const auto got = f.telemetry.statuses();
        ASSERT_EQ(got.size(), 1u) << row.name;
        // seq 2 means the dropped status was numbered 1 and dropped whole, not delivered with a
        // bad field.
        EXPECT_EQ(got[0].seq, 2u) << row.name;  // only the second one came through
        EXPECT_EQ(got[0].mode, 4u) << row.name;
    }
}

TEST(EndpointTelemetryTest, DiagnosticsReachTheCallback) {
    EndpointSim f;
    arm_diagnostics_view d{};
    d.has_uptime_s = d.has_tick_count = d.has_mode_entry_ms = d.has_bus_healthy = 1;
    d.has_bus_state = d.has_tx_err_count = d.has_rx_err_count = d.has_joint_healthy_mask = 1;
    d.has_joint_temp_c = d.has_gripper_healthy = d.has_gripper_temp_c = d.has_joint_aux_mask = 1;
    d.mode_entry_ms = 1234;
    d.bus_healthy = 1;
    d.bus_state = 7;  // beyond the known states
    d.tx_err_count = 3;
    d.rx_err_count = 65535;
    // 0x25 is binary 100101: joints 0, 2 and 5 healthy, matching the healthy table below.
    d.joint_healthy_mask = 0x25;
    // 0x42 is binary 1000010: bit 1 flags joint 1 and bit 6 flags the gripper.
    d.joint_aux_mask = 0x42;
    for (int i = 0; i < 6; ++i) d.joint_temp_c[i] = 30.0f + static_cast<float>(i);
    d.gripper_healthy = 1;
    d.gripper_temp_c = 41.5f;
    f.sim.set_diagnostics(d);
    f.sim.send_diagnostics_now();
    ASSERT_TRUE(f.telemetry.wait_diagnostics(1));
    const ArmDiagnostics got = f.telemetry.diagnostics()[0];
    // The view left tick_count at 0, yet 1 arrives: it counts diagnostics sends.
    EXPECT_EQ(got.tick_count, 1u);
    EXPECT_EQ(got.mode_entry_ms, 1234u);
    EXPECT_TRUE(got.bus_healthy);
    // 7 is past the known states, so the conversion yields Unknown instead of dropping the record.
    EXPECT_EQ(got.bus_state, BusState::Unknown);
    EXPECT_EQ(got.tx_err_count, 3u);
    EXPECT_EQ(got.rx_err_count, 65535u);
    const bool healthy[6] = {true, false, true, false, false, true};
    const bool aux[6] = {false, true, false, false, false, false};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(got.joints[i].healthy, healthy[i]) << i;
        EXPECT_EQ(got.joints[i].aux_flag, aux[i]) << i;
        EXPECT_EQ(got.joints[i].temp_c, 30.0f + static_cast<float>(i)) << i;
    }
    EXPECT_TRUE(got.gripper.healthy);
    EXPECT_TRUE(got.gripper.aux_flag);  // bit 6
    EXPECT_EQ(got.gripper.temp_c, 41.5f);
    // A known bus state is passed through; a NaN temperature drops the record.
    d.bus_state = 3;
    d.joint_temp_c[0] = kNaN;
    f.sim.set_diagnostics(d);
    f.sim.send_diagnostics_now();
    // The NaN record never reaches the callback, so only the release count shows it was processed;
    // waiting for it keeps the next record from being confused with it.
    ASSERT_TRUE(eventually([&] { return f.ep.stats().latest_released >= 2; }));
    d.joint_temp_c[0] = 30.0f;
    f.sim.set_diagnostics(d);
    f.sim.send_diagnostics_now();
    ASSERT_TRUE(f.telemetry.wait_diagnostics(2));
    const auto all = f.telemetry.diagnostics();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].bus_state, BusState::BusOff);
    // 3, not 2: the dropped record was the second send, and the counter advanced through it.
    EXPECT_EQ(all[1].tick_count, 3u);
}

}  // namespace
}  // namespace veltor::test
