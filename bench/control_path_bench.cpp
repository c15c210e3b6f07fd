// The path of one state through the kit, beside a bare UDP loop on the same machine in the same
// run. Both sides face the same simulated controller, which streams states over UDP loopback at
// 1 kHz and records, per state, when it left and when the command that answers it arrived (the
// command carries the state's sequence number in dq[0]).
//
//   bare: one thread, recv then send: it decodes each state's frame and sequence number and
//         sends back a joint-velocity command frame of its own, with no threads in between;
//   kit:  Arm::control with a joint-velocity command per state.
//
// Figures, each for both sides and as the kit's over the bare loop's:
//   - BM_Loop1kHz: states answered late (after the next state was due) or not at all, the state
//     to command p50 and p99, the CPU per second and the system calls per state of the side's
//     own threads (the kit's loop thread and executor; the bare thread); blocks of the two sides
//     alternate, so that a disturbance of the machine falls on both;
//   - BM_IdleConnected: the CPU per second of a connection with no loop and no telemetry, its
//     lease renewed, beside a bare thread that sleeps on its socket with the same one-second
//     timer;
//   - BM_RemoteCall: a remote call (reading a motor register) beside one request/response
//     datagram pair between two threads;
//   - BM_Arms/N: N arms at 1 kHz at once (N loops beside N bare loops), states late or missed.
//
// The controllers' threads are the controllers' own and are not counted. The system calls are
// counted by the kernel's tracepoint through perf events (as root, or with perf_event_paranoid
// allowing it); where that is not allowed they show as -1.
//
// Flags of this program (not of scripts/bench.sh): --block_seconds=S (2), --rounds=R (4),
// --idle_seconds=S (5), --calls=N (2000).
#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "bench/support/host_cost.h"
#include "bench/support/latency_samples.h"
#include "bench/support/ratio_reporter.h"
#include "bench/support/sim_rig.h"
#include "bench/support/udp_loopback.h"
#include "link/qn_frame.h"
#include "protocol/okp_arm_messages.h"
#include "sdk/arm.h"
#include "sdk/arm_impl.h"

