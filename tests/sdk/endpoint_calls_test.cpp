// Remote calls through the endpoint's operation slots, against the simulated controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/endpoint_sim.h"

namespace veltor::test {
namespace {

using Status = OkpEndpointStatus;
using detail::OkpArmMode;
using detail::OkpMotorControlMode;

uint64_t total_requests(const SimController& sim) {
    uint64_t n = 0;
    for (int r = 0; r < OKP_ARM_RPC_COUNT; ++r) n += sim.requests(r);
    return n;
}

// ---------------------------------------------------------------- the wire

TEST(EndpointCallsTest, FirstRequestCarriesTheSeededOperationId) {
    // The first call runs under the seed: the mixed value folded to 32 bits, kept to 31. On the
    // wire: field 1 (key 0x08), the id as a varint.
    const struct {
        uint64_t drawn;
        Bytes request;
    } table[] = {
        {1, {0x08, 0xF5, 0xDC, 0xA5, 0x8B, 0x01}},                   // 0x11696E75
        {0x0123456789ABCDEFull, {0x08, 0x93, 0xF1, 0xA0, 0x91, 0x06}},  // 0x62283893
    };
    for (const auto& row : table) {
        EndpointSim::Options o;
        o.drawn = row.drawn;
        EndpointSim f(o);
        DeviceInfo info;
        OkpOperationResult r;
        const OkpSubmitResult s = f.ep.getDeviceInfo(1000);
        ASSERT_EQ(f.ep.waitOperation(s.id, kLong, r), Status::Ok);
        ASSERT_EQ(f.ep.takeDeviceInfo(s.id, r, info), Status::Ok);
        const auto sent = first_sendings(f.sim.messages(0x6215));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].reliable);
        EXPECT_EQ(sent[0].payload, row.request) << std::hex << row.drawn;
        EXPECT_EQ(r.runtime_operation_id, OkpQuillnetEndpoint::s_operationIdSeed(row.drawn));
    }
}

TEST(EndpointCallsTest, ArmModeZeroIsSentAsZero) {
    EndpointSim f;
    ASSERT_EQ(f.sim.arm_mode(), 2);
    ASSERT_EQ(f.finish(f.ep.setArmMode(OkpArmMode::Pc, 1000)), Status::Ok);
    EXPECT_EQ(f.sim.arm_mode(), 0);
    const auto sent = first_sendings(f.sim.messages(0x6225));
    ASSERT_EQ(sent.size(), 1u);
    // Operation id (field 1), then field 2, the arm mode, zigzag 0.
    const Bytes& p = sent[0].payload;
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(Bytes(p.end() - 2, p.end()), (Bytes{0x10, 0x00}));
}

// ---------------------------------------------------------------- every call

