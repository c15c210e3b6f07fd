// Futex waits and wake-ups on plain 32-bit atomics, for the host's own wake-up counts. Private
// futexes: the words never leave the process.
#ifndef QUILLNET_HOST_FUTEX_H
#define QUILLNET_HOST_FUTEX_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace quillnet::host {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "futex words are plain 32-bit atomics");
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                  std::atomic<int32_t>::is_always_lock_free,
              "futex words are plain 32-bit atomics");

// Sleeps while the 32-bit atomic at `word` holds expected, until the steady clock reaches
// `deadline` (its maximum, the default: without limit). The kernel compares the word before
// sleeping, so a change made just before the call is never missed; the call may also return
// early, for nothing.
inline void futexWaitUntil(const void* word, uint32_t expected,
                           std::chrono::steady_clock::time_point deadline =
                               std::chrono::steady_clock::time_point::max()) {
    // The steady clock is CLOCK_MONOTONIC, which an absolute FUTEX_WAIT_BITSET timeout uses.
    timespec ts{};
    const timespec* limit = nullptr;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            deadline.time_since_epoch())
                            .count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        limit = &ts;
    }
    ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, expected, limit, nullptr,
              FUTEX_BITSET_MATCH_ANY);
}

inline void futexWakeOne(const void* word) {
    ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void futexWakeAll(const void* word) {
    ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// A count that one thread releases and another takes, waiting with a deadline. A release enters
// the kernel only when a taker sleeps.
class WakeCount {
public:
    void release() noexcept {
        count_.fetch_add(1);
        // The count first, the sleepers second; a taker counts itself first and looks at the
        // count second: one of the two always sees the other.
        if (sleepers_.load() != 0) futexWakeOne(&count_);
    }
    // Takes one, waiting until the deadline at most; false when none came in time.
    bool acquireUntil(std::chrono::steady_clock::time_point deadline) noexcept {
        for (;;) {
            uint32_t c = count_.load();
            while (c != 0) {
                if (count_.compare_exchange_weak(c, c - 1)) return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            sleepers_.fetch_add(1);
            if (count_.load() == 0) futexWaitUntil(&count_, 0, deadline);
            sleepers_.fetch_sub(1);
        }
    }

private:
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> sleepers_{0};
};

}  // namespace quillnet::host

#endif