namespace {

using namespace std::chrono_literals;
using veltor::bench::Controller;
using veltor::bench::HostCost;
using veltor::bench::now_ns;
using veltor::bench::Rig;

double g_block_seconds = 2.0;
int g_rounds = 4;
double g_idle_seconds = 5.0;
int g_calls = 2000;
constexpr double kBlockWarmupSeconds = 0.2;
constexpr double kRateHz = 1000.0;
constexpr int64_t kPeriodNs = 1000000;

// ---------------------------------------------------------------- the bare loop

// One thread on a socket of its own: while active it answers every state the controller sends
// with a joint-velocity command frame carrying the state's sequence number; otherwise it sleeps
// on its socket with a one-second timer, sending one small datagram to the controller at each
// (the bare counterpart of a lease renewal).
class BareHost {
public:
    explicit BareHost(Controller& controller) : sock_(false) {
        to_controller_ = veltor::bench::loopback(controller.port());
        controller.attach(ntohs(sock_.self.sin_port));
        thread_ = std::thread([this] { run(); });
        while (tid_.load() == 0) std::this_thread::yield();
    }
    ~BareHost() {
        stop_.store(true);
        thread_.join();
    }
    void set_active(bool on) { active_.store(on); }
    pid_t tid() const { return tid_.load(); }

private:
    void run() {
        tid_.store(veltor::bench::this_thread_id());
        uint8_t in[2048], raw[2048], payload[512], out[1024];
        bool was_active = true;
        while (!stop_.load()) {
            // A blocking receive with a timeout: one call per state, as a bare loop would.
            const bool active = active_.load();
            if (active != was_active) {
                timeval tv{active ? 0 : 1, active ? 100000 : 0};
                ::setsockopt(sock_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                was_active = active;
            }
            const ssize_t n = ::recv(sock_.fd, in, sizeof in, 0);
            if (n < 0 && !active) {
                const uint8_t tick[8] = {1, 1, 1, 1, 1, 1, 1, 0};
                sock_.send_to(to_controller_, tick, sizeof tick);
                continue;
            }
            if (n <= 1 || !active) continue;
            answer(in, static_cast<size_t>(n), raw, payload, out);
        }
    }

    void answer(const uint8_t* in, size_t n, uint8_t* raw, uint8_t* payload, uint8_t* out) {
        size_t raw_len = 0;
        if (qn_cobs_decode(in, n - 1, raw, 2048, &raw_len) != QN_OK) return;
        qn_frame_view_t f{};
        if (qn_frame_decode(raw, raw_len, QN_CRC_NONE, &f) != QN_OK ||
            f.msg_id != OKP_ARM_ID_arm_status) {
            return;
        }
        arm_status_view s{};
        if (arm_status_decode(f.payload, f.payload_len, &s) != OKP_ARM_CODEC_OK || !s.has_seq) return;
        joint_velocity_command_view v{};
        joint_velocity_command_clear(&v);
        v.has_dq = v.has_joint_mask = v.has_command_sequence = v.has_timestamp_us = 1;
        v.has_command_token = 1;  // a field every command carries; no lease behind it here
        v.dq[0] = static_cast<float>(s.seq);
        v.joint_mask = 0x3F;
        v.command_sequence = ++sequence_;
        v.timestamp_us = static_cast<uint64_t>(now_ns() / 1000);
        uint64_t len = 0;
        if (joint_velocity_command_encode(&v, payload, 512, &len) != OKP_ARM_CODEC_OK) return;
        qn_frame_t frame{};
        frame.kind = QN_FRAME_DATA;
        frame.msg_id = OKP_ARM_ID_joint_velocity_command;
        frame.payload = payload;
        frame.payload_len = static_cast<size_t>(len);
        size_t out_len = 0;
        if (qn_frame_encode(&frame, QN_FRAMING_COBS, out, 1024, &out_len) != QN_OK) return;
        sock_.send_to(to_controller_, out, out_len);
    }

    veltor::bench::Socket sock_;
    sockaddr_in to_controller_{};
    std::atomic<bool> active_{false};
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    uint32_t sequence_ = 0;
    std::thread thread_;
};

// ---------------------------------------------------------------- one side's block

struct Totals {
    uint64_t states = 0, missed = 0, late = 0;
    double cpu_ns = 0, seconds = 0;
    uint64_t syscalls = 0;
    bool syscalls_known = true;
    veltor::bench::Samples latencies{1 << 20};

