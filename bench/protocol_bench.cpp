// Arm message codec speed: arm_status decode and joint_mit_command size-and-encode, each beside a
// memcpy of the same bytes measured in the same run. A counting global operator new proves that
// the codec allocates nothing: every benchmark reports its allocations per iteration and fails
// when there are any.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "protocol/okp_arm_messages.h"

namespace {
std::atomic<uint64_t> g_allocations{0};

void* counted_alloc(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Wraps the timed loop: bytes processed and allocations per iteration.
class alloc_probe {
public:
    explicit alloc_probe(benchmark::State& st) : st_(st), start_(g_allocations.load()) {}
    void finish(uint64_t bytes_per_iteration) {
        const uint64_t allocs = g_allocations.load() - start_;
        const auto iters = static_cast<double>(st_.iterations());
        st_.counters["allocs/iter"] = iters > 0 ? static_cast<double>(allocs) / iters : 0.0;
        st_.SetBytesProcessed(static_cast<int64_t>(st_.iterations() * bytes_per_iteration));
        if (allocs != 0) st_.SkipWithError("the codec allocated");
    }

private:
    benchmark::State& st_;
    uint64_t start_;
};

void fill_floats(float* f, int n, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    for (int i = 0; i < n; ++i) f[i] = d(rng);
}

arm_status_view sample_status() {
    std::mt19937 rng(1);
    arm_status_view v{};
    v.has_mode = 1, v.mode = 1;
    v.has_seq = 1, v.seq = 123456;
    v.has_source_timestamp_us = 1, v.source_timestamp_us = 1700000000000000ull;
    v.has_q = v.has_dq = v.has_tau = v.has_base_gravity = v.has_O_T_EE = v.has_F_ext = 1;
    fill_floats(v.q, 6, rng);
    fill_floats(v.dq, 6, rng);
    fill_floats(v.tau, 6, rng);
    fill_floats(v.base_gravity, 3, rng);
    fill_floats(v.O_T_EE, 16, rng);
    fill_floats(v.F_ext, 6, rng);
    v.has_gripper_q = v.has_gripper_dq = v.has_gripper_tau = 1;
    v.gripper_q = 0.02f, v.gripper_dq = 0.0f, v.gripper_tau = 0.4f;
    v.has_errors = 1, v.errors = 0;
    v.has_latency_reference_us = 1, v.latency_reference_us = 1700000000000123ull;
    return v;
}

joint_mit_command_view sample_command() {
    std::mt19937 rng(2);
    joint_mit_command_view v{};
    v.has_q = v.has_dq = v.has_tau = v.has_kp = v.has_kd = 1;
    fill_floats(v.q, 6, rng);
    fill_floats(v.dq, 6, rng);
    fill_floats(v.tau, 6, rng);
    fill_floats(v.kp, 6, rng);
    fill_floats(v.kd, 6, rng);
    v.has_firmware_period_us = 1, v.firmware_period_us = 2000;
    v.has_command_sequence = 1, v.command_sequence = 42;
    v.has_firmware_gravity = 1, v.firmware_gravity = 1;
    v.has_timestamp_us = 1, v.timestamp_us = 1700000000000000ull;
    v.has_command_token = 1, v.command_token = 0x1234567890ABCDEFull;
    return v;
}

std::vector<uint8_t> encoded_status() {
    const arm_status_view v = sample_status();
    std::vector<uint8_t> out(arm_status_encoded_size(&v));
    uint64_t n = 0;
    if (arm_status_encode(&v, out.data(), out.size(), &n) != OKP_ARM_CODEC_OK) std::abort();
    return out;
}

void BM_ArmStatusDecode(benchmark::State& st) {
    const std::vector<uint8_t> bytes = encoded_status();
    arm_status_view view;
    alloc_probe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(bytes.data());
        const okp_arm_codec_status s = arm_status_decode(bytes.data(), bytes.size(), &view);
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
    probe.finish(bytes.size());
    st.SetLabel(std::to_string(bytes.size()) + " bytes");
}

void BM_ArmStatusMemcpy(benchmark::State& st) {
    const std::vector<uint8_t> bytes = encoded_status();
    alignas(8) uint8_t dst[sizeof(arm_status_view)];
    alloc_probe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(bytes.data());
        std::memcpy(dst, bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    probe.finish(bytes.size());
    st.SetLabel(std::to_string(bytes.size()) + " bytes");
}

// The sender's work: size and validate, then encode (joint_mit_command_encode does both).
void BM_JointMitCommandSizeAndEncode(benchmark::State& st) {
    const joint_mit_command_view v = sample_command();
    uint8_t buf[256];
    uint64_t n = 0;
    alloc_probe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(&v);
        const okp_arm_codec_status s = joint_mit_command_encode(&v, buf, sizeof buf, &n);
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
    probe.finish(n);
    st.SetLabel(std::to_string(n) + " bytes");
}

void BM_JointMitCommandEncodedSize(benchmark::State& st) {
    const joint_mit_command_view v = sample_command();
    alloc_probe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(&v);
        benchmark::DoNotOptimize(joint_mit_command_encoded_size(&v));
    }
    probe.finish(0);
}

void BM_JointMitCommandMemcpy(benchmark::State& st) {
    const joint_mit_command_view v = sample_command();
    uint8_t encoded[256];
    uint64_t n = 0;
    if (joint_mit_command_encode(&v, encoded, sizeof encoded, &n) != OKP_ARM_CODEC_OK) std::abort();
    uint8_t buf[256];
    alloc_probe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(encoded);
        std::memcpy(buf, encoded, n);
        benchmark::ClobberMemory();
    }
    probe.finish(n);
    st.SetLabel(std::to_string(n) + " bytes");
}

}  // namespace

BENCHMARK(BM_ArmStatusDecode);
BENCHMARK(BM_ArmStatusMemcpy);
BENCHMARK(BM_JointMitCommandSizeAndEncode);
BENCHMARK(BM_JointMitCommandEncodedSize);
BENCHMARK(BM_JointMitCommandMemcpy);

BENCHMARK_MAIN();
