// The connection's state readers and remote commands end to end against the simulated controller
// over UDP loopback: take-once, motor numbering and the refusals that send nothing, the order of
// automatic error recovery, homing and its lease, custom name, settings, and calls that give up.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "protocol/okp_arm_messages.h"
#include "tests/support/arm_sim.h"
#include "tests/support/endpoint_sim.h"

namespace veltor::test {
namespace {

using namespace std::chrono_literals;

template <class View, class Decode>
View decode(const SimMessage& m, Decode fn) {
    View v{};
    EXPECT_EQ(fn(m.payload.data(), m.payload.size(), &v), OKP_ARM_CODEC_OK);
    return v;
}

// A connection whose test keeps the core too, to look at the newest state without taking it.
struct Connected {
    explicit Connected(ArmSim::Options o = {}) : f(o), impl(f.connect_impl()), arm(impl) {}
    ~Connected() {
        arm = Arm(nullptr);
        impl.reset();
    }
    // Has the controller send one status and waits until the connection has it (untaken).
    uint32_t next_status() {
        const uint32_t seq = impl->s_latestState().seq;
        f.sim.send_status_now();
        EXPECT_TRUE(eventually([&] { return impl->s_latestState().seq > seq; }));
        return impl->s_latestState().seq;
    }
    ArmSim f;
    std::shared_ptr<ArmImpl> impl;
    Arm arm;
};

// The tests of this suite run over both media.
class ArmOverMediaTest : public ::testing::TestWithParam<SimMedium> {
protected:
    ArmSim::Options media() const {
        ArmSim::Options o;
        o.medium = GetParam();
        return o;
    }
};

// ---------------------------------------------------------------- state

TEST_P(ArmOverMediaTest, EachStateIsHandedOutOnce) {
    Connected c(media());
    arm_status_view st{};
    st.has_mode = st.has_seq = st.has_source_timestamp_us = st.has_q = st.has_dq = st.has_tau = 1;
    st.has_base_gravity = st.has_gripper_q = st.has_gripper_dq = st.has_gripper_tau = 1;
    st.has_O_T_EE = st.has_F_ext = st.has_errors = st.has_latency_reference_us = 1;
    st.q[4] = 1.25f;
    st.gripper_q = 0.5f;
    st.gripper_dq = -0.25f;
    st.gripper_tau = 2.0f;
    st.errors = 0x11;
    c.f.sim.set_arm_status(st);

    c.arm.readOnce();  // whatever the handshake left
    const uint32_t seq = c.next_status();
    const ArmState first = c.arm.readOnce();
    EXPECT_EQ(first.seq, seq);
    EXPECT_EQ(first.q[4], 1.25f);
    EXPECT_EQ(first.errors, 0x11u);
    EXPECT_GT(first.time, 0.0);
    const ArmState again = c.arm.readOnce();
    EXPECT_EQ(again.seq, 0u);
    EXPECT_EQ(again.time, 0.0);
    EXPECT_EQ(again.q[4], 0.0f);
    // The gripper shares the rule.
    const GripperState none = c.arm.gripper().readOnce();
    EXPECT_EQ(none.q, 0.0f);
    c.next_status();
    const GripperState g = c.arm.gripper().readOnce();
    EXPECT_EQ(g.q, 0.5f);
    EXPECT_EQ(g.dq, -0.25f);
    EXPECT_EQ(g.tau, 2.0f);
    EXPECT_EQ(c.arm.readOnce().seq, 0u);
    // The newest state stays readable regardless of the rule.
    EXPECT_EQ(c.impl->s_latestState().gripper_q, 0.5f);
}

TEST_P(ArmOverMediaTest, DiagnosticsAreTheNewestCopy) {
    Connected c(media());
    EXPECT_EQ(c.arm.readDiagnostics().bus_state, BusState::Unknown);
    c.f.sim.send_diagnostics_now();
    ASSERT_TRUE(eventually([&] { return c.arm.readDiagnostics().tick_count == 1; }));
    const ArmDiagnostics d = c.arm.readDiagnostics();
    EXPECT_TRUE(d.bus_healthy);
    EXPECT_EQ(d.bus_state, BusState::ErrorActive);
    EXPECT_TRUE(d.joints[5].healthy);
    EXPECT_EQ(d.joints[0].temp_c, 36.0f);
    EXPECT_EQ(d.gripper.temp_c, 31.5f);
    EXPECT_EQ(c.arm.readDiagnostics().tick_count, 1u);  // no take-once for diagnostics
}

// ---------------------------------------------------------------- motors

TEST_P(ArmOverMediaTest, MotorsOneToSevenTravelAsZeroToSix) {
    Connected c(media());
    constexpr auto reg = MotorRegister::GearRatio;
    ASSERT_TRUE(c.arm.writeMotorRegister(7, reg, 2.5f));
    EXPECT_EQ(c.f.sim.motor_register(6, static_cast<uint8_t>(reg)), 2.5f);
    ASSERT_TRUE(c.arm.writeMotorRegister(1, reg, -1.0f));
    EXPECT_EQ(c.f.sim.motor_register(0, static_cast<uint8_t>(reg)), -1.0f);
    EXPECT_EQ(c.arm.readMotorRegister(7, reg), std::optional<float>(2.5f));
    const auto reads = first_sendings(c.f.sim.messages(OKP_ARM_ID_motor_register_read_request));
    ASSERT_EQ(reads.size(), 1u);
    const auto q = decode<motor_register_read_request_view>(reads[0], motor_register_read_request_decode);
    EXPECT_EQ(q.motor, 6);
    EXPECT_EQ(q.register_id, static_cast<uint8_t>(reg));

    EXPECT_TRUE(c.arm.storeParameters(3));
    EXPECT_TRUE(c.arm.setZeroPoint(7));
    const auto store = first_sendings(c.f.sim.messages(OKP_ARM_ID_motor_store_parameters_request));
    const auto zero = first_sendings(c.f.sim.messages(OKP_ARM_ID_motor_set_zero_request));
    ASSERT_EQ(store.size(), 1u);
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(decode<motor_store_parameters_request_view>(store[0],
                                                          motor_store_parameters_request_decode)
                  .motor,
              2);
    EXPECT_EQ(decode<motor_set_zero_request_view>(zero[0], motor_set_zero_request_decode).motor, 6);
}

TEST_P(ArmOverMediaTest, RefusalsSendNothing) {
    // Granted a lease whose renewal does not fall due before the fixtures stop waiting: every
    // request counted below would be one of the refused calls'.
    ArmSim::Options o = media();
    o.sim.grant_duration_ms = 60000;
    Connected c(o);
    const uint64_t before = total_requests(c.f.sim);
    constexpr auto reg = MotorRegister::MaxSpeed;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(c.arm.readMotorRegister(0, reg), std::nullopt);
    EXPECT_EQ(c.arm.readMotorRegister(8, reg), std::nullopt);
    EXPECT_FALSE(c.arm.writeMotorRegister(0, reg, 1.0f));
    EXPECT_FALSE(c.arm.writeMotorRegister(1, reg, nan));
    EXPECT_FALSE(c.arm.writeMotorRegister(1, reg, std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(c.arm.storeParameters(8));
    EXPECT_FALSE(c.arm.setZeroPoint(0));
    EXPECT_FALSE(c.arm.setCustomName(std::string(32, 'n')));
    DeviceSettings bad;  // joint limits 0..0 are not ordered
    EXPECT_FALSE(c.arm.setDeviceSettings(bad));
    EXPECT_EQ(total_requests(c.f.sim), before);
}

TEST(ArmMotorTest, ControllerRefusalsGiveEmptyResults) {
    Connected c;
    c.f.sim.script(OKP_ARM_RPC_motor_register_read, SimFault::reject(3));
    EXPECT_EQ(c.arm.readMotorRegister(2, MotorRegister::Inertia), std::nullopt);
    c.f.sim.script(OKP_ARM_RPC_motor_register_write, SimFault::reject(3));
    EXPECT_FALSE(c.arm.writeMotorRegister(2, MotorRegister::Inertia, 1.0f));
    c.f.sim.script(OKP_ARM_RPC_motor_store_parameters, SimFault::reject(3));
    EXPECT_FALSE(c.arm.storeParameters(2));
}

// ---------------------------------------------------------------- commands

TEST(ArmCommandTest, ArmModes) {
    Connected c;
    const struct {
        const char* name;
        void (Arm::*call)();
        int32_t mode;
    } table[] = {{"enable", &Arm::enable, 0}, {"drag", &Arm::drag, 1}, {"disable", &Arm::disable, 2}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        (c.arm.*row.call)();
        EXPECT_EQ(c.f.sim.arm_mode(), row.mode);
    }
    c.f.sim.script(OKP_ARM_RPC_set_arm_mode, SimFault::reject(4));
    try {
        c.arm.drag();
        ADD_FAILURE() << "no failure";
    } catch (const CommandException& e) {
        EXPECT_STREQ(e.what(), "Drag failed (endpoint=12, domain=4, link=0)");
    }
    // An unanswered call times out on the link before the wait ends.
    c.f.sim.script(OKP_ARM_RPC_set_arm_mode, SimFault::never());
    try {
        c.arm.enable();
        ADD_FAILURE() << "no failure";
    } catch (const CommandException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Enable failed (endpoint=10, domain=0, link=", 0), 0u)
            << e.what();
    }
}

TEST_P(ArmOverMediaTest, AutomaticErrorRecoveryClearsFaultsThenEachJoint) {
    Connected c(media());
    c.arm.automaticErrorRecovery();
    std::vector<int> order;  // -1: clear faults, else the joint
    for (const SimMessage& m : first_sendings(c.f.sim.messages())) {
        if (m.message_id == OKP_ARM_ID_clear_faults_request) order.push_back(-1);
        if (m.message_id == OKP_ARM_ID_clear_error_request) {
            order.push_back(decode<clear_error_request_view>(m, clear_error_request_decode).joint);
        }
    }
    EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2, 3, 4, 5}));
}

TEST_P(ArmOverMediaTest, AutomaticErrorRecoveryStopsAtTheFirstRefusal) {
    {
        Connected c(media());
        c.f.sim.script(OKP_ARM_RPC_clear_faults, SimFault::reject(6));
        try {
            c.arm.automaticErrorRecovery();
            ADD_FAILURE() << "no failure";
        } catch (const CommandException& e) {
            EXPECT_STREQ(e.what(), "ClearFaults failed (endpoint=12, domain=6, link=0)");
        }
        EXPECT_EQ(c.f.sim.requests(OKP_ARM_RPC_clear_error), 0u);
    }
    {
        Connected c(media());
        c.f.sim.script(OKP_ARM_RPC_clear_error, SimFault{}, 2);  // joints 0 and 1 cleared
        c.f.sim.script(OKP_ARM_RPC_clear_error, SimFault::reject(4));
        try {
            c.arm.automaticErrorRecovery();
            ADD_FAILURE() << "no failure";
        } catch (const CommandException& e) {
            EXPECT_STREQ(e.what(), "ClearError failed (endpoint=12, domain=4, link=0)");
        }
        EXPECT_EQ(c.f.sim.requests(OKP_ARM_RPC_clear_error), 3u);
    }
}

// The lease durations the controller was asked for after the connection's first acquire.
std::vector<uint32_t> lease_asks(const SimController& sim) {
    std::vector<uint32_t> asks;
    const auto all = sim.lease_requests();
    for (size_t i = 1; i < all.size(); ++i) asks.push_back(all[i].duration_ms);
    return asks;
}

TEST_P(ArmOverMediaTest, HomingExtendsTheLeaseAndRestoresIt) {
    Connected c(media());
    c.arm.home();
    EXPECT_EQ(c.f.sim.requests(OKP_ARM_RPC_home), 1u);
    const auto asks = lease_asks(c.f.sim);
    ASSERT_GE(asks.size(), 2u);
    EXPECT_EQ(asks[asks.size() - 2], 15000u);
    EXPECT_EQ(asks.back(), 2000u);
    EXPECT_EQ(c.impl->endpoint().controlLease().duration_ms, 2000u);
}

TEST_P(ArmOverMediaTest, AFailedHomeStillRestoresTheLease) {
    Connected c(media());
    c.f.sim.script(OKP_ARM_RPC_home, SimFault::reject(5));
    try {
        c.arm.home();
        ADD_FAILURE() << "no failure";
    } catch (const CommandException& e) {
        EXPECT_STREQ(e.what(), "Home failed (endpoint=12, domain=5, link=0)");
    }
    const auto asks = lease_asks(c.f.sim);
    ASSERT_GE(asks.size(), 2u);
    EXPECT_EQ(asks[asks.size() - 2], 15000u);
    EXPECT_EQ(asks.back(), 2000u);
    EXPECT_EQ(c.arm.connectionState(), ArmConnectionState::Ready);
}

TEST(ArmHomeTest, ARefusedExtensionSendsNoHome) {
    Connected c;
    c.f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::reject(5));
    try {
        c.arm.home();
        ADD_FAILURE() << "no failure";
    } catch (const CommandException& e) {
        EXPECT_STREQ(e.what(), "ExtendControlLeaseForHome failed (endpoint=12, domain=5, link=0)");
    }
    EXPECT_EQ(c.f.sim.requests(OKP_ARM_RPC_home), 0u);
}

// A home that outlasts half of the extended lease: the extension's own renewal falls due while
// the home runs and queues behind it, so it is still queued or on its way when the restore is
// asked for. (Time is scaled down: the controller grants 1600 ms where 15 s were asked.)
TEST(ArmHomeTest, TheRestoreWaitsForARenewalQueuedBehindTheHome) {
    Connected c;
    c.f.sim.set_grant_duration(1600);
    c.f.sim.script(OKP_ARM_RPC_home, SimFault::delay(1200));
    EXPECT_NO_THROW(c.arm.home());
    const auto all = c.f.sim.lease_requests();
    ASSERT_GE(all.size(), 3u);
    const SimLeaseRequest& renewal = all[all.size() - 2];
    const SimLeaseRequest& restore = all.back();
    // The extension's renewal ran first: with the extended duration, or with the ordinary one
    // when the restore was asked for before it left (that changes the queued renewal too).
    EXPECT_TRUE(renewal.duration_ms == 15000u || renewal.duration_ms == 2000u)
        << renewal.duration_ms;
    EXPECT_NE(renewal.renew_token, 0u);
    EXPECT_EQ(restore.duration_ms, 2000u);
    // Renewals ask for 2000 ms again, and are granted it once the controller grants what is asked.
    c.f.sim.set_grant_duration(0);
    ASSERT_TRUE(c.f.sim.wait_for([&] { return c.f.sim.lease_requests().size() > all.size(); }));
    EXPECT_EQ(c.f.sim.lease_requests()[all.size()].duration_ms, 2000u);
    ASSERT_TRUE(eventually([&] { return c.impl->endpoint().controlLease().duration_ms == 2000u; }));
    EXPECT_EQ(c.arm.connectionState(), ArmConnectionState::Ready);
}

// The ordinary renewal is on its way (the controller takes its time to answer it) when home asks
// for the extension.
TEST(ArmHomeTest, TheExtensionWaitsForTheOrdinaryRenewal) {
    Connected c;
    const size_t before = c.f.sim.lease_requests().size();
    c.f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::delay(400));
    ASSERT_TRUE(c.f.sim.wait_for([&] { return c.f.sim.lease_requests().size() > before; }));
    ASSERT_EQ(c.impl->endpoint().controlLease().state, OkpLeaseState::Renewing);
    EXPECT_NO_THROW(c.arm.home());
    const auto asks = lease_asks(c.f.sim);
    ASSERT_GE(asks.size(), 3u);
    EXPECT_EQ(asks[asks.size() - 3], 2000u);  // the renewal
    EXPECT_EQ(asks[asks.size() - 2], 15000u);
    EXPECT_EQ(asks.back(), 2000u);
}

