// Latency samples for the round-trip benchmarks: kept in storage reserved up front, so taking a
// sample never allocates inside the measured loop; reported as median and p99 in microseconds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace veltor::bench {

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Samples {
    explicit Samples(size_t cap = 1 << 17) { v.reserve(cap); }
    void add(int64_t ns) {
        if (v.size() < v.capacity()) v.push_back(ns);
    }
    // The q-quantile in microseconds (0 without samples); sorts the samples.
    double quantile_us(double q) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]) /
               1000.0;
    }
    void report(benchmark::State& st) {
        if (v.empty()) return;
        st.counters["p50_us"] = quantile_us(0.50);
        st.counters["p99_us"] = quantile_us(0.99);
    }
    std::vector<int64_t> v;
};

}  // namespace veltor::bench