    void add(Controller::Window& w) {
        states += w.states;
        missed += w.missed;
        late += w.late;
        for (int64_t ns : w.latencies.v) latencies.add(ns);
    }
    void add(const HostCost::Figures& f, double s) {
        cpu_ns += f.cpu_ns;
        syscalls += f.syscalls;
        syscalls_known = syscalls_known && f.syscalls_known;
        seconds += s;
    }
    double late_or_missed_pct() const {
        return states ? 100.0 * static_cast<double>(late + missed) / static_cast<double>(states) : 0;
    }
    void report(benchmark::State& st, const std::string& side) {
        st.counters[side + "_states"] = static_cast<double>(states);
        st.counters[side + "_late_or_missed_pct"] = late_or_missed_pct();
        st.counters[side + "_p50_us"] = latencies.quantile_us(0.50);
        st.counters[side + "_p99_us"] = latencies.quantile_us(0.99);
        st.counters[side + "_cpu_ms_per_s"] = seconds > 0 ? cpu_ns / 1e6 / seconds : 0;
        st.counters[side + "_syscalls_per_state"] =
            !syscalls_known ? -1.0 : states ? static_cast<double>(syscalls) / static_cast<double>(states) : 0;
    }
};

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// N bare loops for one block: every controller streams, the hosts answer.
void bare_block(std::vector<Controller*>& controllers, std::vector<BareHost*>& hosts,
                Totals& totals, bool cost) {
    for (BareHost* h : hosts) h->set_active(true);
    for (Controller* c : controllers) c->set_rate(kRateHz);
    sleep_seconds(kBlockWarmupSeconds);
    std::vector<uint32_t> first;
    for (Controller* c : controllers) first.push_back(c->last_sent() + 1);
    std::vector<pid_t> tids;
    for (BareHost* h : hosts) tids.push_back(h->tid());
    std::unique_ptr<HostCost> meter = cost ? std::make_unique<HostCost>(tids) : nullptr;
    const int64_t t0 = now_ns();
    sleep_seconds(g_block_seconds);
    std::vector<uint32_t> last;
    for (Controller* c : controllers) last.push_back(c->last_sent());
    const int64_t t1 = now_ns();
    if (meter) totals.add(meter->stop(), static_cast<double>(t1 - t0) * 1e-9);
    for (Controller* c : controllers) c->set_rate(0);
    for (size_t i = 0; i < controllers.size(); ++i) {
        controllers[i]->wait_answered(last[i]);
        Controller::Window w = controllers[i]->window(first[i], last[i], kPeriodNs);
        totals.add(w);
    }
    for (BareHost* h : hosts) h->set_active(false);
}

// One arm's control loop for one block, in the calling thread; with `meter_threads` the host
// cost of those threads (this one among them) over the measured part.
struct KitLoopResult {
    uint32_t first = 0, last = 0;
    HostCost::Figures cost;
    double seconds = 0;
};

KitLoopResult kit_loop(Rig& rig, const std::vector<pid_t>* meter_threads) {
    KitLoopResult r;
    const int64_t open = now_ns() + static_cast<int64_t>(kBlockWarmupSeconds * 1e9);
    const int64_t close = open + static_cast<int64_t>(g_block_seconds * 1e9);
    std::unique_ptr<HostCost> meter;
    int64_t opened_at = 0;
    rig.controller.set_rate(kRateHz);
    try {
        rig.arm->control([&](const veltor::ArmState& s, veltor::ArmControl&) {
            veltor::JointVel v;
            v.dq[0] = static_cast<float>(s.seq);  // exact up to 2^24
            const int64_t t = now_ns();
            if (r.first == 0 && t >= open) {
                r.first = s.seq + 1;  // this state's command is sent after the meter started
                opened_at = t;
                if (meter_threads) meter = std::make_unique<HostCost>(*meter_threads);
            }
            if (r.first != 0 && t >= close) {
                r.last = s.seq;
                if (meter) r.cost = meter->stop();
                r.seconds = static_cast<double>(t - opened_at) * 1e-9;
                v.motion_finished = true;
            }
            return v;
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "control loop: %s\n", e.what());
    }
    rig.controller.set_rate(0);
    return r;
}

// ---------------------------------------------------------------- the benchmarks

void BM_Loop1kHz(benchmark::State& st) {
    const std::set<pid_t> before = veltor::bench::thread_ids();
    Rig rig(0);
    if (!rig.ok()) {
        st.SkipWithError("connection failed");
        return;
    }
    std::vector<pid_t> kit_threads =
        veltor::bench::new_threads(before, veltor::bench::thread_ids(), {rig.controller.tid()});
    kit_threads.push_back(veltor::bench::this_thread_id());
    Controller bare_controller(0);
    BareHost bare(bare_controller);
    std::vector<Controller*> controllers{&bare_controller};
    std::vector<BareHost*> hosts{&bare};
    for (auto _ : st) {
        Totals kit, base;
        for (int round = 0; round < g_rounds; ++round) {
            bare_block(controllers, hosts, base, true);
            KitLoopResult r = kit_loop(rig, &kit_threads);
            rig.controller.wait_answered(r.last);
            Controller::Window w = rig.controller.window(r.first, r.last, kPeriodNs);
            kit.add(w);
            kit.add(r.cost, r.seconds);
        }
        kit.report(st, "kit");
        base.report(st, "bare");
        st.SetIterationTime(kit.seconds + base.seconds);
    }
}

void BM_IdleConnected(benchmark::State& st) {
    const std::set<pid_t> before = veltor::bench::thread_ids();
    Rig rig(0, true, /*diagnostics_period_ms=*/0);
    if (!rig.ok()) {
        st.SkipWithError("connection failed");
        return;
    }
    std::vector<pid_t> kit_threads =
        veltor::bench::new_threads(before, veltor::bench::thread_ids(), {rig.controller.tid()});
    Controller bare_controller(0, 0);
    BareHost bare(bare_controller);
    for (auto _ : st) {
        Totals kit, base;
        for (int round = 0; round < 2; ++round) {
            {
                HostCost meter(kit_threads);
                const int64_t t0 = now_ns();
                sleep_seconds(g_idle_seconds / 2);
                kit.add(meter.stop(), static_cast<double>(now_ns() - t0) * 1e-9);
            }
            {
                HostCost meter({bare.tid()});
                const int64_t t0 = now_ns();
                sleep_seconds(g_idle_seconds / 2);
                base.add(meter.stop(), static_cast<double>(now_ns() - t0) * 1e-9);
            }
        }
        st.counters["kit_cpu_ms_per_s"] = kit.cpu_ns / 1e6 / kit.seconds;
        st.counters["bare_cpu_ms_per_s"] = base.cpu_ns / 1e6 / base.seconds;
        st.counters["kit_syscalls_per_s"] =
            kit.syscalls_known ? static_cast<double>(kit.syscalls) / kit.seconds : -1;
        st.counters["bare_syscalls_per_s"] =
            base.syscalls_known ? static_cast<double>(base.syscalls) / base.seconds : -1;
        st.SetIterationTime(kit.seconds + base.seconds);
    }
}

// A status-sized datagram to an echoing thread and back, beside a remote call, in alternating
// halves.
void BM_RemoteCall(benchmark::State& st) {
    Rig rig(0, true, 0);
    if (!rig.ok()) {
        st.SkipWithError("connection failed");
        return;
    }
    veltor::bench::EchoPair echo;
    if (!echo.ok()) {
        st.SkipWithError("cannot open sockets");
        return;
    }
    std::vector<uint8_t> out(64, 0x5A), in(2048);
    for (auto _ : st) {
        veltor::bench::Samples kit(1 << 16), base(1 << 16);
        double total = 0;
        for (int half = 0; half < 4; ++half) {
            for (int i = 0; i < g_calls / 4; ++i) {
                const int64_t t0 = now_ns();
                const std::optional<float> v =
                    rig.arm->readMotorRegister(1, veltor::MotorRegister::VoltageUnder);
                const int64_t t1 = now_ns();
                if (!v) {
                    st.SkipWithError("remote call failed");
                    break;
                }
                kit.add(t1 - t0);
                total += static_cast<double>(t1 - t0) * 1e-9;
            }
            for (int i = 0; i < g_calls / 4; ++i) {
                const int64_t t0 = now_ns();
                echo.round_trip(out.data(), out.size(), in.data(), in.size());
                const int64_t t1 = now_ns();
                base.add(t1 - t0);
                total += static_cast<double>(t1 - t0) * 1e-9;
            }
        }
        st.counters["kit_p50_us"] = kit.quantile_us(0.50);
        st.counters["kit_p99_us"] = kit.quantile_us(0.99);
        st.counters["bare_p50_us"] = base.quantile_us(0.50);
        st.counters["bare_p99_us"] = base.quantile_us(0.99);
        st.SetIterationTime(total);
    }
}

void BM_Arms(benchmark::State& st) {
    const auto n = static_cast<size_t>(st.range(0));
    std::vector<std::unique_ptr<Rig>> rigs;
    for (size_t i = 0; i < n; ++i) {
        rigs.push_back(std::make_unique<Rig>(0, true, 100));
        if (!rigs.back()->ok()) {
            st.SkipWithError("connection failed");
            return;
        }
    }
    std::vector<std::unique_ptr<Controller>> bare_controllers;
    std::vector<std::unique_ptr<BareHost>> bare_hosts;
    std::vector<Controller*> controllers;
    std::vector<BareHost*> hosts;
    for (size_t i = 0; i < n; ++i) {
        bare_controllers.push_back(std::make_unique<Controller>(0));
        bare_hosts.push_back(std::make_unique<BareHost>(*bare_controllers.back()));
        controllers.push_back(bare_controllers.back().get());
        hosts.push_back(bare_hosts.back().get());
    }
    for (auto _ : st) {
        Totals kit, base;
        for (int round = 0; round < std::max(1, g_rounds / 2); ++round) {
            bare_block(controllers, hosts, base, false);
            std::vector<KitLoopResult> results(n);
            std::vector<std::thread> loops;
            for (size_t i = 0; i < n; ++i) {
                loops.emplace_back([&, i] { results[i] = kit_loop(*rigs[i], nullptr); });
            }
            for (std::thread& t : loops) t.join();
            for (size_t i = 0; i < n; ++i) {
                rigs[i]->controller.wait_answered(results[i].last);
                Controller::Window w =
                    rigs[i]->controller.window(results[i].first, results[i].last, kPeriodNs);
                kit.add(w);
            }
        }
        st.counters["kit_late_or_missed_pct"] = kit.late_or_missed_pct();
        st.counters["bare_late_or_missed_pct"] = base.late_or_missed_pct();
        st.counters["kit_states"] = static_cast<double>(kit.states);
        st.counters["bare_states"] = static_cast<double>(base.states);
        st.SetIterationTime(1.0);
    }
}

// ---------------------------------------------------------------- the table

class Ratios : public veltor::bench::RatioReporter {
    void print_ratios() override {
        std::printf("\n%-52s %12s %12s %9s %8s\n", "figure", "bare", "kit", "ratio", "goal");
        auto row = [&](const std::string& label, const std::string& bench, const std::string& what,
                       const char* goal) {
            const auto b = counter(bench, "bare_" + what);
            const auto k = counter(bench, "kit_" + what);
            if (!b || !k) return;
            if (*b <= 0) {
                std::printf("%-52s %12.3f %12.3f %9s %8s\n", label.c_str(), *b, *k, "-", goal);
            } else {
                std::printf("%-52s %12.3f %12.3f %8.2fx %8s\n", label.c_str(), *b, *k, *k / *b, goal);
            }
        };
        const std::string loop = "BM_Loop1kHz/iterations:1/manual_time";
        row("1 kHz: states late or missed, %", loop, "late_or_missed_pct", "1.5x");
        row("1 kHz: state to command p50, us", loop, "p50_us", "1.5x");
        row("1 kHz: state to command p99, us", loop, "p99_us", "1.5x");
        row("1 kHz: CPU, ms per s", loop, "cpu_ms_per_s", "2x");
        row("1 kHz: system calls per state", loop, "syscalls_per_state", "<=5");
        const std::string idle = "BM_IdleConnected/iterations:1/manual_time";
        row("idle connected: CPU, ms per s", idle, "cpu_ms_per_s", "2x");
        row("idle connected: system calls per s", idle, "syscalls_per_s", "");
        const std::string call = "BM_RemoteCall/iterations:1/manual_time";
        row("remote call vs request/response pair p50, us", call, "p50_us", "2x");
        row("remote call vs request/response pair p99, us", call, "p99_us", "");
        for (int n : {1, 8, 32, 64}) {
            row(std::to_string(n) + " arms at 1 kHz: late or missed, %",
                "BM_Arms/" + std::to_string(n) + "/iterations:1/manual_time", "late_or_missed_pct",
                n == 32 ? "2x" : "");
        }
    }
};

}  // namespace

BENCHMARK(BM_Loop1kHz)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnected)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteCall)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Arms)->Arg(1)->Arg(8)->Arg(32)->Arg(64)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* flag) -> const char* {
            const size_t n = std::strlen(flag);
            return a.compare(0, n, flag) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char* v = value("--block_seconds=")) {
            g_block_seconds = std::max(0.5, std::atof(v));
        } else if (const char* v = value("--rounds=")) {
            g_rounds = std::max(1, std::atoi(v));
        } else if (const char* v = value("--idle_seconds=")) {
            g_idle_seconds = std::max(1.0, std::atof(v));
        } else if (const char* v = value("--calls=")) {
            g_calls = std::max(4, std::atoi(v));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    Ratios reporter;
    return veltor::bench::run(argc, argv, reporter);
}
