// Counts the program's heap allocations, for benchmarks that show a path allocates nothing.
// A benchmark that includes this links veltor_bench_alloc, which replaces the global operator new
// and operator delete (the plain and array forms) with counting ones over malloc and free.
//
//   AllocProbe probe(state);
//   for (auto _ : state) { ... }
//   probe.require_none();          // counter "allocs/iter"; the benchmark fails on any allocation
#ifndef VELTOR_BENCH_SUPPORT_ALLOC_COUNTER_H
#define VELTOR_BENCH_SUPPORT_ALLOC_COUNTER_H

#include <benchmark/benchmark.h>

#include <cstdint>

namespace veltor::bench {

// Calls of the global operator new in this process so far, from every thread that is not
// excluded.
uint64_t allocations();

// While it lives, allocations on the constructing thread are not counted: for a thread that
// plays the other side of a measurement (a simulated peer in the same process, say).
class ExcludeThisThread {
public:
    ExcludeThisThread();
    ~ExcludeThisThread();
    ExcludeThisThread(const ExcludeThisThread&) = delete;
    ExcludeThisThread& operator=(const ExcludeThisThread&) = delete;

private:
    bool previous_;
};

// The allocations from its construction on, reported as a counter of the benchmark.
class AllocProbe {
public:
    explicit AllocProbe(benchmark::State& state) : state_(state), start_(allocations()) {}

    uint64_t count() const { return allocations() - start_; }

    // Counter `name`: the allocations per iteration.
    void report(const char* name = "allocs/iter") const { set(name, count()); }
    // Counter `name`: the allocations per operation, 0 when there were no operations.
    void report(const char* name, uint64_t operations) const { set(name, count(), operations); }
    // As report(name), and the benchmark fails when anything allocated.
    void require_none(const char* name = "allocs/iter") const {
        const uint64_t n = count();  // before the counter's own entry is allocated
        set(name, n);
        if (n != 0) state_.SkipWithError("allocated in the timed loop");
    }

private:
    void set(const char* name, uint64_t allocs) const {
        set(name, allocs, static_cast<uint64_t>(state_.iterations()));
    }
    void set(const char* name, uint64_t allocs, uint64_t operations) const {
        state_.counters[name] =
            operations == 0 ? 0.0 : static_cast<double>(allocs) / static_cast<double>(operations);
    }

    benchmark::State& state_;
    uint64_t start_;
};

}  // namespace veltor::bench

#endif