TEST(EndpointCallsTest, EveryCallReachesTheController) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    const struct {
        const char* name;
        std::function<OkpSubmitResult()> submit;
        std::function<bool()> effect;
    } table[] = {
        {"setArmMode(drag)", [&] { return f.ep.setArmMode(OkpArmMode::Drag, 1000); },
         [&] { return f.sim.arm_mode() == 1; }},
        {"setArmControlMode(3)",
         [&] { return f.ep.setArmControlMode(OkpMotorControlMode::Velocity, 1000); },
         [&] { return f.sim.arm_control_mode() == 3; }},
        {"setGripperControlMode(4)",
         [&] { return f.ep.setGripperControlMode(OkpMotorControlMode::Pvt, 1000); },
         [&] { return f.sim.gripper_control_mode() == 4; }},
        {"writeMotorRegister", [&] { return f.ep.writeMotorRegister(6, 20, 1.5f, 1000); },
         [&] { return f.sim.motor_register(6, 20) == 1.5f; }},
        {"setDeviceInfo", [&] { return f.ep.setDeviceInfo("bench-arm", 1000); },
         [&] {
             const device_info_value d = f.sim.device_info();
             return std::string(d.custom_name.text, d.custom_name.len) == "bench-arm";
         }},
        {"home", [&] { return f.ep.home(1000); },
         [&] { return f.sim.requests(OKP_ARM_RPC_home) == 1; }},
        {"clearFaults", [&] { return f.ep.clearFaults(1000); },
         [&] { return f.sim.requests(OKP_ARM_RPC_clear_faults) == 1; }},
        {"clearError(5)", [&] { return f.ep.clearError(5, 1000); },
         [&] { return f.sim.requests(OKP_ARM_RPC_clear_error) == 1; }},
        {"setZero(0)", [&] { return f.ep.setZero(0, 1000); },
         [&] { return f.sim.requests(OKP_ARM_RPC_set_zero) == 1; }},
        {"emergencyStop", [&] { return f.ep.emergencyStop(1000); },
         [&] { return f.sim.requests(OKP_ARM_RPC_emergency_stop) == 1; }},
        {"storeMotorParameters(6)", [&] { return f.ep.storeMotorParameters(6, 1000); },
         [&] { return f.sim.requests(OKP_ARM_RPC_motor_store_parameters) == 1; }},
        {"setMotorZero(0)", [&] { return f.ep.setMotorZero(0, 1000); },
         [&] { return f.sim.requests(OKP_ARM_RPC_motor_set_zero) == 1; }},
        {"releaseControlLease", [&] { return f.ep.releaseControlLease(1000); },
         [&] { return f.sim.lease_token() == 0; }},
    };
    for (const auto& row : table) {
        EXPECT_EQ(f.finish(row.submit()), Status::Ok) << row.name;
        EXPECT_TRUE(row.effect()) << row.name;
    }
}

TEST(EndpointCallsTest, TypedResults) {
    EndpointSim f;
    // Device information as the controller holds it.
    {
        const OkpSubmitResult s = f.ep.getDeviceInfo(1000);
        OkpOperationResult r;
        DeviceInfo info;
        ASSERT_EQ(f.ep.waitOperation(s.id, kLong, r), Status::Ok);
        ASSERT_EQ(f.ep.takeDeviceInfo(s.id, r, info), Status::Ok);
        EXPECT_EQ(info.protocol_version.patch, 3u);
        EXPECT_EQ(info.fw_version.major, 1u);
        EXPECT_EQ(info.fw_version.minor, 4u);
        EXPECT_EQ(info.board_name, "veltor-sim");
        EXPECT_EQ(info.custom_name, "sim-arm");
        EXPECT_EQ(info.fw_type, FirmwareType::MobileArm);
        EXPECT_EQ(info.serial_number, "SIM-000042");
        EXPECT_EQ(info.command_capabilities, 0x3Fu);
    }
    // Settings written come back as the controller stored them.
    {
        DeviceSettings wanted;
        wanted.firmware_period_us = 1000;
        for (auto& g : wanted.gravity_scale) g = 0.5f;
        for (auto& t : wanted.torque_fold) t = {1.0f, 2.0f, 3.0f, 4.0f};
        for (auto& l : wanted.joint_limits) l = {-1.0f, 1.0f};
        wanted.torque_fold[6].peak_torque = 7.0f;
        const OkpSubmitResult s = f.ep.setDeviceSettings(wanted, 1000);
        OkpOperationResult r;
        DeviceSettings got;
        ASSERT_EQ(f.ep.waitOperation(s.id, kLong, r), Status::Ok);
        ASSERT_EQ(f.ep.takeDeviceSettings(s.id, r, got), Status::Ok);
        EXPECT_EQ(got.firmware_period_us, 1000u);
        EXPECT_EQ(got.torque_fold[6].peak_torque, 7.0f);
        EXPECT_EQ(got.joint_limits[5].min, -1.0f);
        const OkpSubmitResult g = f.ep.getDeviceSettings(1000);
        DeviceSettings again;
        ASSERT_EQ(f.ep.waitOperation(g.id, kLong, r), Status::Ok);
        ASSERT_EQ(f.ep.takeDeviceSettings(g.id, r, again), Status::Ok);
        EXPECT_EQ(again.gravity_scale[3], 0.5f);
    }
    // A register written, then read back.
    {
        ASSERT_EQ(f.finish(f.ep.writeMotorRegister(2, 81, -4.25f, 1000)), Status::Ok);
        const OkpSubmitResult s = f.ep.readMotorRegister(2, 81, 1000);
        OkpOperationResult r;
        float value = 0;
        ASSERT_EQ(f.ep.waitOperation(s.id, kLong, r), Status::Ok);
        ASSERT_EQ(f.ep.takeMotorRegister(s.id, r, value), Status::Ok);
        EXPECT_EQ(value, -4.25f);
    }
}

