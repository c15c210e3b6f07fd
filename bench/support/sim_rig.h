// The controller side of the arm benchmarks, and a connection to it:
//   - Controller: a manual SimController behind a plain UDP socket on 127.0.0.1, driven by a
//     thread of its own. It sends a state every 1/rate seconds (0: none), feeds what arrives to
//     the controller and steps it, stamps each state with the time it left and each joint-velocity
//     command with the time it arrived (the command carries the sequence number of the state it
//     answers in dq[0]), and learns where to send once the host's socket is known.
//   - Rig: an Arm on a UDP transport to a Controller.
// The controller thread's allocations are not counted, and its CPU time is its own
// (cpu_ns()), so that a benchmark can set the host's cost apart from the controller's.
#ifndef VELTOR_BENCH_SUPPORT_SIM_RIG_H
#define VELTOR_BENCH_SUPPORT_SIM_RIG_H

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "bench/support/latency_samples.h"
#include "bench/support/udp_loopback.h"
#include "protocol/okp_arm_messages.h"
#include "sdk/arm.h"
#include "sdk/arm_impl.h"
#include "tests/support/arm_sim.h"
#include "tests/support/sim_controller.h"

namespace veltor::bench {

class Controller {
public:
    explicit Controller(double rate_hz, uint32_t diagnostics_period_ms = 100)
        : sock_(true), sim_(manual(diagnostics_period_ms)), rate_hz_(rate_hz) {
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
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    bool ok() const { return sock_.ok; }
    uint16_t port() const { return ntohs(sock_.self.sin_port); }
    void attach(uint16_t host_port) { host_port_.store(host_port); }
    void set_rate(double hz) { rate_hz_.store(hz); }
    // The sequence number of the newest state sent (0: none yet).
    uint32_t last_sent() const { return static_cast<uint32_t>(sim_.statuses_sent()); }
    // CPU time of the controller's thread so far.
    int64_t cpu_ns() const {
        clockid_t id{};
        timespec ts{};
        if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &id) != 0 ||
            clock_gettime(id, &ts) != 0) {
            return 0;
        }
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    pid_t tid() const { return tid_.load(); }

    struct Window {
        uint64_t states = 0;  // sent with a sequence number in the window
        uint64_t missed = 0;  // of those, answered by no command
        uint64_t late = 0;    // answered, but after the next state was due
        Samples latencies{0};
    };
    // The states with sequence numbers first..last and the commands they caused; a command that
    // took longer than `period_ns` is late.
    Window window(uint32_t first, uint32_t last, int64_t period_ns) {
        std::lock_guard<std::mutex> lock(mutex_);
        Window w;
        w.latencies.v.reserve(latencies_.size());
        for (const Latency& l : latencies_) {
            if (l.seq < first || l.seq > last) continue;
            w.latencies.add(l.ns);
            w.late += l.ns > period_ns;
        }
        for (uint32_t q = first; q <= last && q < kCapacity; ++q) {
            if (sent_ns_[q] == 0) continue;
            ++w.states;
            w.missed += answered_[q] == 0;
        }
        return w;
    }
    // Whether the command answering state `seq` has arrived.
    bool answered(uint32_t seq) {
        std::lock_guard<std::mutex> lock(mutex_);
        return seq < kCapacity && answered_[seq] != 0;
    }
    // Waits up to a second for the command answering state `seq`.
    void wait_answered(uint32_t seq) {
        const int64_t give_up = now_ns() + 1000000000;
        while (!answered(seq) && now_ns() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    static constexpr uint32_t kCapacity = 1u << 20;  // states: over 17 min at 1 kHz
    struct Latency {
        uint32_t seq;
        int64_t ns;
    };

    static veltor::test::SimController::Options manual(uint32_t diagnostics_period_ms) {
        veltor::test::SimController::Options o;
        o.threaded = false;
        o.diagnostics_period_ms = diagnostics_period_ms;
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
        tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        while (!stop_.load() && host_port_.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        to_host_ = veltor::bench::loopback(host_port_.load());
        // The host learns where the controller is from its first datagram, whatever the rate.
        sim_.send_status_now();
        step();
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
    std::atomic<pid_t> tid_{0};
    std::mutex mutex_;  // the stamps and samples below, read by the benchmark's thread
    std::vector<int64_t> sent_ns_;
    std::vector<uint8_t> answered_;
    std::vector<Latency> latencies_;
    std::thread thread_;
};

// A connection to a Controller over UDP loopback. `wake` false: the executor is not woken by the
// transport and sees datagrams only when it polls (for the benchmarks that set the two apart).
struct Rig {
    explicit Rig(double rate_hz, bool wake = true, uint32_t diagnostics_period_ms = 100)
        : controller(rate_hz, diagnostics_period_ms) {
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
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    bool ok() const { return arm != nullptr; }

    Controller controller;
    std::shared_ptr<veltor::ArmImpl> impl;
    std::unique_ptr<veltor::Arm> arm;
};

}  // namespace veltor::bench

#endif
