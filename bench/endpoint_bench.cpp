// Protocol endpoint speed, each figure beside a baseline measured in the same run:
//   - a streamed command from the caller's thread to its datagram at the simulated controller's
//     socket over UDP loopback, median and 99th percentile, beside a raw UDP ping-pong of the
//     same datagram size between two threads (both paths have two wake-ups: the endpoint's
//     executor and the controller's reader; the ping-pong's echo thread and its sender);
//   - the caller's cost of each of the ten senders (checks, lease token, encode, outbox), beside
//     the bare encoding of the same message; no sender may allocate;
//   - one remote call through the endpoint (submit, wait, take) with the simulated controller on
//     its own thread, beside the bare runtime round trip (client runtime and controller stepped
//     by hand in one thread, as the runtime benchmarks measure it);
//   - the CPU time an idle UDP connection costs per second (its 1 ms poll), beside an idle
//     connection on the byte path (no poll) and a bare thread that wakes every millisecond.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "bench/support/latency_samples.h"
#include "bench/support/ratio_reporter.h"
#include "bench/support/udp_loopback.h"
#include "link/host/executor.h"
#include "protocol/okp_arm_rpc_stubs.h"
#include "sdk/okp_endpoint.h"
#include "sdk/transport.h"
#include "tests/protocol/runtime_harness.h"
#include "tests/support/endpoint_sim.h"
#include "tests/support/link_wire.h"
#include "tests/support/sim_controller.h"

namespace {

using namespace std::chrono_literals;
using veltor::bench::AllocProbe;
using veltor::bench::loopback;
using veltor::bench::now_ns;
using veltor::bench::Samples;
using veltor::bench::Socket;
using veltor::detail::OkpEndpointStatus;
using veltor::detail::OkpOperationResult;
using veltor::detail::OkpQuillnetEndpoint;
using veltor::detail::OkpSubmitResult;
using Status = OkpEndpointStatus;

uint64_t kDrawn = 0x5EED;

// ---------------------------------------------------------------- the UDP rig

// The endpoint on a UdpTransport bound to 127.0.0.1, and the simulated controller behind a plain
// socket that the benchmark's thread drives by hand: it receives the endpoint's datagrams, feeds
// them to the controller, steps it and sends the controller's frames back. The controller speaks
// first (the transport learns its peer from the first datagram), then a lease long enough for the
// whole run is taken, so that no renewal crosses a measurement.
struct UdpRig {
    UdpRig() : udp("127.0.0.1", 0, 0ms), sock(true), sim(manual()) {
        if (!sock.ok || ep.initialize(veltor::test::endpoint_config(&kDrawn)) != Status::Ok ||
            ep.attachDirectTransport(udp) != Status::Ok || ep.start() != Status::Ok) {
            return;
        }
        to_endpoint = loopback(udp.localPort());
        sim.set_output([this](const uint8_t* p, size_t n) { sock.send_to(to_endpoint, p, n); });
        sim.send_status_now();
        sim.step(quillnet::host::monotonic_now_ms(nullptr));
        OkpSubmitResult s = ep.getDeviceInfo(2000);  // learns the capabilities, too
        ok = drive(s) == Status::Ok;
        s = ep.acquireControlLease(600000, 2000);
        ok = ok && drive(s) == Status::Ok;
    }

    static veltor::test::SimController::Options manual() {
        veltor::test::SimController::Options o;
        o.threaded = false;
        return o;
    }

    // Receives what has arrived (waiting up to wait_ms for the first datagram), feeds it to the
    // controller and steps it.
    void pump(int wait_ms) {
        uint8_t buf[2048];
        ssize_t n = sock.receive(buf, sizeof buf, wait_ms);
        while (n > 0) {
            sim.feed(buf, static_cast<size_t>(n));
            n = ::recv(sock.fd, buf, sizeof buf, MSG_DONTWAIT);
        }
        sim.step(quillnet::host::monotonic_now_ms(nullptr));
    }