// ---------------------------------------------------------------- refusals

TEST(EndpointCallsTest, ArgumentRefusalsSendNothing) {
    // A lease whose renewal does not fall due before the fixtures stop waiting: every request
    // counted below is one of the calls'.
    EndpointSim f;
    ASSERT_EQ(f.acquire(60000), Status::Ok);
    const uint64_t before = total_requests(f.sim);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto settings = [](const std::function<void(DeviceSettings&)>& change) {
        DeviceSettings s;
        for (auto& t : s.torque_fold) t = {1.0f, 2.0f, 3.0f, 4.0f};
        for (auto& l : s.joint_limits) l = {-1.0f, 1.0f};
        change(s);
        return s;
    };
    const struct {
        const char* name;
        std::function<OkpSubmitResult()> submit;
    } table[] = {
        {"timeout 0", [&] { return f.ep.getDeviceInfo(0); }},
        {"timeout 2^31-1", [&] { return f.ep.home(0x7FFFFFFF); }},
        {"name of 32 bytes", [&] { return f.ep.setDeviceInfo(std::string(32, 'n'), 100); }},
        {"period 99", [&] { return f.ep.setDeviceSettings(settings([](auto& s) { s.firmware_period_us = 99; }), 100); }},
        {"period 1000001", [&] { return f.ep.setDeviceSettings(settings([](auto& s) { s.firmware_period_us = 1000001; }), 100); }},
        {"NaN gravity", [&] { return f.ep.setDeviceSettings(settings([&](auto& s) { s.gravity_scale[2] = nan; }), 100); }},
        {"continuous above peak", [&] { return f.ep.setDeviceSettings(settings([](auto& s) { s.torque_fold[3].continuous_torque = 2.5f; }), 100); }},
        {"negative capacity", [&] { return f.ep.setDeviceSettings(settings([](auto& s) { s.torque_fold[0].thermal_capacity = -1.0f; }), 100); }},
        {"min equal to max", [&] { return f.ep.setDeviceSettings(settings([](auto& s) { s.joint_limits[4] = {0.5f, 0.5f}; }), 100); }},
        {"arm control mode 0", [&] { return f.ep.setArmControlMode(OkpMotorControlMode{0}, 100); }},
        {"arm control mode 5", [&] { return f.ep.setArmControlMode(OkpMotorControlMode{5}, 100); }},
        {"gripper control mode 0", [&] { return f.ep.setGripperControlMode(OkpMotorControlMode{0}, 100); }},
        {"gripper control mode 5", [&] { return f.ep.setGripperControlMode(OkpMotorControlMode{5}, 100); }},
        {"arm mode 5", [&] { return f.ep.setArmMode(OkpArmMode{5}, 100); }},
        {"setZero joint 6", [&] { return f.ep.setZero(6, 100); }},
        {"clearError joint 6", [&] { return f.ep.clearError(6, 100); }},
        {"read motor 7", [&] { return f.ep.readMotorRegister(7, 1, 100); }},
        {"write motor 7", [&] { return f.ep.writeMotorRegister(7, 1, 1.0f, 100); }},
        {"write NaN", [&] { return f.ep.writeMotorRegister(1, 1, nan, 100); }},
        {"write infinity", [&] { return f.ep.writeMotorRegister(1, 1, -inf, 100); }},
        {"store motor 7", [&] { return f.ep.storeMotorParameters(7, 100); }},
        {"zero motor 7", [&] { return f.ep.setMotorZero(7, 100); }},
        {"lease 0 ms", [&] { return f.ep.acquireControlLease(0, 100); }},
        {"lease 2^31-1 ms", [&] { return f.ep.acquireControlLease(0x7FFFFFFF, 100); }},
        {"acquire timeout 0", [&] { return f.ep.acquireControlLease(2000, 0); }},
        {"release timeout 0", [&] { return f.ep.releaseControlLease(0); }},
    };
    for (const auto& row : table) {
        const OkpSubmitResult r = row.submit();
        EXPECT_EQ(r.status, Status::InvalidArgument) << row.name;
        EXPECT_EQ(r.id, 0u) << row.name;
    }
    // The edges that are accepted.
    EXPECT_EQ(f.finish(f.ep.setDeviceInfo(std::string(31, 'n'), 1000)), Status::Ok);
    EXPECT_EQ(f.finish(f.ep.setDeviceInfo("", 1000)), Status::Ok);
    EXPECT_EQ(f.finish(f.ep.clearError(5, 1000)), Status::Ok);
    EXPECT_EQ(total_requests(f.sim), before + 3);
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_set_zero), 0u);
}

