// What a set of threads of this process cost over a window: their CPU time, and the system calls
// they made (counted by the kernel's raw_syscalls:sys_enter tracepoint through perf events; where
// the kernel or its settings do not allow that, the count is unknown).
//
//   HostCost cost(threads_of_this_side);
//   ... the measured work ...
//   HostCost::Figures f = cost.stop();
//
// The threads of a side are named by their kernel thread ids; new_threads() finds the ones a step
// (making a connection, say) started.
#ifndef VELTOR_BENCH_SUPPORT_HOST_COST_H
#define VELTOR_BENCH_SUPPORT_HOST_COST_H

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "tests/support/process_census.h"

namespace veltor::bench {

inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The kernel thread ids of this process now (the tests' census of the process).
using veltor::test::thread_ids;

// The threads in `after` that were not in `before`, without `but`.
inline std::vector<pid_t> new_threads(const std::set<pid_t>& before, const std::set<pid_t>& after,
                                      const std::vector<pid_t>& but = {}) {
    std::vector<pid_t> out;
    for (pid_t t : after) {
        if (before.count(t) == 0 && std::find(but.begin(), but.end(), t) == but.end()) {
            out.push_back(t);
        }
    }
    return out;
}

class HostCost {
public:
    struct Figures {
        double cpu_ns = 0;
        uint64_t syscalls = 0;
        bool syscalls_known = false;
    };

    explicit HostCost(const std::vector<pid_t>& threads) : threads_(threads) {
        const int id = tracepoint_id();
        for (pid_t t : threads_) {
            cpu_start_.push_back(thread_cpu_ns(t));
            if (id < 0) continue;
            perf_event_attr a{};
            a.type = PERF_TYPE_TRACEPOINT;
            a.size = sizeof a;
            a.config = static_cast<uint64_t>(id);
            a.sample_period = 0;
            const int fd = static_cast<int>(::syscall(SYS_perf_event_open, &a, t, -1, -1, 0));
            if (fd >= 0) counters_.push_back(fd);
        }
        known_ = id >= 0 && counters_.size() == threads_.size();
    }
    ~HostCost() { close_counters(); }
    HostCost(const HostCost&) = delete;
    HostCost& operator=(const HostCost&) = delete;

    Figures stop() {
        Figures f;
        for (size_t i = 0; i < threads_.size(); ++i) {
            f.cpu_ns += static_cast<double>(thread_cpu_ns(threads_[i]) - cpu_start_[i]);
        }
        for (int fd : counters_) {
            uint64_t n = 0;
            if (::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) f.syscalls += n;
        }
        f.syscalls_known = known_;
        close_counters();
        return f;
    }

private:
    // A thread's CPU clock: the kernel's per-thread scheduler clock, named by its thread id.
    static int64_t thread_cpu_ns(pid_t tid) {
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
        timespec ts{};
        if (::clock_gettime(clock, &ts) != 0) return 0;
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    static int tracepoint_id() {
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            if (std::FILE* f = std::fopen(path, "r")) {
                int id = -1;
                const int got = std::fscanf(f, "%d", &id);
                std::fclose(f);
                if (got == 1) return id;
            }
        }
        return -1;
    }

    void close_counters() {
        for (int fd : counters_) ::close(fd);
        counters_.clear();
    }

    std::vector<pid_t> threads_;
    std::vector<int64_t> cpu_start_;
    std::vector<int> counters_;
    bool known_ = false;
};

}  // namespace veltor::bench

#endif
