/*
 * Reports a connected arm, drives it through two control styles and returns what it measured.
 * runDemo first prints the identity from deviceInfo, then hands arm.control a callback that
 * returns one JointVel per arm state and copies the connection statistics into the DemoReport on
 * every call. Once that loop has returned, it takes the object from startJointMITControl and polls
 * readOnce and writeOnce on a fixed clock until stream_seconds have passed. Each phase ends with a
 * summary line written to out.
 */
#include "examples/demo.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

namespace veltor::example {

namespace {

using Clock = std::chrono::steady_clock;

// Any firmware type other than the three listed prints as "unknown".
const char* firmwareName(FirmwareType t) {
  switch (t) {
    case FirmwareType::StandardArm: return "standard arm";
    case FirmwareType::MobileArm: return "mobile arm";
    case FirmwareType::CobotArm: return "cobot arm";
    default: return "unknown";
  }
}

std::string version(const Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

DemoReport runDemo(Arm& arm, const DemoOptions& options, std::ostream& out) {
  const DeviceInfo& info = arm.deviceInfo();
  // "0x" plus at most 16 hex digits and the terminator need 19 bytes, so 32 always holds a 64-bit
  // mask.
  char caps[32];
  std::snprintf(caps, sizeof caps, "0x%llx",
                static_cast<unsigned long long>(info.command_capabilities));
  out << "device: " << info.board_name << " \"" << info.custom_name << "\", serial "
      << info.serial_number << ", firmware " << version(info.fw_version) << " ("
      << firmwareName(info.fw_type) << "), protocol " << version(info.protocol_version)
      << ", capabilities " << caps << ", period " << arm.firmwarePeriodUs() << " us\n";

  DemoReport report;

  // A blocking loop: one joint-velocity command per arm state, a slow sine on every joint.
  const Clock::time_point loop_start = Clock::now();
  arm.control([&](const ArmState&, ArmControl& control) {
    JointVel v;
    const double t = secondsSince(loop_start);
    for (size_t j = 0; j < v.dq.size(); ++j) {
      // Amplitude 0.05, frequency 0.5 Hz (a 2 s period), with joint j lagging 0.3 rad per index;
      // joint 0 at t = 0.5 s gives 0.05 * sin(pi/2) = 0.05.
      v.dq[j] = static_cast<float>(0.05 * std::sin(2.0 * M_PI * 0.5 * t + 0.3 * static_cast<double>(j)));
    }
    ++report.loop_cycles;
    // These three are overwritten on every call, so the report keeps only the values from the
    // final cycle.
    report.state_rate_hz = control.receiveHz();
    report.latency_ms = control.estimatedLatency().toMilliseconds();
    report.jitter_us = control.receiveJitterUs();
    // The callback sets motion_finished on the first call at or after loop_seconds.
    if (t >= options.loop_seconds) {
      v.dq.fill(0.0f);  // the last command stops the joints
      v.motion_finished = true;
    }
    return v;
  });
  report.loop_seconds = secondsSince(loop_start);
  char line[256];
  std::snprintf(line, sizeof line,
                "joint-velocity loop: %llu commands in %.2f s; state rate %.1f Hz, estimated "
                "latency %.3f ms, jitter %.1f us\n",
                static_cast<unsigned long long>(report.loop_cycles), report.loop_seconds,
                report.state_rate_hz, report.latency_ms, report.jitter_us);
  out << line;

  // Active control at the caller's own rate: hold the joints where the newest state has them.
  auto active = arm.startJointMITControl();
  // One period is 1 / stream_hz seconds in clock ticks; the default 500 Hz gives 2 ms.
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.stream_hz));
  const Clock::time_point stream_start = Clock::now();
  JointMIT hold;
  hold.kp.fill(20.0f);
  hold.kd.fill(1.0f);
  // Nothing is sent until a state has told where the joints are: holding the zero pose with
  // stiffness would pull the arm there.
  bool placed = false;
  // next advances by whole periods from stream_start rather than from now, so time spent in the
  // body does not drift the schedule; after an overrun, sleep_until returns at once and the
  // following passes catch up.
  for (Clock::time_point next = stream_start; secondsSince(stream_start) < options.stream_seconds;) {
    const ArmState s = active->readOnce();
    // A zero seq counts as no new state and leaves hold.q at the last known pose.
    if (s.seq != 0) {
      ++report.stream_states;
      hold.q = s.q;
      placed = true;
    }
    if (placed) {
      active->writeOnce(hold);
      ++report.stream_commands;
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  report.stream_seconds = secondsSince(stream_start);
  std::snprintf(line, sizeof line,
                "active control (joint MIT at %.0f Hz): %llu commands in %.2f s, %llu new "
                "states read\n",
                options.stream_hz, static_cast<unsigned long long>(report.stream_commands),
                report.stream_seconds, static_cast<unsigned long long>(report.stream_states));
  out << line;
  return report;
}

}  // namespace veltor::example