// ---------------------------------------------------------------- the queue

TEST(EndpointQueueTest, EighthOrdinaryCallFindsNoSlotButARenewalDoes) {
    SimController::Options o;
    o.grant_duration_ms = 40;
    EndpointSim f(EndpointSim::Options{o});
    // The home starts as the grant lands, before the renewal falls due.
    f.sim.script(OKP_ARM_RPC_home, SimFault::never());
    OkpSubmitResult home;
    ASSERT_EQ(f.acquire_with_a_call_behind(2000, SimFault{}, [&] { return f.ep.home(10000); }, home),
              Status::Ok);
    ASSERT_EQ(home.status, Status::Ok);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(f.ep.clearFaults(10000).status, Status::Ok) << i;
    EXPECT_EQ(f.ep.clearFaults(10000).status, Status::NoCapacity);
    EXPECT_EQ(f.ep.clearFaults(10000).id, 0u);
    // The renewal falls due 20 ms after the grant and still finds its own slot; it can only wait
    // behind the held call, so the lease runs out locally.
    ASSERT_TRUE(eventually([&] { return f.ep.controlLease().state == OkpLeaseState::Lost; }));
    EXPECT_EQ(f.ep.controlLease().status, Status::TimedOut);
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_home) == 1; }));
    f.sim.release_held();
    // Once the held call ends, the renewal goes ahead of the six calls queued before it.
    ASSERT_TRUE(f.sim.wait_for([&] {
        return f.sim.requests(OKP_ARM_RPC_acquire_control_lease) == 2 &&
               f.sim.requests(OKP_ARM_RPC_clear_faults) == 6;
    }));
    std::vector<uint16_t> order;
    for (const SimMessage& m : f.sim.messages()) {
        if (m.message_id == 0x6209 || m.message_id == 0x6205) order.push_back(m.message_id);
    }
    ASSERT_GE(order.size(), 8u);
    EXPECT_EQ(order[1], 0x6209u);  // the renewal, right after the first acquire
}

