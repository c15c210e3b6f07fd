// Consistent-overhead byte stuffing.
//
// The data is split at every 0x00 byte into blocks; each block is a code byte (1 + the number of
// non-zero bytes that follow) and those bytes; a block that reaches 254 non-zero bytes is closed
// with code 0xFF and the next starts at once without an implied zero. The last code byte is always
// written, so empty input is the single byte 0x01.
//
// Encoding is a copy of the input shifted by one byte in which every zero is overwritten by the
// code byte of the block it starts. So the encoder copies 16 bytes at a time, finds the zeros of
// those 16 bytes with one vector compare, and patches the code bytes; only the last few bytes of a
// 254-byte block and short tails go byte by byte. The output position never passes the input
// position, which keeps 16-byte stores safe when the input lies in the output area.
#include <emmintrin.h>

#include <cstring>

#include "link/qn_cobs_detail.h"
#include "link/qn_frame.h"

namespace quillnet::detail {

namespace {

constexpr size_t kMaxRun = 254;
constexpr size_t kVec = 16;

inline unsigned zero_mask(const uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
}

// Forward copy that tolerates dst <= src overlap: every store lands on bytes already loaded.
inline void forward_copy(uint8_t* dst, const uint8_t* src, size_t n) {
    while (n >= kVec) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
        dst += kVec;
        src += kVec;
        n -= kVec;
    }
    if (n >= 8) {
        uint64_t w;
        std::memcpy(&w, src, 8);
        std::memcpy(dst, &w, 8);
        dst += 8;
        src += 8;
        n -= 8;
    }
    while (n-- > 0) *dst++ = *src++;
}

struct Encoder {
    uint8_t* o;       // next output byte
    uint8_t* code;    // code byte of the open block
    const uint8_t* end;

    size_t run() const { return static_cast<size_t>(o - code - 1); }

    void feed(const uint8_t* p, size_t n) {
        while (n > 0) {
            if (n >= kVec && run() + kVec < kMaxRun && o + kVec <= end) {
                unsigned mask = zero_mask(p);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
                while (mask != 0) {
                    uint8_t* z = o + __builtin_ctz(mask);
                    *code = static_cast<uint8_t>(z - code);
                    code = z;
                    mask &= mask - 1;
                }
                o += kVec;
                p += kVec;
                n -= kVec;
                continue;
            }
            const uint8_t b = *p++;
            --n;
            if (b == 0) {
                *code = static_cast<uint8_t>(o - code);
                code = o++;
            } else {
                *o++ = b;
                if (run() == kMaxRun) {
                    *code = 0xFF;
                    code = o++;
                }
            }
        }
    }

    uint8_t* finish() {
        *code = static_cast<uint8_t>(o - code);
        return o;
    }
};

}  // namespace

size_t cobs_exact_size(const Segment* segs, size_t count) noexcept {
    size_t total = 0;
    size_t full_blocks = 0;
    size_t run = 0;  // non-zero bytes in the current block
    for (size_t s = 0; s < count; ++s) {
        const uint8_t* p = segs[s].data;
        size_t n = segs[s].len;
        if (total > SIZE_MAX - n) return SIZE_MAX;
        total += n;
        while (n > 0) {
            if (n >= kVec && run + kVec < kMaxRun) {
                const unsigned mask = zero_mask(p);
                run = mask == 0 ? run + kVec : static_cast<size_t>(__builtin_clz(mask) - 16);
                p += kVec;
                n -= kVec;
                continue;
            }
            if (*p++ == 0) {
                run = 0;
            } else if (++run == kMaxRun) {
                ++full_blocks;
                run = 0;
            }
            --n;
        }
    }
    if (total > SIZE_MAX - 1 - full_blocks) return SIZE_MAX;
    return total + 1 + full_blocks;
}

size_t cobs_encode_segments(const Segment* segs, size_t count, uint8_t* dst,
                            const uint8_t* dst_end) noexcept {
    Encoder e{dst + 1, dst, dst_end};
    for (size_t s = 0; s < count; ++s) e.feed(segs[s].data, segs[s].len);
    return static_cast<size_t>(e.finish() - dst);
}

}  // namespace quillnet::detail

using quillnet::detail::Segment;