    // Serves the controller until the call ends, then takes it.
    Status drive(const OkpSubmitResult& s) {
        if (s.status != Status::Ok) return s.status;
        OkpOperationResult r;
        for (int i = 0; i < 10000; ++i) {
            pump(1);
            if (ep.waitOperation(s.id, 0ms, r) != Status::Busy) break;
        }
        return ep.takeOperation(s.id, r);
    }

    bool ok = false;
    veltor::UdpTransport udp;  // outlives the endpoint's thread
    OkpQuillnetEndpoint ep;
    Socket sock;
    sockaddr_in to_endpoint{};
    veltor::test::SimController sim;
};

veltor::JointMIT mit_command() {
    veltor::JointMIT c;
    for (int i = 0; i < 6; ++i) {
        c.q[i] = 0.1f * static_cast<float>(i);
        c.kp[i] = 30.0f;
        c.kd[i] = 1.5f;
    }
    return c;
}

void BM_CommandToControllerOverUdp(benchmark::State& st) {
    UdpRig rig;
    if (!rig.ok) {
        st.SkipWithError("rig set-up failed");
        return;
    }
    const veltor::JointMIT cmd = mit_command();
    uint8_t buf[2048];
    while (rig.sock.receive(buf, sizeof buf, 20) > 0) {
    }  // whatever the set-up left on the way
    Samples samples;
    ssize_t datagram = 0;
    AllocProbe allocs(st);
    for (auto _ : st) {
        const int64_t t0 = now_ns();
        if (rig.ep.sendJointMit(cmd, 2000, static_cast<uint64_t>(t0 / 1000)) != Status::Ok) {
            st.SkipWithError("command refused");
            return;
        }
        datagram = rig.sock.receive(buf, sizeof buf, 5000);
        const int64_t t1 = now_ns();
        if (datagram <= 0) {
            st.SkipWithError("command lost");
            return;
        }
        samples.add(t1 - t0);
        st.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
    }
    allocs.report("allocs/cmd");
    samples.report(st);
    st.counters["datagram_bytes"] = static_cast<double>(datagram);
    // The last one, decoded by the controller: a command under the lease.
    rig.sim.feed(buf, static_cast<size_t>(datagram));
    rig.sim.step(quillnet::host::monotonic_now_ms(nullptr));
    const auto got = rig.sim.commands();
    if (got.empty() || !got.back().token_valid) st.SkipWithError("the controller refused it");
}

// The encoded frame of a joint MIT command: its 160-byte payload under the arm link's framing.
size_t mit_frame_size() {
    return veltor::test::encode_frame(veltor::test::arm_config(1), QN_FRAME_DATA, 0, 0x6301, 0, 0,
                                      veltor::test::Bytes(160, 0x5A))
        .size();
}

void BM_RawUdpPingPong(benchmark::State& st) {
    veltor::bench::raw_udp_ping_pong(st, mit_frame_size());
}

// ---------------------------------------------------------------- the senders

struct Sender {
    const char* name;
    uint16_t message_id;
    std::function<Status(OkpQuillnetEndpoint&, uint64_t)> send;
};

std::vector<Sender> senders() {
    static const veltor::JointMIT mit = mit_command();
    static const veltor::JointPosVel pv{};
    static const veltor::JointVel vel{};
    static const veltor::JointPVT pvt{};
    static veltor::CartesianPose pose = [] {
        veltor::CartesianPose p;
        p.T[0] = p.T[5] = p.T[10] = p.T[15] = 1.0f;
        return p;
    }();
    static const veltor::CartesianVelocities cv{};
    return {
        {"JointMit", 0x6301, [](auto& ep, uint64_t t) { return ep.sendJointMit(mit, 2000, t); }},
        {"GripperMit", 0x6305, [](auto& ep, uint64_t t) { return ep.sendGripperMit(mit, 2000, t); }},
        {"JointPositionVelocity", 0x6306,
         [](auto& ep, uint64_t t) { return ep.sendJointPositionVelocity(pv, t); }},
        {"JointVelocity", 0x6307, [](auto& ep, uint64_t t) { return ep.sendJointVelocity(vel, t); }},
        {"JointPvt", 0x6308, [](auto& ep, uint64_t t) { return ep.sendJointPvt(pvt, t); }},
        {"CartesianPose", 0x6309,
         [](auto& ep, uint64_t t) { return ep.sendCartesianPose(pose, 2000, t); }},
        {"CartesianVelocity", 0x630a,
         [](auto& ep, uint64_t t) { return ep.sendCartesianVelocity(cv, 2000, t); }},
        {"GripperPositionVelocity", 0x6311,
         [](auto& ep, uint64_t t) { return ep.sendGripperPositionVelocity(pv, t); }},
        {"GripperVelocity", 0x6312,
         [](auto& ep, uint64_t t) { return ep.sendGripperVelocity(vel, t); }},
        {"GripperPvt", 0x6313, [](auto& ep, uint64_t t) { return ep.sendGripperPvt(pvt, t); }},
    };
}

// One rig for all the sender benchmarks (set up once: a lease takes a few round trips). Its
// controller is not served while they run: the commands pile up unread at its socket, where the
// kernel drops what does not fit, as a controller that cannot keep up would.
std::unique_ptr<UdpRig> g_rig;

UdpRig* shared_rig() {
    if (!g_rig) g_rig = std::make_unique<UdpRig>();
    return g_rig.get();
}

void BM_Sender(benchmark::State& st, const Sender& sender) {
    UdpRig* rig = shared_rig();
    if (!rig->ok) {
        st.SkipWithError("rig set-up failed");
        return;
    }
    uint64_t t = 1;
    uint64_t refused = 0;
    AllocProbe allocs(st);
    for (auto _ : st) refused += sender.send(rig->ep, ++t) != Status::Ok;
    allocs.require_none();
    st.counters["refused"] = static_cast<double>(refused);
}

// The same message, every field present, encoded alone.
void BM_EncodeOnly(benchmark::State& st, const Sender& sender) {
    const okp_arm_message_info& info = okp_arm_messages[okp_arm_message_find(sender.message_id)];
    alignas(16) uint8_t view[512] = {};
    okp_arm_view_clear(info.descriptor, view);
    for (uint64_t i = 0; i < info.descriptor->field_count; ++i) {
        view[info.descriptor->fields[i].presence_offset] = 1;
    }
    uint8_t buf[512];
    for (auto _ : st) {
        uint64_t n = 0;
        benchmark::DoNotOptimize(okp_arm_view_encode(info.descriptor, view, buf, sizeof buf, &n));
        benchmark::ClobberMemory();
    }
}

// ---------------------------------------------------------------- a remote call

void BM_EndpointRpcRoundTrip(benchmark::State& st) {
    veltor::test::EndpointSim f;
    if (!f.ok()) {
        st.SkipWithError("set-up failed");
        return;
    }
    f.finish(f.ep.home(1000));  // warm up
    Samples samples;
    AllocProbe allocs(st);
    for (auto _ : st) {
        const int64_t t0 = now_ns();
        if (f.finish(f.ep.home(1000), nullptr, 5s) != Status::Ok) {
            st.SkipWithError("call failed");
            break;
        }
        samples.add(now_ns() - t0);
    }
    // Most of these are the simulated controller's: its handlers keep their answers in heap
    // records.
    allocs.report("allocs/call");
    samples.report(st);
}

void BM_BaselineRuntimeRoundTrip(benchmark::State& st) {
    rt_test::SimPair p;
    Samples samples;
    AllocProbe allocs(st);
    for (auto _ : st) {
        const int64_t t0 = now_ns();
        if (!rt_test::home_round_trip(p)) {
            st.SkipWithError("no response");
            break;
        }
        samples.add(now_ns() - t0);
    }
    allocs.report("allocs/call");
    samples.report(st);
}

// ---------------------------------------------------------------- idle cost

double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of the whole process over a window in which this thread sleeps, in ms per second.
void measure_idle(benchmark::State& st) {
    constexpr auto kWindow = 500ms;
    double cpu_ms = 0, wall_s = 0;
    for (auto _ : st) {
        const double c0 = process_cpu_s();
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        cpu_ms += (process_cpu_s() - c0) * 1000.0;
        wall_s += w;
        st.SetIterationTime(w);
    }
    st.counters["cpu_ms_per_s"] = wall_s > 0 ? cpu_ms / wall_s : 0;
}

void BM_IdleUdpConnectionCpu(benchmark::State& st) {
    veltor::UdpTransport udp("127.0.0.1", 0, 0ms);
    OkpQuillnetEndpoint ep;
    if (ep.initialize(veltor::test::endpoint_config(&kDrawn)) != Status::Ok ||
        ep.attachDirectTransport(udp) != Status::Ok || ep.start() != Status::Ok) {
        st.SkipWithError("set-up failed");
        return;
    }
    measure_idle(st);
    ep.stop();
}

void BM_IdleByteConnectionCpu(benchmark::State& st) {
    OkpQuillnetEndpoint ep;
    if (ep.initialize(veltor::test::endpoint_config(&kDrawn)) != Status::Ok ||
        ep.setSink([](void*, uint32_t, const uint8_t*, size_t) { return 0; }, nullptr) !=
            Status::Ok ||
        ep.start() != Status::Ok) {
        st.SkipWithError("set-up failed");
        return;
    }
    measure_idle(st);
    ep.stop();
}

void BM_BaselineMillisecondTimerThreadCpu(benchmark::State& st) {
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done.load()) std::this_thread::sleep_for(1ms);
    });
    measure_idle(st);
    done.store(true);
    ticker.join();
}