// Homing's acquires are refused as busy while a renewal is queued or on its way. Whatever that
// renewal has done by the time the refusal is looked at, the acquire is tried again within its
// wait. The seam holds the moment after the refusal open until the renewal in the way has ended.
//
// Here a second home asks for the extension while the first home runs at the controller, held
// there, with the renewal of the first extension queued behind it: the second extension is
// refused, and the seam lets the first home end and its renewal land before the refusal is
// looked at.
TEST(ArmHomeTest, TheExtensionRefusedBehindARenewalIsTriedAgain) {
    Connected c;
    c.f.sim.set_grant_duration(4000);  // the extension's renewal falls due 2 s into the home
    c.f.sim.script(OKP_ARM_RPC_home, SimFault::never());
    const std::thread::id second = std::this_thread::get_id();
    std::vector<uint32_t> refused;  // the second home's; the first one's restore may be too
    c.impl->setLeaseRefusedSeam([&](uint32_t lease_ms) {
        if (std::this_thread::get_id() != second) return;
        refused.push_back(lease_ms);
        if (refused.size() > 1) return;
        c.f.sim.release_held();
        EXPECT_TRUE(eventually(
            [&] { return c.impl->endpoint().controlLease().state == OkpLeaseState::Held; }));
    });
    std::string thrown;  // by the first home
    std::thread first = home_on_a_thread(c.arm, thrown);
    EXPECT_TRUE(c.f.sim.wait_for([&] { return c.f.sim.requests(OKP_ARM_RPC_home) == 1; }));
    EXPECT_TRUE(eventually([&] {
        return c.impl->endpoint().controlLease().state == OkpLeaseState::RenewQueued;
    }));
    EXPECT_NO_THROW(c.arm.home());
    first.join();
    EXPECT_EQ(thrown, "");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0], 15000u);
    EXPECT_EQ(c.f.sim.requests(OKP_ARM_RPC_home), 2u);
    EXPECT_EQ(lease_asks(c.f.sim).back(), 2000u);
}