// A call whose answer does not come asks again, with the same request, five times in its
// timeout at most and never sooner than 100 ms apart; the controller, still holding the first,
// takes the copies for duplicates and runs the call once.
TEST(EndpointQueueTest, AnUnansweredCallAsksAgainAFewTimesSpacedOut) {
    const struct {
        uint32_t timeout_ms;
        size_t requests;  // sent in all
    } cases[] = {{100, 1}, {150, 2}, {500, 5}, {2000, 5}};
    for (const auto& c : cases) {
        EndpointSim f;
        f.sim.script(OKP_ARM_RPC_set_arm_mode, SimFault::never());
        EXPECT_EQ(f.finish(f.ep.setArmMode(OkpArmMode::Pc, c.timeout_ms)), Status::TimedOut)
            << c.timeout_ms;
        std::this_thread::sleep_for(50ms);  // nothing more after the timeout
        // Every request the endpoint put on the link (a retransmission of one by the link
        // repeats its sequence number) has been taken by the controller.
        std::vector<uint32_t> on_link;
        for (const SentFrame& s : f.sent(0x6225)) {
            if (std::find(on_link.begin(), on_link.end(), s.seq) == on_link.end()) {
                on_link.push_back(s.seq);
            }
        }
        ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.messages(0x6225).size() >= on_link.size(); }))
            << c.timeout_ms;
        const auto sent = f.sim.messages(0x6225);
        ASSERT_EQ(sent.size(), c.requests) << c.timeout_ms;
        // Counted from the call's start, so the i-th copy leaves i gaps after the first request.
        const uint32_t gap = std::max(100u, c.timeout_ms / 5);
        for (size_t i = 1; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].payload, sent[0].payload) << c.timeout_ms;
            EXPECT_GE(sent[i].at_ms - sent[0].at_ms, i * gap - 10) << c.timeout_ms;
        }
        EXPECT_LT(sent.back().at_ms - sent.front().at_ms, c.timeout_ms) << c.timeout_ms;
        EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_set_arm_mode), 1u) << c.timeout_ms;
        EXPECT_EQ(f.sim.duplicates(), c.requests - 1) << c.timeout_ms;
    }
}

TEST(EndpointQueueTest, LowestIdFirstAndAnAbandonedQueuedCallIsNeverSent) {
    EndpointSim f;
    f.sim.script(OKP_ARM_RPC_home, SimFault::never());
    const OkpSubmitResult held = f.ep.home(10000);                 // slot 0, runs
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_home) == 1; }));
    const OkpSubmitResult given_up = f.ep.clearError(1, 10000);    // slot 1
    const OkpSubmitResult second = f.ep.clearError(2, 10000);      // slot 2
    ASSERT_EQ(given_up.status, Status::Ok);
    ASSERT_EQ(second.status, Status::Ok);
    EXPECT_EQ(second.id, given_up.id + 1);
    OkpOperationResult r;
    EXPECT_EQ(f.ep.abandonOperation(given_up.id, r), Status::Cancelled);
    EXPECT_EQ(r.state, OkpOperationState::Cancelled);
    EXPECT_EQ(f.ep.inspectOperation(given_up.id, r), Status::UnknownOperation);
    const OkpSubmitResult third = f.ep.clearError(3, 10000);       // slot 1 again, a higher id
    ASSERT_GT(third.id, second.id);
    f.sim.release_held();
    EXPECT_EQ(f.finish(held), Status::Ok);
    EXPECT_EQ(f.finish(third), Status::Ok);
    EXPECT_EQ(f.finish(second), Status::Ok);
    // The joints reached the controller in the order of the ids: 2, then 3; 1 never.
    const auto sent = f.sim.messages(0x6109);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload.back(), 2);
    EXPECT_EQ(sent[1].payload.back(), 3);
}

TEST(EndpointQueueTest, ConcurrentSubmissionsGetConsecutiveIds) {
    EndpointSim f;
    OkpSubmitResult a, b;
    std::thread t1([&] { a = f.ep.clearFaults(1000); });
    std::thread t2([&] { b = f.ep.clearFaults(1000); });
    t1.join();
    t2.join();
    ASSERT_EQ(a.status, Status::Ok);
    ASSERT_EQ(b.status, Status::Ok);
    EXPECT_EQ(std::max(a.id, b.id) - std::min(a.id, b.id), 1u);
    EXPECT_EQ(f.finish(a), Status::Ok);
    EXPECT_EQ(f.finish(b), Status::Ok);
}