class Ratios : public veltor::bench::RatioReporter {
    void print_ratios() override {
        std::printf("\n%-40s %14s %14s %10s\n", "figure (mean)", "endpoint ns", "baseline ns",
                    "ratio");
        auto row = [&](const std::string& label, const std::string& a, const std::string& b) {
            const auto x = fastest(a);
            const auto y = fastest(b);
            if (x && y) std::printf("%-40s %14.0f %14.0f %9.2fx\n", label.c_str(), *x, *y, *x / *y);
        };
        row("command to controller / raw ping-pong",
            "BM_CommandToControllerOverUdp/iterations:20000/manual_time",
            "BM_RawUdpPingPong/iterations:20000/manual_time");
        for (const Sender& s : senders()) {
            row(std::string("sender ") + s.name + " / encode", std::string("BM_Sender/") + s.name,
                std::string("BM_EncodeOnly/") + s.name);
        }
        row("endpoint RPC / bare runtime RPC", "BM_EndpointRpcRoundTrip/iterations:5000/real_time",
            "BM_BaselineRuntimeRoundTrip/real_time");
    }
};

}  // namespace

BENCHMARK(BM_CommandToControllerOverUdp)->UseManualTime()->Iterations(20000);
BENCHMARK(BM_RawUdpPingPong)->UseManualTime()->Iterations(20000);
BENCHMARK(BM_EndpointRpcRoundTrip)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_BaselineRuntimeRoundTrip)->UseRealTime();
BENCHMARK(BM_IdleUdpConnectionCpu)->UseManualTime()->Iterations(2);
BENCHMARK(BM_IdleByteConnectionCpu)->UseManualTime()->Iterations(2);
BENCHMARK(BM_BaselineMillisecondTimerThreadCpu)->UseManualTime()->Iterations(2);

int main(int argc, char** argv) {
    for (const Sender& s : senders()) {
        benchmark::RegisterBenchmark((std::string("BM_Sender/") + s.name).c_str(), BM_Sender, s);
        benchmark::RegisterBenchmark((std::string("BM_EncodeOnly/") + s.name).c_str(),
                                     BM_EncodeOnly, s);
    }
    Ratios reporter;
    const int rc = veltor::bench::run(argc, argv, reporter);
    g_rig.reset();
    return rc;
}
