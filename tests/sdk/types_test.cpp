/*
 * Checks the SDK's plain records and its exception family. It covers the defaults of freshly
 * constructed settings, info, diagnostics and state records, the Finishable base shared by command
 * records, Duration's unit conversions, which protocol versions are accepted, and that each listed
 * exception type derives from Exception.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "sdk/exception.h"
#include "sdk/types.h"

namespace veltor {
namespace {

TEST(SdkRecords, DefaultsAreThoseOfAFreshController) {
  DeviceSettings settings;
  EXPECT_EQ(settings.firmware_period_us, 2000u);
  for (float g : settings.gravity_scale) EXPECT_EQ(g, 0.0f);
  for (const auto& t : settings.torque_fold) {
    EXPECT_EQ(t.continuous_torque, 0.0f);
    EXPECT_EQ(t.torque_ramp_rate, 0.0f);
  }
  for (const auto& l : settings.joint_limits) EXPECT_EQ(l.max, 0.0f);

  DeviceInfo info;
  EXPECT_EQ(info.fw_type, FirmwareType::Unknown);
  // The cast pins the numeric value behind FirmwareType::Unknown at 255, so renumbering the enum
  // fails here even when the enumerator comparison above still passes.
  EXPECT_EQ(static_cast<int>(info.fw_type), 255);
  EXPECT_TRUE(info.board_name.empty());
  EXPECT_TRUE(info.custom_name.empty());
  EXPECT_TRUE(info.serial_number.empty());
  EXPECT_EQ(info.command_capabilities, 0u);

  ArmDiagnostics diag;
  EXPECT_EQ(diag.bus_state, BusState::Unknown);
  EXPECT_FALSE(diag.bus_healthy);
  EXPECT_EQ(diag.uptime_s + diag.tick_count + diag.mode_entry_ms, 0u);
  EXPECT_FALSE(diag.joints[5].healthy);
  EXPECT_EQ(diag.gripper.temp_c, 0.0f);

  ArmState state;
  EXPECT_EQ(state.time, 0.0);
  EXPECT_EQ(state.O_T_EE[15], 0.0f);
}

// Setting motion_finished through the JointMIT and reading it back through a Finishable reference
// shows the flag lives in the shared base. The static_asserts are checked at compile time, so a
// broken hierarchy stops the build rather than the run.
TEST(SdkRecords, CommandRecordsStartWithTheFinishedFlag) {
  JointMIT cmd;
  cmd.motion_finished = true;
  EXPECT_FALSE(cmd.firmware_gravity);
  Finishable& base = cmd;
  EXPECT_TRUE(base.motion_finished);
  static_assert(std::is_base_of_v<Finishable, CartesianVelocities>);
  // Being trivially copyable, JointPVT may be copied byte for byte, for example with memcpy.
  static_assert(std::is_trivially_copyable_v<JointPVT>);
}

TEST(SdkRecords, DurationConversions) {
  // 10999 µs traced: 10.999 ms and 0.010999 s, while toMicroseconds gives back exactly 10999, so
  // the integer count keeps the value without rounding. A default Duration is zero.
  Duration d = Duration::fromMicroseconds(10999);
  EXPECT_DOUBLE_EQ(d.toMilliseconds(), 10.999);
  EXPECT_DOUBLE_EQ(d.toSeconds(), 0.010999);
  EXPECT_EQ(d.toMicroseconds(), 10999u);
  EXPECT_EQ(Duration{}.toMicroseconds(), 0u);
}

// Only major 0 with minor 0 is accepted, whatever the patch, up to the full 32-bit 0xFFFFFFFF. A
// minor of 1 or a major of 1 is refused.
TEST(SdkRecords, ProtocolVersionRule) {
  struct Case {
    Version v;
    bool accepted;
  } cases[] = {
      {{0, 0, 0}, true}, {{0, 0, 9}, true}, {{0, 0, 0xFFFFFFFF}, true},
      {{0, 1, 0}, false}, {{1, 0, 0}, false}, {{1, 1, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isProtocolVersionCompatible(c.v), c.accepted)
        << c.v.major << "." << c.v.minor << "." << c.v.patch;
  }
}

// A NetworkException caught as Exception keeps both its message and its error_code. A
// CommandException is caught as std::runtime_error, so the family can be caught at the standard
// level too.
TEST(SdkExceptions, FamilyCatchesAtEveryLevel) {
  const std::error_code code(5, std::generic_category());
  try {
    throw NetworkException("link down", code);
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "link down");
    const auto* net = dynamic_cast<const NetworkException*>(&e);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->code(), code);
  }
  try {
    throw CommandException("Enable failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Enable failed");
  }
  static_assert(std::is_base_of_v<Exception, ProtocolException>);
  static_assert(std::is_base_of_v<Exception, IncompatibleVersionException>);
  static_assert(std::is_base_of_v<Exception, ControlException>);
  static_assert(std::is_base_of_v<Exception, InvalidOperationException>);
  static_assert(std::is_base_of_v<Exception, RealtimeException>);
  // Without an error_code argument, a NetworkException carries a code whose value is 0.
  EXPECT_EQ(NetworkException("x").code().value(), 0);
}

}  // namespace
}  // namespace veltor