TEST(EndpointQueueTest, CallRefusedByABusyLinkIsRetriedUnderItsId) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    // A streamed command stuck at the sink keeps the link's single transmit slot: the call that
    // follows cannot be put on the link and goes back to the queue.
    f.hold.store(true);
    const uint64_t offered = f.offers.load();
    const uint64_t delivered = f.frames_to_sim.load();
    ASSERT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::Ok);
    ASSERT_TRUE(eventually([&] { return f.offers.load() > offered; }));
    const OkpSubmitResult s = f.ep.clearFaults(10000);
    ASSERT_EQ(s.status, Status::Ok);
    const uint64_t rounds = f.ep.stats().progress_rounds;
    ASSERT_TRUE(eventually([&] { return f.ep.stats().progress_rounds > rounds + 3; }));
    // Each round the executor takes the call (Sending) and puts it back when the link refuses
    // it, so the slot is seen Queued between attempts, never on the runtime.
    OkpOperationResult r;
    EXPECT_TRUE(eventually([&] {
        return f.ep.inspectOperation(s.id, r) == Status::Ok && r.state == OkpOperationState::Queued;
    }));
    EXPECT_EQ(f.frames_to_sim.load(), delivered);  // nothing got past the held sink
    EXPECT_EQ(r.runtime_operation_id, 0u);
    f.hold.store(false);
    EXPECT_EQ(f.finish(s, &r), Status::Ok);
    EXPECT_EQ(r.id, s.id);
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_clear_faults), 1u);
}

// ---------------------------------------------------------------- results

TEST(EndpointResultsTest, WaitTakeAndInspectRules) {
    EndpointSim f;
    f.sim.script(OKP_ARM_RPC_home, SimFault::never());
    const OkpSubmitResult s = f.ep.home(10000);
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_home) == 1; }));
    OkpOperationResult r;
    EXPECT_EQ(f.ep.waitOperation(s.id, -1ms, r), Status::InvalidArgument);
    EXPECT_EQ(f.ep.waitOperation(s.id, 0ms, r), Status::Busy);
    EXPECT_EQ(f.ep.inspectOperation(s.id, r), Status::Ok);  // running: read the state
    EXPECT_FALSE(detail::OkpOperationState::Succeeded == r.state);
    EXPECT_EQ(f.ep.takeOperation(s.id, r), Status::Busy);  // kept
    EXPECT_EQ(f.ep.inspectOperation(s.id, r), Status::Ok);
    f.sim.release_held();
    ASSERT_EQ(f.ep.waitOperation(s.id, kLong, r), Status::Ok);
    EXPECT_EQ(f.ep.inspectOperation(s.id, r), Status::Ok);
    EXPECT_EQ(r.state, OkpOperationState::Succeeded);
    DeviceInfo info;
    info.board_name = "untouched";
    EXPECT_EQ(f.ep.takeDeviceInfo(s.id, r, info), Status::UnknownOperation);  // a Home call
    EXPECT_EQ(info.board_name, "untouched");
    EXPECT_EQ(f.ep.takeOperation(s.id, r), Status::Ok);
    EXPECT_EQ(f.ep.takeOperation(s.id, r), Status::UnknownOperation);
    EXPECT_EQ(f.ep.waitOperation(s.id, 0ms, r), Status::UnknownOperation);
}

