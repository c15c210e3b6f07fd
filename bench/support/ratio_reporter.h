// The console table of a benchmark run, followed by a table of its own that sets benchmarks of
// the run against each other (a kit figure over its baseline's, say).
//
//   class Ratios : public veltor::bench::RatioReporter {
//       void print_ratios() override { if (auto a = fastest("x"), b = fastest("y"); a && b) ...; }
//   };
//   int main(int argc, char** argv) { Ratios r; return veltor::bench::run(argc, argv, r); }
#ifndef VELTOR_BENCH_SUPPORT_RATIO_REPORTER_H
#define VELTOR_BENCH_SUPPORT_RATIO_REPORTER_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltor::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions, the fastest repetition of each stands for it.
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const double t = r.GetAdjustedRealTime();
            const std::string name = r.benchmark_name();
            const auto it = fastest_.find(name);
            if (it == fastest_.end() || t < it->second) {
                fastest_[name] = t;
                auto& kept = counters_[name];
                kept.clear();
                for (const auto& [key, c] : r.counters) kept[key] = c.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        print_ratios();
    }

protected:
    virtual void print_ratios() = 0;
    // The fastest adjusted real time of the benchmark by its full name ("BM_X/64/real_time"),
    // none when it did not run or failed.
    std::optional<double> fastest(const std::string& name) const {
        const auto it = fastest_.find(name);
        if (it == fastest_.end()) return std::nullopt;
        return it->second;
    }

    // A counter of that same run, none when it did not run, failed or has no such counter.
    std::optional<double> counter(const std::string& name, const std::string& key) const {
        const auto it = counters_.find(name);
        if (it == counters_.end()) return std::nullopt;
        const auto c = it->second.find(key);
        if (c == it->second.end()) return std::nullopt;
        return c->second;
    }

private:
    std::map<std::string, double> fastest_;
    std::map<std::string, std::map<std::string, double>> counters_;
};

// Runs the benchmarks the command line selects, reported through `reporter`.
inline int run(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace veltor::bench

#endif