// The restore is refused behind the extension's renewal, which queued while the home ran and
// which the controller holds. Meanwhile that renewal is granted, or it ends unanswered; or it is
// granted and the refusal is held past the restore's whole wait, so that the restore is never
// submitted: the ordinary lease it asks for has come through the renewal all the same, also while
// the renewal after it is on its way.
TEST(ArmHomeTest, TheRestoreRefusedBehindARenewalLandsWhateverTheRenewalDid) {
    const struct {
        const char* name;
        bool granted;    // the controller answers the held renewal, else it times out
        bool past_wait;  // the refusal is held past the restore's wait
    } cases[] = {
        {"granted", true, false},
        {"unanswered", false, false},
        {"granted, restore never submitted", true, true},
    };
    for (const auto& k : cases) {
        Connected c;
        c.f.sim.set_grant_duration(1600);  // the extension's renewal falls due during the home
        c.f.sim.script(OKP_ARM_RPC_home, SimFault::never());
        c.f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault{});  // the extension
        c.f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::never());  // its renewal
        const auto lease = [&] { return c.impl->endpoint().controlLease(); };
        std::vector<uint32_t> refused;
        c.impl->setLeaseRefusedSeam([&](uint32_t lease_ms) {
            refused.push_back(lease_ms);
            if (refused.size() > 1) return;
            if (k.granted) c.f.sim.release_held();
            EXPECT_TRUE(eventually([&] {
                const OkpControlLease l = lease();
                return l.state == OkpLeaseState::Held &&
                       (!k.granted || (l.status == OkpEndpointStatus::Ok && l.asked_ms == 2000u));
            })) << k.name;
            if (!k.past_wait) return;
            std::this_thread::sleep_for(1600ms);
            // And the next renewal is on its way, held at the controller: what was granted holds.
            c.f.sim.script(OKP_ARM_RPC_acquire_control_lease, SimFault::never());
            const size_t seen = c.f.sim.lease_requests().size();
            EXPECT_TRUE(c.f.sim.wait_for([&] { return c.f.sim.lease_requests().size() > seen; }))
                << k.name;
        });
        std::string thrown;
        std::thread homer = home_on_a_thread(c.arm, thrown);
        EXPECT_TRUE(c.f.sim.wait_for([&] { return c.f.sim.requests(OKP_ARM_RPC_home) == 1; }));
        EXPECT_TRUE(eventually([&] { return lease().state == OkpLeaseState::RenewQueued; }))
            << k.name;
        c.f.sim.release_held();  // the home's answer; the renewal goes out next and is held
        homer.join();
        EXPECT_EQ(thrown, "") << k.name;
        ASSERT_FALSE(refused.empty()) << k.name;
        EXPECT_EQ(refused[0], 2000u) << k.name;
        // Once the restore was asked for, no lease request asks for the extension again.
        EXPECT_TRUE(eventually([&] {
            const OkpControlLease l = lease();
            return l.state == OkpLeaseState::Held && l.asked_ms == 2000u;
        })) << k.name;
        const auto asks = lease_asks(c.f.sim);
        ASSERT_FALSE(asks.empty()) << k.name;
        EXPECT_EQ(asks.back(), 2000u) << k.name;
        EXPECT_EQ(c.arm.connectionState(), ArmConnectionState::Ready) << k.name;
    }
}

