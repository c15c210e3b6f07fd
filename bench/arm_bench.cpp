// Arm connection speed, each figure beside a baseline measured in the same run:
//   - a joint-velocity control loop against the simulated controller over UDP loopback, the
//     controller streaming states at 500 Hz and at 1 kHz: the states that produced no command
//     (the goal is none), p50 and p99 from the controller sending a state to receiving the
//     command that state caused, and the host's allocations per cycle (the goal is zero); once
//     with the executor seeing datagrams only at its 1 ms poll of the socket ("poll") and once
//     woken by their arrival ("wake"); beside a raw UDP ping-pong of a status-sized datagram;
//   - readOnce from one thread and from two at once, beside a locked copy of a state;
//   - the connection's handling of one incoming state (the status callback: store, estimator,
//     wake-up), beside the same locked copy.
//
// Each loop runs 3 s after a 0.5 s warm-up; `--arm_loop_seconds=60` (given to this program
// alone, not through scripts/bench.sh) makes it 60 s.
//
// The simulated controller runs on a thread of its own, stepped by hand, its allocations not
// counted; the command carries the sequence number of the state it answers in dq[0].
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "bench/support/ratio_reporter.h"
#include "bench/support/sim_rig.h"
#include "bench/support/udp_loopback.h"
#include "protocol/okp_arm_messages.h"
#include "sdk/arm.h"
#include "sdk/arm_impl.h"
#include "tests/support/arm_sim.h"
#include "tests/support/link_wire.h"
#include "tests/support/sim_controller.h"

