// Arm message layer speed, each figure beside a memcpy of the same bytes measured in the same run:
// arm_status decode and joint_mit_command size-and-encode; one arm_status frame from received
// bytes through the link's poll and the generic dispatcher to its handler; and the
// joint_mit_command sender into a link whose sink takes every frame at once. A counting global
// operator new proves that nothing allocates: every benchmark reports its allocations per
// iteration and fails when there are any.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "link/quillnet.h"
#include "protocol/okp_arm_dispatch.h"
#include "protocol/okp_arm_messages.h"
#include "protocol/okp_arm_send.h"
#include "tests/support/link_wire.h"

namespace {

using veltor::bench::AllocProbe;

// Ends the timed loop's accounting: bytes processed, and the benchmark fails on any allocation.
void finish(benchmark::State& st, const AllocProbe& probe, uint64_t bytes_per_iteration) {
    probe.require_none();
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes_per_iteration));
}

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
    AllocProbe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(bytes.data());
        const okp_arm_codec_status s = arm_status_decode(bytes.data(), bytes.size(), &view);
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
    finish(st, probe, bytes.size());
    st.SetLabel(std::to_string(bytes.size()) + " bytes");
}

void BM_ArmStatusMemcpy(benchmark::State& st) {
    const std::vector<uint8_t> bytes = encoded_status();
    alignas(8) uint8_t dst[sizeof(arm_status_view)];
    AllocProbe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(bytes.data());
        std::memcpy(dst, bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    finish(st, probe, bytes.size());
    st.SetLabel(std::to_string(bytes.size()) + " bytes");
}

// The sender's work: size and validate, then encode (joint_mit_command_encode does both).
void BM_JointMitCommandSizeAndEncode(benchmark::State& st) {
    const joint_mit_command_view v = sample_command();
    uint8_t buf[256];
    uint64_t n = 0;
    AllocProbe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(&v);
        const okp_arm_codec_status s = joint_mit_command_encode(&v, buf, sizeof buf, &n);
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
    }
    finish(st, probe, n);
    st.SetLabel(std::to_string(n) + " bytes");
}

void BM_JointMitCommandEncodedSize(benchmark::State& st) {
    const joint_mit_command_view v = sample_command();
    AllocProbe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(&v);
        benchmark::DoNotOptimize(joint_mit_command_encoded_size(&v));
    }
    finish(st, probe, 0);
}

void BM_JointMitCommandMemcpy(benchmark::State& st) {
    const joint_mit_command_view v = sample_command();
    uint8_t encoded[256];
    uint64_t n = 0;
    if (joint_mit_command_encode(&v, encoded, sizeof encoded, &n) != OKP_ARM_CODEC_OK) std::abort();
    uint8_t buf[256];
    AllocProbe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(encoded);
        std::memcpy(buf, encoded, n);
        benchmark::ClobberMemory();
    }
    finish(st, probe, n);
    st.SetLabel(std::to_string(n) + " bytes");
}

// A link context of the arm link's configuration with its own storage and a sink that takes
// every frame at once.
class bench_link {
public:
    bench_link() : storage_(config()) {
        const qn_config_t cfg = config();
        const qn_storage_t st = storage_.storage();
        if (qn_init(&ctx, &cfg, &st) != QN_OK) std::abort();
        if (qn_set_sink(&ctx, &bench_link::sink, this) != QN_OK) std::abort();
    }
    bench_link(const bench_link&) = delete;
    bench_link& operator=(const bench_link&) = delete;

    static qn_config_t config() { return veltor::test::arm_config(0x0102030405060708ull); }

    static int sink(void* self, uint32_t, const uint8_t* frame, size_t len) {
        auto* l = static_cast<bench_link*>(self);
        l->last_frame_ = frame;
        l->frame_bytes += len;
        benchmark::DoNotOptimize(l->last_frame_);
        return QN_SINK_WRITTEN;
    }

    qn_ctx ctx{};
    uint64_t frame_bytes = 0;

private:
    veltor::test::LinkStorage storage_;
    const uint8_t* last_frame_ = nullptr;
};

// The wire bytes of one unreliable arm_status frame, as a peer's link would send them.
std::vector<uint8_t> status_frame() {
    const std::vector<uint8_t> out = veltor::test::encode_frame(
        bench_link::config(), QN_FRAME_DATA, 0, OKP_ARM_ID_arm_status, 0, 0, encoded_status());
    if (out.empty()) std::abort();
    return out;
}

int32_t on_status(void* user, void* view, bool, uint16_t, uint32_t) {
    *static_cast<uint32_t*>(user) = static_cast<const arm_status_view*>(view)->seq;
    return 0;
}