// ---------------------------------------------------------------- name and settings

TEST(ArmInfoTest, CustomNameIsStoredAndFetchedBack) {
    Connected c;
    const std::string name(31, 'k');
    const DeviceInfo& info = c.arm.deviceInfo();
    ASSERT_TRUE(c.arm.setCustomName(name));
    EXPECT_EQ(info.custom_name, name);  // the reference shows the fetched identity
    ASSERT_TRUE(c.arm.setCustomName(""));
    EXPECT_EQ(info.custom_name, "");
    c.f.sim.script(OKP_ARM_RPC_set_device_info, SimFault::reject(3));
    EXPECT_FALSE(c.arm.setCustomName("x"));
    c.f.sim.script(OKP_ARM_RPC_get_device_info, SimFault::reject(3));
    EXPECT_FALSE(c.arm.setCustomName("y"));  // stored, but not fetched back
}

TEST(ArmInfoTest, SettingsBecomeWhatTheControllerReturned) {
    Connected c;
    DeviceSettings s = c.arm.deviceSettings();
    s.firmware_period_us = 1000;
    s.gravity_scale[2] = 0.5f;
    ASSERT_TRUE(c.arm.setDeviceSettings(s));
    EXPECT_EQ(c.arm.firmwarePeriodUs(), 1000u);
    EXPECT_EQ(c.arm.deviceSettings().gravity_scale[2], 0.5f);
    EXPECT_EQ(c.f.sim.device_settings().firmware_period_us, 1000u);
    // The controller's answer is what is kept, not what was asked for.
    c.f.sim.script(OKP_ARM_RPC_set_device_settings,
                   SimFault::rewrite<set_device_settings_response_value>(
                       [](auto& r) { r.device_settings.firmware_period_us = 4000; }));
    s.firmware_period_us = 500;
    ASSERT_TRUE(c.arm.setDeviceSettings(s));
    EXPECT_EQ(c.arm.firmwarePeriodUs(), 4000u);
    c.f.sim.script(OKP_ARM_RPC_set_device_settings, SimFault::reject(3));
    EXPECT_FALSE(c.arm.setDeviceSettings(s));
    EXPECT_EQ(c.arm.firmwarePeriodUs(), 4000u);
}

