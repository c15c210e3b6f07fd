// Link codec speed: CRCs, COBS and whole frames, each beside memcpy of the same bytes measured in
// the same run. Payload bytes are random with about one zero in sixteen, which keeps COBS blocks
// short as telemetry with small integers does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "link/qn_crc_detail.h"
#include "link/qn_frame.h"

namespace {

std::vector<uint8_t> payload(size_t n) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = (rng() % 16 == 0) ? 0 : static_cast<uint8_t>(1 + rng() % 255);
    return v;
}

// Records the byte throughput; it runs after the loop so that st.iterations() is the final count,
// giving bytes per second of payload n, not of the encoded output.
void bytes(benchmark::State& st, size_t n) {
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
}

// Baseline for every size: a plain copy of the same payload bytes, against which the CRC and COBS
// figures are read.
void BM_Memcpy(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    auto src = payload(n);
    std::vector<uint8_t> dst(n);
    for (auto _ : st) {
        // DoNotOptimize on the source and ClobberMemory after the copy keep the compiler from
        // hoisting or dropping a copy whose result is never read.
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), n);
        benchmark::ClobberMemory();
    }
    bytes(st, n);
}

void BM_Crc16(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    auto src = payload(n);
    for (auto _ : st) benchmark::DoNotOptimize(qn_crc16_ccitt_false(src.data(), n));
    bytes(st, n);
}

void BM_Crc32c(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    auto src = payload(n);
    for (auto _ : st) benchmark::DoNotOptimize(qn_crc32c(src.data(), n));
    bytes(st, n);
    // The label records which path qn_crc32c can take on this machine, so its figure can be set
    // beside the table-only benchmark below.
    st.SetLabel(quillnet::detail::crc32c_hw_available() ? "sse4.2" : "table");
}

void BM_Crc32cTable(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    auto src = payload(n);
    // The table routine called directly from an all-ones start state, whatever path qn_crc32c
    // would pick.
    for (auto _ : st)
        benchmark::DoNotOptimize(quillnet::detail::crc32c_update_table(~0u, src.data(), n));
    bytes(st, n);
}

void BM_CobsEncode(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    auto src = payload(n);
    // Sized by qn_cobs_encoded_max_size(n) so that the encoder has room for the worst case; the
    // return value and out are not checked.
    std::vector<uint8_t> dst(qn_cobs_encoded_max_size(n));
    size_t out = 0;
    for (auto _ : st) {
        qn_cobs_encode(src.data(), n, dst.data(), dst.size(), &out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    bytes(st, n);
}

void BM_CobsDecode(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    auto src = payload(n);
    std::vector<uint8_t> enc(qn_cobs_encoded_max_size(n));
    size_t elen = 0;
    // Encoded once before timing; only the decode into an n-byte buffer is measured.
    qn_cobs_encode(src.data(), n, enc.data(), enc.size(), &elen);
    std::vector<uint8_t> dst(n);
    size_t out = 0;
    for (auto _ : st) {
        qn_cobs_decode(enc.data(), elen, dst.data(), dst.size(), &out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    bytes(st, n);
}

// Whole reliable data frame: header, payload, CRC and framing; arg 1 is the framing, arg 2 the CRC.
void BM_FrameEncode(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    auto src = payload(n);
    // 2200 bytes holds the 2048-byte payload, the largest argument, plus the frame's header, CRC
    // and framing.
    std::vector<uint8_t> dst(2200);
    // The CRC choice comes from the third argument and the payload is the shared random buffer;
    // the framing is passed to the encode call instead.
    qn_frame_t f{1, static_cast<uint32_t>(st.range(2)), 1, 0x6001, 0x1122334455667788ull, 42,
                 src.data(), n};
    size_t out = 0;
    for (auto _ : st) {
        qn_frame_encode(&f, static_cast<uint32_t>(st.range(1)), dst.data(), dst.size(), &out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    bytes(st, n);
}

// Decoding as the receive path does it: COBS in place, then the frame check.
void BM_FrameDecode(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    const uint32_t framing = static_cast<uint32_t>(st.range(1));
    const uint32_t crc = static_cast<uint32_t>(st.range(2));
    auto src = payload(n);
    std::vector<uint8_t> wire(2200), work(2200);
    qn_frame_t f{1, crc, 1, 0x6001, 0x1122334455667788ull, 42, src.data(), n};
    size_t wlen = 0;
    qn_frame_encode(&f, framing, wire.data(), wire.size(), &wlen);
    qn_frame_view_t v{};
    for (auto _ : st) {
        std::memcpy(work.data(), wire.data(), wlen);  // the in-place decode consumes its input
        size_t raw = wlen;
        // With framing 0 the wire bytes except the last are COBS-decoded in place and raw becomes
        // their decoded length; other framings keep raw at wlen.
        if (framing == 0) qn_cobs_decode_in_place(work.data(), wlen - 1, &raw);
        // With framing 2 the frame starts two bytes into the wire and is two bytes shorter;
        // framing 1 passes the wire unchanged.
        const uint8_t* frame = work.data() + (framing == 2 ? 2 : 0);
        if (framing == 2) raw -= 2;
        qn_frame_decode(frame, raw, crc, &v);
        benchmark::DoNotOptimize(v.payload_len);
        benchmark::ClobberMemory();
    }
    bytes(st, n);
}

// Same copy as the decode benchmark does before each decode, so the two can be subtracted.
void BM_MemcpyWire(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    std::vector<uint8_t> wire(2200, 1), work(2200);
    // Length computed from n alone, e.g. 256 + 256/254 + 18 = 275 and 2048 + 8 + 18 = 2074, both
    // within the 2200-byte buffers.
    const size_t wlen = n + n / 254 + 18;
    for (auto _ : st) {
        std::memcpy(work.data(), wire.data(), wlen);
        benchmark::ClobberMemory();
    }
    bytes(st, n);
}

// Every codec benchmark runs at 16, 64, 256 and 2048 payload bytes.
#define SIZES Arg(16)->Arg(64)->Arg(256)->Arg(2048)
BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_Crc16)->SIZES;
BENCHMARK(BM_Crc32c)->SIZES;
BENCHMARK(BM_Crc32cTable)->SIZES;
BENCHMARK(BM_CobsEncode)->SIZES;
BENCHMARK(BM_CobsDecode)->SIZES;
BENCHMARK(BM_MemcpyWire)->SIZES;
// Expands to the same four payload sizes for one framing and CRC pair.
#define FRAME_ARGS(framing, crc) \
    Args({16, framing, crc})->Args({64, framing, crc})->Args({256, framing, crc})->Args({2048, framing, crc})
// Four framing and CRC pairs, (0,0), (0,2), (1,2) and (2,1), each at four sizes, for both encode
// and decode.
BENCHMARK(BM_FrameEncode)->FRAME_ARGS(0, 0)->FRAME_ARGS(0, 2)->FRAME_ARGS(1, 2)->FRAME_ARGS(2, 1);
BENCHMARK(BM_FrameDecode)->FRAME_ARGS(0, 0)->FRAME_ARGS(0, 2)->FRAME_ARGS(1, 2)->FRAME_ARGS(2, 1);

}  // namespace

BENCHMARK_MAIN();