extern "C" {

size_t qn_cobs_encoded_max_size(size_t n) {
    if (n == 0) return 1;
    const size_t extra = n / 254 + 1;
    if (n > SIZE_MAX - extra) return SIZE_MAX;
    return n + extra;
}

int qn_cobs_encode(const void* src, size_t src_len, void* dst, size_t dst_cap, size_t* out_len) {
    if (out_len == nullptr) return QN_ERR_ARG;
    *out_len = 0;
    if (src == nullptr && src_len != 0) return QN_ERR_ARG;
    if (src_len == 0) {
        if (dst_cap == 0) return QN_ERR_TOO_SMALL;
        if (dst == nullptr) return QN_ERR_ARG;
        static_cast<uint8_t*>(dst)[0] = 0x01;
        *out_len = 1;
        return QN_OK;
    }
    const Segment seg{static_cast<const uint8_t*>(src), src_len};
    // When the worst case fits, the sizing pass can be skipped: the exact size is never larger.
    size_t need = qn_cobs_encoded_max_size(src_len);
    if (need == SIZE_MAX || dst_cap < need) {
        need = quillnet::detail::cobs_exact_size(&seg, 1);
        if (need == SIZE_MAX) return QN_ERR_ARG;
        if (dst_cap < need) return QN_ERR_TOO_SMALL;
    }
    if (dst == nullptr) return QN_ERR_ARG;
    auto* d = static_cast<uint8_t*>(dst);
    *out_len = quillnet::detail::cobs_encode_segments(&seg, 1, d, d + need);
    return QN_OK;
}

constexpr size_t kVecBytes = 16;

int qn_cobs_decode(const void* src, size_t src_len, void* dst, size_t dst_cap, size_t* out_len) {
    if (out_len == nullptr) return QN_ERR_ARG;
    *out_len = 0;
    if (src == nullptr) return src_len != 0 ? QN_ERR_ARG : QN_ERR_COBS;
    if (src_len == 0) return QN_ERR_COBS;
    const auto* in = static_cast<const uint8_t*>(src);

    // First pass: walk the code bytes only, validating and sizing.
    size_t decoded = 0;
    size_t i = 0;
    while (i < src_len) {
        const uint8_t c = in[i];
        if (c == 0) return QN_ERR_COBS;
        if (c - 1u > src_len - i - 1) return QN_ERR_COBS;  // block runs past the end
        decoded += c - 1u;
        i += c;
        if (c != 0xFF && i < src_len) ++decoded;  // implied zero before the next block
    }
    if (decoded > dst_cap) return QN_ERR_TOO_SMALL;
    if (dst == nullptr && decoded != 0) return QN_ERR_ARG;

    // Second pass. When dst is src the output trails the input by at least one byte per block,
    // which forward_copy tolerates.
    auto* out = static_cast<uint8_t*>(dst);
    const bool separate = out + decoded <= in || in + src_len <= out;
    size_t o = 0;
    i = 0;
    while (i < src_len) {
        const uint8_t c = in[i];
        const size_t n = c - 1u;
        if (separate) {
            // Short blocks (the common case) move as one 16-byte copy whose excess is
            // overwritten by the following blocks; it stays inside both buffers.
            if (n <= kVecBytes && o + kVecBytes <= decoded && i + 1 + kVecBytes <= src_len) {
                std::memcpy(out + o, in + i + 1, kVecBytes);
            } else if (n != 0) {
                std::memcpy(out + o, in + i + 1, n);
            }
        } else {
            // A destination that overlaps ahead of the source may have overwritten code bytes;
            // check each block again so that such a call cannot run off either buffer.
            if (c == 0 || n > src_len - i - 1 || n > decoded - o) return QN_ERR_COBS;
            if (out <= in) {
                quillnet::detail::forward_copy(out + o, in + i + 1, n);
            } else {
                std::memmove(out + o, in + i + 1, n);
            }
        }
        o += n;
        i += c;
        if (c != 0xFF && i < src_len) {
            if (o >= decoded) return QN_ERR_COBS;
            out[o++] = 0;
        }
    }
    *out_len = o;
    return QN_OK;
}

int qn_cobs_decode_in_place(void* buffer, size_t length, size_t* out_len) {
    return qn_cobs_decode(buffer, length, buffer, length, out_len);
}

}  // extern "C"
