// The simulated controller as a program: serves the arm protocol over UDP on loopback to a host
// at a fixed address, streaming arm states from the start (a host that learns its peer from the
// first datagram needs the controller to speak first), until SIGINT or SIGTERM or the time limit.
//
//   veltor_sim_udp [--peer-port P] [--status-hz N] [--seconds S]
//
// The host side is 127.0.0.1:P (default 5080, the kit's UDP port); the controller binds any
// free port on 127.0.0.1. N is 1000 at most (whole milliseconds between states).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/sim_controller.h"
#include "tests/support/sim_links.h"

int main(int argc, char** argv) {
    unsigned long peer_port = 5080;
    double status_hz = 500.0;
    double seconds = 0.0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--peer-port" && i + 1 < argc) {
            peer_port = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--status-hz" && i + 1 < argc) {
            status_hz = std::atof(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--peer-port P] [--status-hz N] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (peer_port == 0 || peer_port > 65535 || !(status_hz > 0.0) || status_hz > 1000.0) {
        std::fprintf(stderr, "veltor_sim_udp: bad port or rate\n");
        return 2;
    }

    // Signals are taken by sigwait below, so every thread started from here on blocks them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    veltor::test::SimController::Options o;
    o.threaded = true;
    o.status_period_ms = static_cast<uint32_t>(1000.0 / status_hz + 0.5);
    o.diagnostics_period_ms = 100;
    veltor::test::SimController sim(o);
    veltor::test::SimUdpLink link(sim, "127.0.0.1", "127.0.0.1", static_cast<uint16_t>(peer_port));
    if (!link.ok()) {
        std::fprintf(stderr, "veltor_sim_udp: %s\n", link.error().message().c_str());
        return 1;
    }
    if (sim.start() != 0) {
        std::fprintf(stderr, "veltor_sim_udp: the controller did not start\n");
        return 1;
    }
    std::printf("simulated controller on 127.0.0.1:%u, states every %u ms to 127.0.0.1:%lu\n",
                link.port(), o.status_period_ms, peer_port);
    std::fflush(stdout);

    if (seconds > 0.0) {
        timespec limit{};
        limit.tv_sec = static_cast<time_t>(seconds);
        limit.tv_nsec = static_cast<long>((seconds - static_cast<double>(limit.tv_sec)) * 1e9);
        sigtimedwait(&stop, nullptr, &limit);
    } else {
        int sig = 0;
        sigwait(&stop, &sig);
    }
    std::printf("simulated controller: %llu states sent, %zu commands received\n",
                static_cast<unsigned long long>(sim.statuses_sent()), sim.command_count());
    return 0;
}
