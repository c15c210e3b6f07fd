// The kit's main job against a controller on UDP: connect (identity, protocol version, control
// lease, settings), print the device, run a short joint-velocity control loop and then an
// ActiveControl stream, print how the connection fared, and shut down (the lease released, every
// thread joined).
//
//   arm_demo [udp://ADDRESS:PORT] [--loop-seconds S] [--stream-seconds S]
//
// The address and port are the local ones to bind (default udp://127.0.0.1:5080); the controller
// is learnt from its first datagram. With no hardware, scripts/run-example.sh starts the
// simulated controller program against this default.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "examples/demo.h"
#include "sdk/arm_impl.h"
#include "sdk/transport.h"

namespace {

// "udp://HOST[:PORT]", split at the last ':' (port 5080 when absent).
std::unique_ptr<veltor::Arm> connectUdp(const std::string& uri) {
  const std::string scheme = "udp://";
  if (uri.rfind(scheme, 0) != 0) throw std::invalid_argument("not a udp:// URI: " + uri);
  std::string host = uri.substr(scheme.size());
  unsigned long port = 5080;
  if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = std::stoul(host.substr(colon + 1));
    host.resize(colon);
  }
  auto transport = std::make_unique<veltor::UdpTransport>(host, static_cast<uint16_t>(port),
                                                          std::chrono::milliseconds(1000));
  auto impl = std::make_shared<veltor::ArmImpl>(std::move(transport), std::string());
  return std::make_unique<veltor::Arm>(std::move(impl));
}

}  // namespace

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
      std::fprintf(stderr, "usage: %s [udp://ADDRESS:PORT] [--loop-seconds S] [--stream-seconds S]\n",
                   argv[0]);
      return 2;
    }
  }
  std::unique_ptr<veltor::Arm> arm;
  try {
    arm = connectUdp(uri);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "arm_demo: cannot connect to %s: %s\n", uri.c_str(), e.what());
    return 1;
  }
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
