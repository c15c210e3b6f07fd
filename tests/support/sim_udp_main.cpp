// The simulated controller as a program: serves the arm protocol over UDP on loopback to a host
// at a fixed address, streaming arm states from the start (a host that learns its peer from the
// first datagram needs the controller to speak first), until SIGINT or SIGTERM or the time limit.
//
//   veltor_sim_udp [--peer-port P] [--status-hz N] [--seconds S]
//                  [--protocol-version MAJOR.MINOR.PATCH] [--capabilities BITS]
//                  [--gripper Q,DQ,TAU] [--grant-ms MS] [--exclusive-lease]
//                  [--hold RPC[:K]] [--answer-held-after MS] [--signal-when-held PID]
//
// The host side is 127.0.0.1:P (default 5080, the kit's UDP port); the controller binds any
// free port on 127.0.0.1. N is 1000 at most (whole milliseconds between states). The device
// information otherwise is the simulated controller's default (protocol 0.0.3, capabilities
// 0x3F: every arm command kind, no gripper); BITS is decimal or 0x-prefixed hexadecimal. The
// gripper reads zeros unless --gripper gives its position, velocity and torque. --grant-ms grants
// every lease for MS instead of the duration asked for; --exclusive-lease refuses a first
// acquire while another lease still runs (a controller that takes one holder at a time). --hold
// never answers the K-th request (the first by default) of the RPC named as in the protocol's
// catalogue (set_arm_mode, get_device_info, ...), or answers it MS after it arrived with
// --answer-held-after; --signal-when-held then sends SIGINT to process PID once that request has
// arrived, so that a host's test can interrupt the very call that waits for it. At the end the
// program prints the states sent, the commands received and the lease durations asked for; on
// SIGUSR1 it prints the lease durations asked for so far, on one line of their own, and goes on.
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "protocol/okp_arm_catalogue.h"
#include "protocol/okp_arm_values.h"
#include "tests/support/sim_controller.h"
#include "tests/support/sim_links.h"

namespace {

// The whole text as an unsigned number (base 10, or 16 after "0x"); false for anything else.
bool parse_number(const char* text, unsigned long long& out) {
    if (*text == '\0' || *text == '-' || *text == '+') return false;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    errno = 0;
    const char* digits = hex ? text + 2 : text;
    if (!std::isxdigit(static_cast<unsigned char>(*digits))) return false;
    out = std::strtoull(digits, &end, hex ? 16 : 10);
    return errno == 0 && *end == '\0';
}

bool parse_version(const std::string& text, uint32_t (&parts)[3]) {
    size_t begin = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t dot = i < 2 ? text.find('.', begin) : text.size();
        if (dot == std::string::npos) return false;
        const std::string part = text.substr(begin, dot - begin);
        unsigned long long n = 0;
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
            !parse_number(part.c_str(), n) || n > 0xFFFFFFFFull) {
            return false;
        }
        parts[i] = static_cast<uint32_t>(n);
        begin = dot + 1;
    }
    return true;
}

bool parse_floats(const std::string& text, float (&values)[3]) {
    const char* p = text.c_str();
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        values[i] = std::strtof(p, &end);
        if (end == p || !std::isfinite(values[i])) return false;
        if (i < 2 && *end != ',') return false;
        p = end + (i < 2 ? 1 : 0);
    }
    return *p == '\0';
}

