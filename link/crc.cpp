// CRC-16/CCITT-FALSE and CRC-32C.
//
// CRC-16 is one table lookup per byte. CRC-32C uses the SSE4.2 crc32 instruction when the
// processor has it, chosen at run time, and the table otherwise. The instruction has a latency of
// three cycles and a throughput of one per cycle, so long buffers are split into three streams
// computed side by side and joined with a "shift by L zero bytes" operator (the CRC register
// update over zero bytes is linear, so it is a 32x32 bit matrix, applied here byte by byte through
// four 256-entry tables). Every table is computed at build time.
#include <array>
#include <cstring>

#include "link/qn_crc_detail.h"
#include "link/qn_frame.h"

namespace {

constexpr uint32_t kCrc32cPoly = 0x82F63B78u;  // reflected Castagnoli polynomial
constexpr uint16_t kCrc16Poly = 0x1021u;

constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint16_t c = static_cast<uint16_t>(n << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<uint16_t>((c & 0x8000u) ? (c << 1) ^ kCrc16Poly : (c << 1));
        t[n] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> make_crc32c_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ kCrc32cPoly : (c >> 1);
        t[n] = c;
    }
    return t;
}

constexpr auto kCrc16Table = make_crc16_table();
constexpr auto kCrc32cTable = make_crc32c_table();

// Four tables that apply the operator "append `len` zero bytes" to a raw CRC-32C register, one
// table per register byte (the operator is linear, so the four lookups are XORed).
using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftTables make_shift_tables(size_t len) {
    // Column i of the operator is the register 1 << i run over len zero bytes.
    std::array<uint32_t, 32> column{};
    for (int i = 0; i < 32; ++i) {
        uint32_t c = 1u << i;
        for (size_t k = 0; k < len; ++k) c = kCrc32cTable[c & 0xFFu] ^ (c >> 8);
        column[static_cast<size_t>(i)] = c;
    }
    ShiftTables t{};
    for (int part = 0; part < 4; ++part) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t v = 0;
            for (int b = 0; b < 8; ++b)
                if (n & (1u << b)) v ^= column[static_cast<size_t>(part * 8 + b)];
            t[static_cast<size_t>(part)][n] = v;
        }
    }
    return t;
}

constexpr size_t kLongBlock = 256;   // bytes per stream in the long rounds
constexpr size_t kShortBlock = 32;   // bytes per stream in the short rounds
constexpr ShiftTables kShiftLong = make_shift_tables(kLongBlock);
constexpr ShiftTables kShiftShort = make_shift_tables(kShortBlock);

inline uint32_t shift(const ShiftTables& t, uint32_t crc) {
    return t[0][crc & 0xFFu] ^ t[1][(crc >> 8) & 0xFFu] ^ t[2][(crc >> 16) & 0xFFu] ^
           t[3][crc >> 24];
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((target("sse4.2"))) inline uint32_t hw_run(uint32_t crc, const uint8_t* p,
                                                          size_t words) {
    uint64_t c = crc;
    for (size_t i = 0; i < words; ++i) c = __builtin_ia32_crc32di(c, load64(p + 8 * i));
    return static_cast<uint32_t>(c);
}

// Three streams of `block` bytes each side by side, then joined: process(s, X Y Z) =
// shift(shift(process(s, X)) ^ process(0, Y)) ^ process(0, Z).
__attribute__((target("sse4.2"))) inline uint32_t hw_three(uint32_t crc, const uint8_t* p,
                                                            size_t block, const ShiftTables& t) {
    uint64_t a = crc, b = 0, c = 0;
    const uint8_t* pb = p + block;
    const uint8_t* pc = p + 2 * block;
    for (size_t i = 0; i < block; i += 8) {
        a = __builtin_ia32_crc32di(a, load64(p + i));
        b = __builtin_ia32_crc32di(b, load64(pb + i));
        c = __builtin_ia32_crc32di(c, load64(pc + i));
    }
    uint32_t r = shift(t, static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b);
    return shift(t, r) ^ static_cast<uint32_t>(c);
}

}  // namespace

namespace quillnet::detail {

uint32_t crc32c_update_table(uint32_t crc, const uint8_t* data, size_t length) noexcept {
    for (size_t i = 0; i < length; ++i) crc = kCrc32cTable[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_update_sse42(uint32_t crc, const uint8_t* p,
                                                                size_t length) noexcept {
    while (length >= 3 * kLongBlock) {
        crc = hw_three(crc, p, kLongBlock, kShiftLong);
        p += 3 * kLongBlock;
        length -= 3 * kLongBlock;
    }
    while (length >= 3 * kShortBlock) {
        crc = hw_three(crc, p, kShortBlock, kShiftShort);
        p += 3 * kShortBlock;
        length -= 3 * kShortBlock;
    }
    size_t words = length / 8;
    crc = hw_run(crc, p, words);
    p += 8 * words;
    length -= 8 * words;
    for (size_t i = 0; i < length; ++i) crc = __builtin_ia32_crc32qi(crc, p[i]);
    return crc;
}

bool crc32c_hw_available() noexcept {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return available;
}

}  // namespace quillnet::detail

extern "C" {

size_t qn_crc_size_bytes(uint32_t crc_kind) {
    switch (crc_kind & 0xFFu) {
        case QN_CRC_16_CCITT_FALSE: return 2;
        case QN_CRC_32C: return 4;
        default: return 0;
    }
}

uint16_t qn_crc16_ccitt_false_update(uint16_t crc, const void* data, size_t length) {
    if (length == 0 || data == nullptr) return crc;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ p[i]) & 0xFFu]);
    return crc;
}

uint16_t qn_crc16_ccitt_false(const void* data, size_t length) {
    if (data == nullptr && length != 0) return 0;
    return qn_crc16_ccitt_false_update(0xFFFFu, data, length);
}

uint32_t qn_crc32c_update(uint32_t crc, const void* data, size_t length) {
    if (length == 0 || data == nullptr) return crc;
    const auto* p = static_cast<const uint8_t*>(data);
    if (quillnet::detail::crc32c_hw_available())
        return quillnet::detail::crc32c_update_sse42(crc, p, length);
    return quillnet::detail::crc32c_update_table(crc, p, length);
}

uint32_t qn_crc32c(const void* data, size_t length) {
    if (data == nullptr && length != 0) return 0;
    return qn_crc32c_update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}

}  // extern "C"
