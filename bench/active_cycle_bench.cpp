// One active-control cycle in C++, the baseline of bench/active_cycle_python_bench.py: a
// JointMIT stream against the simulated controller over UDP loopback, at the controller's
// default 500 Hz. A cycle is what a program does with each new state: readOnce (the one that
// returned it), the reads of q, dq and tau, the five array fields and the flag of the command
// set, writeOnce. The reads that found nothing new are not cycles and are not timed. Reported:
// p50 and p99 of a cycle, and the cycles measured.
//
//   active_cycle_bench [--arm_uri=udp://127.0.0.1:P] [--cycle_seconds=S] [benchmark flags]
//
// With --arm_uri the program connects to a controller that is already running (the Python
// script starts the simulated controller program and gives its URI, so that both languages
// meet the same controller in one run); without it, the simulated controller runs in this
// process on a free loopback port. Each run measures for S seconds (default 3) after 0.5 s of
// warm-up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/support/latency_samples.h"
#include "bench/support/udp_loopback.h"
#include "sdk/arm.h"
#include "tests/support/sim_controller.h"
#include "tests/support/sim_links.h"

namespace {

using veltor::bench::now_ns;

std::string g_uri;
double g_cycle_seconds = 3.0;
constexpr double kWarmupSeconds = 0.5;

// The simulated controller in this process, streaming to a free loopback port where the host
// binds next.
struct InProcessController {
    InProcessController() : sim(options()) {
        {
            veltor::bench::Socket probe(false);
            if (!probe.ok) return;
            port = ntohs(probe.self.sin_port);
        }
        link = std::make_unique<veltor::test::SimUdpLink>(sim, "127.0.0.1", "127.0.0.1", port);
        if (!link->ok() || sim.start() != 0) link.reset();
    }
    ~InProcessController() { sim.stop(); }

    static veltor::test::SimController::Options options() {
        veltor::test::SimController::Options o;
        o.threaded = true;
        o.status_period_ms = 2;
        o.diagnostics_period_ms = 100;
        return o;
    }
    bool ok() const { return link != nullptr; }
    std::string uri() const { return "udp://127.0.0.1:" + std::to_string(port); }

    veltor::test::SimController sim;
    uint16_t port = 0;
    std::unique_ptr<veltor::test::SimUdpLink> link;
};

void BM_ActiveJointMITCycle(benchmark::State& st) {
    std::unique_ptr<InProcessController> own;
    std::string uri = g_uri;
    if (uri.empty()) {
        own = std::make_unique<InProcessController>();
        if (!own->ok()) {
            st.SkipWithError("the simulated controller did not start");
            return;
        }
        uri = own->uri();
    }
    std::unique_ptr<veltor::Arm> arm = veltor::Arm::create(uri);
    if (!arm) {
        st.SkipWithError("connection failed");
        return;
    }
    auto active = arm->startJointMITControl();
    std::array<float, 6> kp{}, kd{};
    kp.fill(20.0f);
    kd.fill(1.0f);
    veltor::JointMIT command;

    for (auto _ : st) {
        veltor::bench::Samples samples;
        const int64_t open = now_ns() + static_cast<int64_t>(kWarmupSeconds * 1e9);
        const int64_t close = open + static_cast<int64_t>(g_cycle_seconds * 1e9);
        for (int64_t t = now_ns(); t < close; t = now_ns()) {
            const veltor::ArmState state = active->readOnce();
            if (state.seq == 0) continue;
            const std::array<float, 6> q = state.q, dq = state.dq, tau = state.tau;
            command.q = q;
            command.dq = dq;
            command.tau = tau;
            command.kp = kp;
            command.kd = kd;
            command.firmware_gravity = false;
            active->writeOnce(command);
            const int64_t done = now_ns();
            if (t >= open) samples.add(done - t);
        }
        st.SetIterationTime(g_cycle_seconds);
        st.counters["cycles"] = static_cast<double>(samples.v.size());
        samples.report(st);
    }
}

}  // namespace

BENCHMARK(BM_ActiveJointMITCycle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Our own flags first, so that the benchmark library does not refuse them.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string uri_flag = "--arm_uri=", seconds_flag = "--cycle_seconds=";
        if (a.rfind(uri_flag, 0) == 0) {
            g_uri = a.substr(uri_flag.size());
        } else if (a.rfind(seconds_flag, 0) == 0) {
            g_cycle_seconds = std::max(0.5, std::atof(a.c_str() + seconds_flag.size()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
