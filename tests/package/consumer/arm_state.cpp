// Connects to the controller a URI names, prints its identity and one arm state, and disconnects.
//
//   arm_state URI
#include <veltor/sdk/arm.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URI\n", argv[0]);
    return 2;
  }
  // Arm::create has said on standard error why, when it gives nothing.
  std::unique_ptr<veltor::Arm> arm = veltor::Arm::create(argv[1]);
  if (!arm) return 1;
  try {
    const veltor::DeviceInfo& info = arm->deviceInfo();
    std::printf("device: %s, protocol %u.%u.%u, period %u us\n", info.board_name.c_str(),
                info.protocol_version.major, info.protocol_version.minor,
                info.protocol_version.patch, arm->firmwarePeriodUs());
    // A state is handed out once; until the next one arrives a read gives seq 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    veltor::ArmState state = arm->readOnce();
    while (state.seq == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      state = arm->readOnce();
    }
    if (state.seq == 0) {
      std::fprintf(stderr, "arm_state: no state arrived\n");
      return 1;
    }
    std::printf("state: seq %u, q [%.3f %.3f %.3f %.3f %.3f %.3f]\n", state.seq, state.q[0],
                state.q[1], state.q[2], state.q[3], state.q[4], state.q[5]);
  } catch (const veltor::Exception& e) {
    std::fprintf(stderr, "arm_state: %s\n", e.what());
    return 1;
  }
  arm.reset();  // releases the lease and joins the connection's threads
  std::printf("disconnected\n");
  return 0;
}
