// The kit's main job on a connected arm: report the device, run a short joint-velocity control
// loop, then stream through active control, and say how the connection fared. Used by the
// arm_demo program and by the tests, which run it over a serial line.
#pragma once

#include <cstdint>
#include <ostream>

#include "sdk/arm.h"

namespace veltor::example {

struct DemoOptions {
  double loop_seconds = 2.0;    // the blocking joint-velocity loop
  double stream_seconds = 2.0;  // the ActiveControl stream that follows it
  double stream_hz = 500.0;     // the stream's own rate
};

struct DemoReport {
  uint64_t loop_cycles = 0;     // calls of the loop's function = commands it sent
  double loop_seconds = 0.0;
  double state_rate_hz = 0.0;   // as ArmControl saw it at the end of the loop
  double latency_ms = 0.0;
  double jitter_us = 0.0;
  uint64_t stream_commands = 0;
  uint64_t stream_states = 0;   // new states the stream read
  double stream_seconds = 0.0;
};

// Throws what the arm's operations throw.
DemoReport runDemo(Arm& arm, const DemoOptions& options, std::ostream& out);

}  // namespace veltor::example