TEST(EndpointResultsTest, CompletionMapping) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    // A register read answered for another register.
    {
        f.sim.script(OKP_ARM_RPC_motor_register_read,
                     SimFault::rewrite<motor_register_read_response_value>(
                         [](auto& resp) { resp.register_id = 22; }));
        const OkpSubmitResult s = f.ep.readMotorRegister(1, 21, 1000);
        OkpOperationResult r;
        float value = 99.0f;
        ASSERT_NE(f.ep.waitOperation(s.id, kLong, r), Status::Busy);
        EXPECT_EQ(f.ep.takeMotorRegister(s.id, r, value), Status::ProtocolError);
        EXPECT_EQ(value, 99.0f);
        EXPECT_EQ(r.state, OkpOperationState::Succeeded);  // the RPC layer's view of it
    }
    // The controller's non-zero status.
    {
        f.sim.script(OKP_ARM_RPC_clear_faults, SimFault::reject(9));
        OkpOperationResult r;
        EXPECT_EQ(f.finish(f.ep.clearFaults(1000), &r), Status::RemoteError);
        EXPECT_EQ(r.domain, 9);
        EXPECT_EQ(r.state, OkpOperationState::Rejected);
    }
    // A call whose answer never comes within its own timeout.
    {
        f.sim.script(OKP_ARM_RPC_home, SimFault::never());
        OkpOperationResult r;
        EXPECT_EQ(f.finish(f.ep.home(50), &r), Status::TimedOut);
        EXPECT_EQ(r.state, OkpOperationState::TimedOut);
        EXPECT_GE(f.ep.stats().rpc_timeouts, 1u);
    }
    // Settings that break the rules are not accepted from the controller either.
    {
        f.sim.script(OKP_ARM_RPC_get_device_settings,
                     SimFault::rewrite<get_device_settings_response_value>(
                         [](auto& resp) { resp.device_settings.joint_limit_max[0] = -9.0f; }));
        const OkpSubmitResult s = f.ep.getDeviceSettings(1000);
        OkpOperationResult r;
        DeviceSettings settings;
        settings.firmware_period_us = 1234;
        ASSERT_NE(f.ep.waitOperation(s.id, kLong, r), Status::Busy);
        EXPECT_EQ(f.ep.takeDeviceSettings(s.id, r, settings), Status::ProtocolError);
        EXPECT_EQ(settings.firmware_period_us, 1234u);
    }
}

TEST(EndpointResultsTest, DeviceInfoAnswers) {
    const struct {
        const char* name;
        std::function<void(device_info_value&)> change;
        Status status;
        FirmwareType fw_type;
        const char* serial;
    } table[] = {
        // A controller without a serial number can still be identified.
        {"empty serial", [](auto& d) { d.serial_number = okp_arm_str_value{}; }, Status::Ok,
         FirmwareType::MobileArm, ""},
        {"firmware type 5", [](auto& d) { d.fw_type = 5; }, Status::Ok, FirmwareType::Unknown,
         "SIM-000042"},
        // Signed on the wire: a negative type is as unknown as a large one.
        {"firmware type -1", [](auto& d) { d.fw_type = -1; }, Status::Ok, FirmwareType::Unknown,
         "SIM-000042"},
        {"no capabilities", [](auto& d) { d.has_command_capabilities = 0; }, Status::Ok,
         FirmwareType::MobileArm, "SIM-000042"},
    };
    for (const auto& row : table) {
        EndpointSim f;
        f.sim.script(OKP_ARM_RPC_get_device_info,
                     SimFault::rewrite<get_device_info_response_value>(
                         [&](auto& resp) { row.change(resp.device_info); }));
        const OkpSubmitResult s = f.ep.getDeviceInfo(1000);
        OkpOperationResult r;
        DeviceInfo info;
        ASSERT_NE(f.ep.waitOperation(s.id, kLong, r), Status::Busy) << row.name;
        EXPECT_EQ(f.ep.takeDeviceInfo(s.id, r, info), row.status) << row.name;
        EXPECT_EQ(info.fw_type, row.fw_type) << row.name;
        EXPECT_EQ(info.serial_number, row.serial) << row.name;
    }
}

// ---------------------------------------------------------------- abandoned operations