// ---------------------------------------------------------------- calls that give up

// Calls queued behind a slow one give up after their wait and are withdrawn, so no slot is kept
// and none of them reaches the controller afterwards. Two waves of six fill every ordinary slot
// but the one the home holds, twice over: had the first wave kept its slots, the second would be
// refused for want of one.
TEST(ArmCommandTest, CallsThatGiveUpLeaveNoSlotBehind) {
    Connected c;
    c.f.sim.script(OKP_ARM_RPC_home, SimFault::delay(3000));
    std::thread homing([&] { EXPECT_NO_THROW(c.arm.home()); });
    ASSERT_TRUE(c.f.sim.wait_for([&] { return c.f.sim.requests(OKP_ARM_RPC_home) == 1; }));
    for (int wave = 0; wave < 2; ++wave) {
        std::vector<std::string> failures(6);
        std::vector<std::thread> callers;
        for (int i = 0; i < 6; ++i) {
            callers.emplace_back([&, i] {
                try {
                    c.arm.enable();
                } catch (const CommandException& e) {
                    failures[i] = e.what();
                }
            });
        }
        for (std::thread& t : callers) t.join();
        for (const std::string& f : failures) {
            EXPECT_EQ(f, "Enable failed (endpoint=3, domain=0, link=0)") << "wave " << wave;
        }
    }
    homing.join();
    EXPECT_NO_THROW(c.arm.enable());
    EXPECT_EQ(c.f.sim.requests(OKP_ARM_RPC_set_arm_mode), 1u);
}

INSTANTIATE_TEST_SUITE_P(Media, ArmOverMediaTest,
                         ::testing::Values(SimMedium::kUdp, SimMedium::kPty),
                         [](const auto& info) { return medium_name(info.param); });

}  // namespace
}  // namespace veltor::test
