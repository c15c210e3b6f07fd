// What a step leaves behind in this process: its threads, by kernel thread id, and its open
// descriptors, by number and what each refers to, as /proc/self lists them.
//
//   const ThreadBaseline threads;                       // the threads listed now
//   const DescriptorBaseline descriptors;               // the descriptors open now
//   ... the step ...
//   EXPECT_EQ(threads.started(), ThreadIds{});          // no new thread is listed (no waiting)
//   EXPECT_EQ(threads.left_behind(), ThreadIds{});      // every new thread has gone (waits)
//   EXPECT_EQ(descriptors.opened(), Descriptors{});     // no new descriptor is open (no waiting)
//
// A baseline is a set, never a number. The kernel still lists a thread for a moment after its
// join has returned, so a count taken then is one too high and the count the step comes back to
// never matches it; a set instead holds that thread too, and its leaving later makes no
// difference, while a thread the step left running is one that the baseline does not hold. Thread
// ids are handed out in turn, so one does not come back within a test. A descriptor is told by
// its number together with what it refers to, so that a new one given the number of one closed
// since the baseline is still seen as new (unless the kernel names both alike: two event
// descriptors, say).
#ifndef VELTOR_TESTS_SUPPORT_PROCESS_CENSUS_H
#define VELTOR_TESTS_SUPPORT_PROCESS_CENSUS_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace veltor::test {

using ThreadIds = std::set<pid_t>;
using Descriptors = std::map<int, std::string>;  // number -> what it refers to

// Generous for a loaded two-core machine: only a step that did leave something waits this long.
inline constexpr std::chrono::seconds kCensusWait{30};

// The numbered entries of a /proc directory; `each` is given the listing's own descriptor too.
template <typename Each>
void for_each_proc_entry(const char* path, Each&& each) {
    DIR* d = ::opendir(path);
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') each(std::atoi(e->d_name), ::dirfd(d));
    }
    ::closedir(d);
}

// The kernel ids of this process's threads now.
inline ThreadIds thread_ids() {
    ThreadIds ids;
    for_each_proc_entry("/proc/self/task", [&](int tid, int) { ids.insert(static_cast<pid_t>(tid)); });
    return ids;
}

// Whether the kernel still lists the thread `tid` of this process.
inline bool thread_listed(pid_t tid) {
    return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// This process's open descriptors now.
inline Descriptors open_descriptors() {
    Descriptors open;
    for_each_proc_entry("/proc/self/fd", [&](int fd, int listing) {
        if (fd == listing) return;
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n >= 0) open.emplace(fd, std::string(target, static_cast<size_t>(n)));
    });
    return open;
}

// The threads of this process when it was made. Before the first baseline of a process a thread
// is started and joined, so that the threads a runtime starts with a process's first thread (a
// sanitizer's) are there already and belong to the baseline.
class ThreadBaseline {
public:
    ThreadBaseline() : ids_(warmed_thread_ids()) {}

    // The threads listed now that the baseline does not hold.
    ThreadIds started() const {
        ThreadIds now = thread_ids();
        for (pid_t t : ids_) now.erase(t);
        return now;
    }

    // Waits until every thread that the baseline does not hold has left; gives those that have
    // not (empty once all have).
    ThreadIds left_behind() const {
        const auto end = std::chrono::steady_clock::now() + kCensusWait;
        ThreadIds left = started();
        while (!left.empty() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            left = started();
        }
        return left;
    }

private:
    static ThreadIds warmed_thread_ids() {
        static const bool warmed = [] {
            std::thread([] {}).join();
            return true;
        }();
        (void)warmed;
        return thread_ids();
    }

    ThreadIds ids_;
};

// The descriptors of this process when it was made.
class DescriptorBaseline {
public:
    DescriptorBaseline() : open_(open_descriptors()) {}

    // The descriptors open now that the baseline does not hold, or that refer to something else.
    // Not waited for: a step closes its descriptors before it returns, also on the threads it
    // has joined.
    Descriptors opened() const {
        Descriptors now = open_descriptors();
        for (auto it = now.begin(); it != now.end();) {
            const auto was = open_.find(it->first);
            it = was != open_.end() && was->second == it->second ? now.erase(it) : std::next(it);
        }
        return now;
    }

private:
    Descriptors open_;
};

}  // namespace veltor::test

#endif