namespace {

using namespace std::chrono_literals;
using veltor::bench::now_ns;

double g_loop_seconds = 3.0;
constexpr double kWarmupSeconds = 0.5;

using veltor::bench::Controller;
using veltor::bench::Rig;

// ---------------------------------------------------------------- the control loop

void BM_JointVelocityLoopOverUdp(benchmark::State& st) {
    const double rate = static_cast<double>(st.range(0));
    const bool wake = st.range(1) != 0;
    Rig rig(rate, wake);
    if (!rig.ok()) {
        st.SkipWithError("connection failed");
        return;
    }
    for (auto _ : st) {
        uint64_t cycles = 0, window_cycles = 0;
        uint32_t first = 0, last = 0;
        uint64_t allocs_at_start = 0, allocs_at_end = 0;
        const int64_t start = now_ns();
        const int64_t open = start + static_cast<int64_t>(kWarmupSeconds * 1e9);
        const int64_t close = open + static_cast<int64_t>(g_loop_seconds * 1e9);
        int64_t opened_at = 0, closed_at = 0;
        rig.arm->control([&](const veltor::ArmState& s, veltor::ArmControl&) {
            veltor::JointVel v;
            v.dq[0] = static_cast<float>(s.seq);  // exact up to 2^24
            ++cycles;
            const int64_t t = now_ns();
            if (first == 0 && t >= open) {
                first = s.seq;
                opened_at = t;
                allocs_at_start = veltor::bench::allocations();
            }
            if (first != 0) {
                ++window_cycles;
                last = s.seq;
            }
            if (t >= close) {
                allocs_at_end = veltor::bench::allocations();
                closed_at = t;
                v.motion_finished = true;
            }
            return v;
        });
        // The last command is on its way to the controller.
        rig.controller.wait_answered(last);
        Controller::Window w = rig.controller.window(first, last, static_cast<int64_t>(1e9 / rate));
        st.SetIterationTime(static_cast<double>(closed_at - opened_at) * 1e-9);
        st.counters["states"] = static_cast<double>(w.states);
        st.counters["no_command"] = static_cast<double>(w.missed);
        st.counters["no_command_pct"] = w.states ? 100.0 * static_cast<double>(w.missed) / w.states : 0;
        st.counters["p50_us"] = w.latencies.quantile_us(0.50);
        st.counters["p99_us"] = w.latencies.quantile_us(0.99);
        st.counters["cycles"] = static_cast<double>(window_cycles);
        st.counters["allocs/cycle"] =
            window_cycles ? static_cast<double>(allocs_at_end - allocs_at_start) / window_cycles : 0;
    }
}

// A status as the controller sends it, framed: the datagram the ping-pong bounces.
size_t status_frame_size() {
    return veltor::test::encode_frame(veltor::test::arm_config(1), QN_FRAME_DATA, 0, 0x6001, 0, 0,
                                      veltor::test::Bytes(OKP_ARM_MAX_ENCODED_arm_status, 0x5A))
        .size();
}

void BM_RawUdpPingPong(benchmark::State& st) {
    veltor::bench::raw_udp_ping_pong(st, status_frame_size());
}

// ---------------------------------------------------------------- state handling

// One connection for the state benchmarks (made once, by whichever thread comes first); the
// controller sends nothing once it is made.
std::unique_ptr<Rig> g_quiet;
std::once_flag g_quiet_once;

Rig& quiet_rig() {
    std::call_once(g_quiet_once, [] {
        g_quiet = std::make_unique<Rig>(500, true);
        g_quiet->controller.set_rate(0);
    });
    return *g_quiet;
}

void BM_ReadOnce(benchmark::State& st) {
    Rig& rig = quiet_rig();
    if (!rig.ok()) {
        st.SkipWithError("connection failed");
        return;
    }
    for (auto _ : st) benchmark::DoNotOptimize(rig.impl->readOnce());
}

std::mutex g_baseline_mutex;
veltor::ArmState g_baseline_state;

void BM_BaselineLockedStateCopy(benchmark::State& st) {
    for (auto _ : st) {
        veltor::ArmState s;
        {
            std::lock_guard<std::mutex> lock(g_baseline_mutex);
            s = g_baseline_state;
        }
        benchmark::DoNotOptimize(s);
    }
}

void BM_IncomingState(benchmark::State& st) {
    Rig& rig = quiet_rig();
    if (!rig.ok()) {
        st.SkipWithError("connection failed");
        return;
    }
    veltor::detail::OkpArmStatusSnapshot snap{};
    snap.q[0] = 0.5f;
    uint64_t stamp = uint64_t{1} << 40;
    veltor::bench::AllocProbe allocs(st);
    for (auto _ : st) {
        snap.slot_sequence = ++stamp;
        snap.latency_reference_us = veltor::detail::s_nowUs();
        veltor::ArmImpl::s_onArmStatus(rig.impl.get(), snap);
    }
    allocs.require_none("allocs/state");
}

class Ratios : public veltor::bench::RatioReporter {
    void print_ratios() override {
        std::printf("\n%-48s %14s %14s %10s\n", "figure (mean)", "kit ns", "baseline ns", "ratio");
        auto row = [&](const std::string& label, const std::string& a, const std::string& b) {
            const auto x = fastest(a);
            const auto y = fastest(b);
            if (x && y) std::printf("%-48s %14.1f %14.1f %9.2fx\n", label.c_str(), *x, *y, *x / *y);
        };
        row("readOnce / locked copy", "BM_ReadOnce/threads:1", "BM_BaselineLockedStateCopy/threads:1");
        row("readOnce, 2 threads / locked copy, 2 threads", "BM_ReadOnce/threads:2",
            "BM_BaselineLockedStateCopy/threads:2");
        row("incoming state / locked copy", "BM_IncomingState",
            "BM_BaselineLockedStateCopy/threads:1");
        std::printf("\nThe loop's p50/p99 (state sent -> its command received) stand beside the\n"
                    "raw ping-pong's p50/p99 in the counters above.\n");
    }
};

}  // namespace

BENCHMARK(BM_JointVelocityLoopOverUdp)
    ->ArgNames({"rate", "wake"})
    ->Args({500, 0})
    ->Args({500, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawUdpPingPong)->UseManualTime()->Iterations(20000);
BENCHMARK(BM_ReadOnce)->Threads(1)->Threads(2);
BENCHMARK(BM_BaselineLockedStateCopy)->Threads(1)->Threads(2);
BENCHMARK(BM_IncomingState);

int main(int argc, char** argv) {
    // Our own flag first, so that the benchmark library does not refuse it.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string flag = "--arm_loop_seconds=";
        if (a.rfind(flag, 0) == 0) {
            g_loop_seconds = std::max(0.5, std::atof(a.c_str() + flag.size()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    Ratios reporter;
    const int rc = veltor::bench::run(argc, argv, reporter);
    g_quiet.reset();
    return rc;
}