// End to end: the frame's bytes into the receive ring, qn_poll (COBS decoding, frame checks, the
// event), then okp_arm_dispatch_event (lookup, arm_status decode, handler, release).
void BM_ArmStatusDispatch(benchmark::State& st) {
    const std::vector<uint8_t> frame = status_frame();
    bench_link link;
    arm_status_view view;
    uint32_t seen = 0;
    okp_arm_dispatch_table table{};
    table.entries[OKP_ARM_MSG_arm_status] = {&view, &on_status, &seen};
    AllocProbe probe(st);
    for (auto _ : st) {
        size_t consumed = 0;
        qn_feed_bytes(&link.ctx, frame.data(), frame.size(), &consumed);
        qn_event_t ev;
        if (qn_poll(&link.ctx, 0, &ev) != QN_OK) {
            st.SkipWithError("no event");
            break;
        }
        const okp_arm_dispatch_result r = okp_arm_dispatch_event(&link.ctx, &ev, &table);
        benchmark::DoNotOptimize(r);
    }
    finish(st, probe, frame.size());
    if (table.handled != st.iterations()) st.SkipWithError("not every event was handled");
    st.SetLabel(std::to_string(frame.size()) + " frame bytes");
}

// The link's share of the above: the same bytes fed and polled, the event released unread.
void BM_ArmStatusLinkOnly(benchmark::State& st) {
    const std::vector<uint8_t> frame = status_frame();
    bench_link link;
    AllocProbe probe(st);
    for (auto _ : st) {
        size_t consumed = 0;
        qn_feed_bytes(&link.ctx, frame.data(), frame.size(), &consumed);
        qn_event_t ev;
        if (qn_poll(&link.ctx, 0, &ev) != QN_OK) {
            st.SkipWithError("no event");
            break;
        }
        benchmark::DoNotOptimize(ev.payload);
        qn_event_release(&link.ctx, &ev);
    }
    finish(st, probe, frame.size());
    st.SetLabel(std::to_string(frame.size()) + " frame bytes");
}

void BM_ArmStatusFrameMemcpy(benchmark::State& st) {
    const std::vector<uint8_t> frame = status_frame();
    uint8_t dst[512];
    AllocProbe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(frame.data());
        std::memcpy(dst, frame.data(), frame.size());
        benchmark::ClobberMemory();
    }
    finish(st, probe, frame.size());
    st.SetLabel(std::to_string(frame.size()) + " frame bytes");
}

// The sender: claim, encode straight into the link's payload area, commit; the sink takes the
// COBS frame at once. Each frame is counted for a later transmit-done report, which this loop
// never polls for (the count has room for far more frames than a run sends).
void BM_JointMitCommandSend(benchmark::State& st) {
    const joint_mit_command_view v = sample_command();
    bench_link link;
    uint64_t length = 0;
    AllocProbe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(&v);
        const okp_arm_send_result r = okp_arm_joint_mit_command_send(&link.ctx, &v, QN_TX_UNRELIABLE, 0);
        if (r.kind != OKP_ARM_SEND_OK) {
            st.SkipWithError("send failed");
            break;
        }
        length = r.length;
    }
    finish(st, probe, length);
    st.counters["frame_bytes/iter"] =
        st.iterations() ? static_cast<double>(link.frame_bytes) / static_cast<double>(st.iterations()) : 0.0;
    st.SetLabel(std::to_string(length) + " payload bytes");
}

// The link's share: the same message already encoded, sent with the copying send.
void BM_JointMitCommandLinkSendOnly(benchmark::State& st) {
    const joint_mit_command_view v = sample_command();
    uint8_t encoded[256];
    uint64_t n = 0;
    if (joint_mit_command_encode(&v, encoded, sizeof encoded, &n) != OKP_ARM_CODEC_OK) std::abort();
    bench_link link;
    AllocProbe probe(st);
    for (auto _ : st) {
        benchmark::DoNotOptimize(encoded);
        if (qn_send_unreliable(&link.ctx, OKP_ARM_ID_joint_mit_command, encoded, n) != QN_OK) {
            st.SkipWithError("send failed");
            break;
        }
    }
    finish(st, probe, n);
    st.SetLabel(std::to_string(n) + " payload bytes");
}

}  // namespace

BENCHMARK(BM_ArmStatusDecode);
BENCHMARK(BM_ArmStatusMemcpy);
BENCHMARK(BM_JointMitCommandSizeAndEncode);
BENCHMARK(BM_JointMitCommandEncodedSize);
BENCHMARK(BM_JointMitCommandMemcpy);
BENCHMARK(BM_ArmStatusDispatch);
BENCHMARK(BM_ArmStatusLinkOnly);
BENCHMARK(BM_ArmStatusFrameMemcpy);
BENCHMARK(BM_JointMitCommandSend);
BENCHMARK(BM_JointMitCommandLinkSendOnly);

BENCHMARK_MAIN();
