// The kit's main job against a controller: connect (identity, protocol version, control
// lease, settings), print the device, run a short joint-velocity control loop and then an
// ActiveControl stream, print how the connection fared, and shut down (the lease released, every
// thread joined).
//
//   arm_demo [URI] [--loop-seconds S] [--stream-seconds S]
//
// URI is anything Arm::create takes; by default udp://127.0.0.1:5080, the local address and port
// to bind (the controller is learnt from its first datagram). With no hardware,
// scripts/run-example.sh starts the simulated controller program against this default.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "examples/demo.h"
#include "sdk/arm.h"

int main(int argc, char** argv) {
  std::string uri = "udp://127.0.0.1:5080";
  veltor::example::DemoOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--loop-seconds" && i + 1 < argc) {
      options.loop_seconds = std::atof(argv[++i]);
    } else if (a == "--stream-seconds" && i + 1 < argc) {
      options.stream_seconds = std::atof(argv[++i]);
    } else if (a.rfind("--", 0) != 0) {
      uri = a;
    } else {
      std::fprintf(stderr, "usage: %s [URI] [--loop-seconds S] [--stream-seconds S]\n", argv[0]);
      return 2;
    }
  }
  // Arm::create has said on standard error why, when it gives nothing.
  std::unique_ptr<veltor::Arm> arm = veltor::Arm::create(uri);
  if (!arm) return 1;
  std::printf("connected over %s\n", uri.c_str());
  int rc = 0;
  try {
    veltor::example::runDemo(*arm, options, std::cout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "arm_demo: %s\n", e.what());
    rc = 1;
  }
  arm.reset();  // releases the lease and joins the connection's threads
  std::printf("disconnected\n");
  return rc;
}