// "NAME" or "NAME:K" (K from 1) as the RPC's number and K.
bool parse_hold(const char* text, int& rpc, unsigned long long& nth) {
    const char* colon = std::strchr(text, ':');
    const std::string name = colon ? std::string(text, colon) : std::string(text);
    nth = 1;
    if (colon && (!parse_number(colon + 1, nth) || nth == 0 || nth > 1000000)) return false;
    for (int i = 0; i < OKP_ARM_RPC_COUNT; ++i) {
        if (name == okp_arm_rpcs[i].name) {
            rpc = i;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long peer_port = 5080;
    double status_hz = 500.0;
    double seconds = 0.0;
    bool set_version = false, set_capabilities = false, set_gripper = false;
    uint32_t version[3] = {};
    unsigned long long capabilities = 0;
    float gripper[3] = {};
    unsigned long long grant_ms = 0, signal_pid = 0, hold_nth = 0, held_answer_ms = 0;
    int hold_rpc = -1;
    bool exclusive_lease = false;
    bool ok = true;
    for (int i = 1; i < argc && ok; ++i) {
        const std::string a = argv[i];
        if (a == "--peer-port" && i + 1 < argc) {
            peer_port = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--status-hz" && i + 1 < argc) {
            status_hz = std::atof(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--protocol-version" && i + 1 < argc) {
            ok = set_version = parse_version(argv[++i], version);
        } else if (a == "--capabilities" && i + 1 < argc) {
            ok = set_capabilities = parse_number(argv[++i], capabilities);
        } else if (a == "--gripper" && i + 1 < argc) {
            ok = set_gripper = parse_floats(argv[++i], gripper);
        } else if (a == "--grant-ms" && i + 1 < argc) {
            ok = parse_number(argv[++i], grant_ms) && grant_ms > 0 && grant_ms <= 0xFFFFFFFFull;
        } else if (a == "--exclusive-lease") {
            exclusive_lease = true;
        } else if (a == "--answer-held-after" && i + 1 < argc) {
            ok = parse_number(argv[++i], held_answer_ms) && held_answer_ms > 0 &&
                 held_answer_ms <= 0xFFFFFFFFull;
        } else if (a == "--hold" && i + 1 < argc) {
            ok = parse_hold(argv[++i], hold_rpc, hold_nth);
        } else if (a == "--signal-when-held" && i + 1 < argc) {
            ok = parse_number(argv[++i], signal_pid) && signal_pid > 0 && signal_pid < 0x7FFFFFFFull;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        std::fprintf(stderr,
                     "usage: %s [--peer-port P] [--status-hz N] [--seconds S]\n"
                     "       [--protocol-version MAJOR.MINOR.PATCH] [--capabilities BITS]"
                     " [--gripper Q,DQ,TAU] [--grant-ms MS] [--exclusive-lease]\n"
                     "       [--hold RPC[:K]] [--answer-held-after MS] [--signal-when-held PID]\n",
                     argv[0]);
        return 2;
    }
    if (peer_port == 0 || peer_port > 65535 || !(status_hz > 0.0) || status_hz > 1000.0) {
        std::fprintf(stderr, "veltor_sim_udp: bad port or rate\n");
        return 2;
    }
    if ((signal_pid != 0 || held_answer_ms != 0) && hold_rpc < 0) {
        std::fprintf(stderr, "veltor_sim_udp: --signal-when-held and --answer-held-after need --hold\n");
        return 2;
    }

    // Signals are taken by sigwait below, so every thread started from here on blocks them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    veltor::test::SimController::Options o;
    o.threaded = true;
    o.status_period_ms = static_cast<uint32_t>(1000.0 / status_hz + 0.5);
    o.diagnostics_period_ms = 100;
    o.exclusive_lease = exclusive_lease;
    veltor::test::SimController sim(o);
    if (set_version || set_capabilities) {
        device_info_value info = sim.device_info();
        if (set_version) {
            info.protocol_version.major = version[0];
            info.protocol_version.minor = version[1];
            info.protocol_version.patch = version[2];
        }
        if (set_capabilities) info.command_capabilities = capabilities;
        sim.set_device_info(info);
    }
    if (set_gripper) sim.set_gripper_status(gripper[0], gripper[1], gripper[2]);
    if (grant_ms != 0) sim.set_grant_duration(static_cast<uint32_t>(grant_ms));
    if (hold_rpc >= 0) {
        sim.script(hold_rpc, veltor::test::SimFault{}, static_cast<unsigned>(hold_nth - 1));
        sim.script(hold_rpc, held_answer_ms != 0 ? veltor::test::SimFault::delay(
                                                       static_cast<uint32_t>(held_answer_ms))
                                                 : veltor::test::SimFault::never());
    }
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

    // Looks after every step of the controller until the held request is in, or the end.
    std::atomic<bool> ending{false};
    std::thread signaller;
    if (signal_pid != 0) {
        signaller = std::thread([&] {
            while (!ending.load()) {
                if (sim.wait_for([&] { return ending.load() || sim.requests(hold_rpc) >= hold_nth; },
                                 std::chrono::milliseconds(100)) &&
                    !ending.load()) {
                    kill(static_cast<pid_t>(signal_pid), SIGINT);
                    return;
                }
            }
        });
    }

    const auto print_leases = [&](const char* label) {
        std::printf("%s", label);
        for (const veltor::test::SimLeaseRequest& r : sim.lease_requests()) {
            std::printf(" %u", r.duration_ms);
        }
        std::printf("\n");
        std::fflush(stdout);
    };
    // A host's test asks with SIGUSR1 what the controller has seen so far, so that it can wait
    // for a request instead of guessing when it has come.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int sig = 0;
        if (seconds > 0.0) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            timespec limit{};
            limit.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            limit.tv_nsec = static_cast<long>(left.count() % 1000000000);
            sig = sigtimedwait(&stop, nullptr, &limit);
            if (sig < 0 && errno == EINTR) continue;
        } else {
            sigwait(&stop, &sig);
        }
        if (sig != SIGUSR1) break;
        print_leases("lease requests so far (ms):");
    }
    ending.store(true);
    if (signaller.joinable()) signaller.join();
    std::printf("simulated controller: %llu states sent, %zu commands received\n",
                static_cast<unsigned long long>(sim.statuses_sent()), sim.command_count());
    print_leases("lease requests (ms):");
    return 0;
}
