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

// ---------------------------------------------------------------- the controller side

// A manual SimController behind a plain socket, driven by a thread of its own: it sends a state
// every 1/rate seconds (0: none), feeds what arrives to the controller and steps it. It learns
// where to send once the host's transport has attached.
class Controller {
public:
    explicit Controller(double rate_hz) : sock_(true), sim_(manual()), rate_hz_(rate_hz) {
        sent_ns_.assign(kCapacity, 0);
        answered_.assign(kCapacity, 0);
        latencies_.reserve(kCapacity);
        sim_.set_output([this](const uint8_t* p, size_t n) { sock_.send_to(to_host_, p, n); });
        sim_.set_command_observer([this](const veltor::test::SimCommand& c) { observe(c); });
        thread_ = std::thread([this] { run(); });
    }
    ~Controller() {
        stop_.store(true);
        thread_.join();
    }

    bool ok() const { return sock_.ok; }
    void attach(uint16_t host_port) { host_port_.store(host_port); }
    void set_rate(double hz) { rate_hz_.store(hz); }

    struct Window {
        uint64_t states = 0;  // sent with a sequence number in the window
        uint64_t missed = 0;  // of those, answered by no command
        double p50_us = 0, p99_us = 0;
    };
    // The states with sequence numbers first..last and the commands they caused.
    Window window(uint32_t first, uint32_t last) {
        std::lock_guard<std::mutex> lock(mutex_);
        Window w;
        veltor::bench::Samples s(latencies_.size());
        for (const Latency& l : latencies_) {
            if (l.seq >= first && l.seq <= last) s.add(l.ns);
        }
        for (uint32_t q = first; q <= last && q < kCapacity; ++q) {
            if (sent_ns_[q] == 0) continue;
            ++w.states;
            w.missed += answered_[q] == 0;
        }
        w.p50_us = s.quantile_us(0.50);
        w.p99_us = s.quantile_us(0.99);
        return w;
    }
    // Whether the command answering state `seq` has arrived.
    bool answered(uint32_t seq) {
        std::lock_guard<std::mutex> lock(mutex_);
        return seq < kCapacity && answered_[seq] != 0;
    }

private:
    static constexpr uint32_t kCapacity = 1u << 20;  // states: over 17 min at 1 kHz
    struct Latency {
        uint32_t seq;
        int64_t ns;
    };

    static veltor::test::SimController::Options manual() {
        veltor::test::SimController::Options o;
        o.threaded = false;
        o.diagnostics_period_ms = 100;
        return o;
    }

    static uint32_t ms(int64_t ns) { return static_cast<uint32_t>(ns / 1000000); }

    // Steps the controller; a state it sent in that step is stamped with the time it left.
    void step() {
        const uint64_t before = sim_.statuses_sent();
        sim_.step(ms(now_ns()));
        const uint64_t after = sim_.statuses_sent();
        if (after == before) return;
        const int64_t t = now_ns();
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint64_t q = before + 1; q <= after && q < kCapacity; ++q) sent_ns_[q] = t;
    }

    // On this thread, inside feed() or step(), under the controller's lock.
    void observe(const veltor::test::SimCommand& c) {
        if (c.message_id != OKP_ARM_ID_joint_velocity_command) return;
        joint_velocity_command_view v{};
        if (joint_velocity_command_decode(c.payload.data(), c.payload.size(), &v) != OKP_ARM_CODEC_OK) {
            return;
        }
        const int64_t t = now_ns();
        const auto seq = static_cast<uint32_t>(v.dq[0]);
        std::lock_guard<std::mutex> lock(mutex_);
        if (seq == 0 || seq >= kCapacity || sent_ns_[seq] == 0 || answered_[seq] != 0) return;
        answered_[seq] = 1;
        if (latencies_.size() < latencies_.capacity()) latencies_.push_back({seq, t - sent_ns_[seq]});
    }

    void run() {
        veltor::bench::ExcludeThisThread not_counted;
        while (!stop_.load() && host_port_.load() == 0) std::this_thread::sleep_for(100us);
        to_host_ = veltor::bench::loopback(host_port_.load());
        int64_t next = now_ns();
        uint8_t buf[2048];
        while (!stop_.load()) {
            const double rate = rate_hz_.load();
            const int64_t period = rate > 0 ? static_cast<int64_t>(1e9 / rate) : 1000000;
            int64_t t = now_ns();
            if (rate > 0 && t >= next) {
                sim_.send_status_now();
                step();
                next += period;
                if (next < t) next = t + period;  // fell behind: skip, never burst
            } else if (rate <= 0) {
                next = t + period;
            }
            t = now_ns();
            const int64_t wait = std::max<int64_t>(0, next - t);
            timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
            pollfd p{sock_.fd, POLLIN, 0};
            ::ppoll(&p, 1, &ts, nullptr);
            bool got = false;
            for (ssize_t n; (n = ::recv(sock_.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
                sim_.feed(buf, static_cast<size_t>(n));
                got = true;
            }
            if (got) step();
        }
    }

    veltor::bench::Socket sock_;
    sockaddr_in to_host_{};
    veltor::test::SimController sim_;
    std::atomic<double> rate_hz_;
    std::atomic<uint16_t> host_port_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // the stamps and samples below, read by the benchmark's thread
    std::vector<int64_t> sent_ns_;
    std::vector<uint8_t> answered_;
    std::vector<Latency> latencies_;
    std::thread thread_;
};

// A connection to a Controller over UDP loopback.
struct Rig {
    Rig(double rate_hz, bool wake) : controller(rate_hz) {
        if (!controller.ok()) return;
        try {
            auto transport = std::make_unique<veltor::test::AttachingUdpTransport>(
                "127.0.0.1", [this](uint16_t port) { controller.attach(port); }, wake);
            impl = std::make_shared<veltor::ArmImpl>(std::move(transport), std::string());
            arm = std::make_unique<veltor::Arm>(impl);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "rig: %s\n", e.what());
        }
    }
    ~Rig() {
        arm.reset();
        impl.reset();
    }
    bool ok() const { return arm != nullptr; }

    Controller controller;
    std::shared_ptr<veltor::ArmImpl> impl;
    std::unique_ptr<veltor::Arm> arm;
};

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
        const int64_t give_up = now_ns() + 1000000000;
        while (!rig.controller.answered(last) && now_ns() < give_up) std::this_thread::sleep_for(1ms);
        const Controller::Window w = rig.controller.window(first, last);
        st.SetIterationTime(static_cast<double>(closed_at - opened_at) * 1e-9);
        st.counters["states"] = static_cast<double>(w.states);
        st.counters["no_command"] = static_cast<double>(w.missed);
        st.counters["no_command_pct"] = w.states ? 100.0 * static_cast<double>(w.missed) / w.states : 0;
        st.counters["p50_us"] = w.p50_us;
        st.counters["p99_us"] = w.p99_us;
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