TEST(EndpointAbandonTest, AStartedCallIsFreedWhenItEnds) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    f.sim.script(OKP_ARM_RPC_set_arm_mode, SimFault::never());
    const OkpSubmitResult s = f.ep.setArmMode(OkpArmMode::Pc, 10000);
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_set_arm_mode) == 1; }));
    OkpOperationResult r;
    EXPECT_EQ(f.ep.waitOperation(s.id, 0ms, r), Status::Busy);
    EXPECT_EQ(f.ep.abandonOperation(s.id, r), Status::Busy);
    EXPECT_EQ(f.ep.inspectOperation(s.id, r), Status::UnknownOperation);
    // Six ordinary slots are left while it runs.
    std::vector<OkpSubmitResult> queued;
    for (int i = 0; i < 6; ++i) queued.push_back(f.ep.clearFaults(10000));
    for (const auto& q : queued) ASSERT_EQ(q.status, Status::Ok);
    EXPECT_EQ(f.ep.clearFaults(10000).status, Status::NoCapacity);
    f.sim.release_held();
    for (const auto& q : queued) EXPECT_EQ(f.finish(q), Status::Ok);
    // All seven are free again.
    std::vector<OkpSubmitResult> again;
    for (int i = 0; i < 7; ++i) again.push_back(f.ep.clearFaults(10000));
    for (const auto& q : again) EXPECT_EQ(f.finish(q), Status::Ok);
}

TEST(EndpointAbandonTest, WaitersThatGiveUpLeaveNoSlotsBehind) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    // Eight waits that run out before their calls end, each given up: the calls still finish,
    // and the eight slots they held come back.
    f.sim.script(OKP_ARM_RPC_clear_faults, SimFault::delay(20), 8);
    for (int i = 0; i < 8; ++i) {
        const OkpSubmitResult s = f.ep.clearFaults(5000);
        ASSERT_EQ(s.status, Status::Ok) << i;
        OkpOperationResult r;
        f.ep.waitOperation(s.id, 0ms, r);
        // Cancelled while still queued, left to run to its end, or already ended and taken.
        const Status a = f.ep.abandonOperation(s.id, r);
        EXPECT_TRUE(a == Status::Busy || a == Status::Cancelled || a == Status::Ok) << i;
        EXPECT_EQ(f.ep.inspectOperation(s.id, r), Status::UnknownOperation) << i;
    }
    // Calls run one at a time in the order of their ids: once a later one has ended, so has any
    // of those that was still running.
    ASSERT_EQ(f.finish(f.ep.home(5000)), Status::Ok);
    std::vector<OkpSubmitResult> later;
    for (int i = 0; i < 7; ++i) later.push_back(f.ep.home(5000));
    for (const auto& q : later) EXPECT_EQ(f.finish(q), Status::Ok);
}

TEST(EndpointAbandonTest, AbandonedQueuedLeaseCallRestoresTheLease) {
    EndpointSim f;
    ASSERT_EQ(f.acquire(), Status::Ok);
    f.sim.script(OKP_ARM_RPC_home, SimFault::never());
    ASSERT_EQ(f.ep.home(10000).status, Status::Ok);
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.requests(OKP_ARM_RPC_home) == 1; }));
    const OkpSubmitResult release = f.ep.releaseControlLease(1000);
    ASSERT_EQ(release.status, Status::Ok);
    EXPECT_EQ(f.ep.controlLease().state, OkpLeaseState::ReleaseQueued);
    EXPECT_EQ(f.ep.abandonOperation(release.id), Status::Cancelled);
    // Never sent: the lease is still held, and streamed commands still go out under it.
    EXPECT_EQ(f.ep.controlLease().state, OkpLeaseState::Held);
    EXPECT_EQ(f.ep.sendJointVelocity(JointVel{}, 1), Status::Ok);
    f.sim.release_held();
    ASSERT_TRUE(f.sim.wait_for([&] { return f.sim.command_count() == 1; }));
    EXPECT_EQ(f.sim.requests(OKP_ARM_RPC_release_control_lease), 0u);
    EXPECT_NE(f.sim.lease_token(), 0u);
}

}  // namespace
}  // namespace veltor::test
