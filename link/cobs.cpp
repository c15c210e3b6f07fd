// Consistent-overhead byte stuffing.
//
// The data is split at every 0x00 byte into blocks; each block is a code byte (1 + the number of
// non-zero bytes that follow) and those bytes; a block that reaches 254 non-zero bytes is closed
// with code 0xFF and the next starts at once without an implied zero. The last code byte is always
// written, so empty input is the single byte 0x01.
//
// Zeros are found with memchr, which scans a word or a vector at a time, and the bytes between
// them move with one memmove per block; nothing goes byte by byte except the code bytes.
#include <cstring>

#include "link/qn_cobs_detail.h"
#include "link/qn_frame.h"

namespace quillnet::detail {

namespace {
constexpr size_t kMaxRun = 254;
}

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
            const size_t room = kMaxRun - run;
            const size_t chunk = n < room ? n : room;
            const void* z = std::memchr(p, 0, chunk);
            if (z != nullptr) {
                const size_t k = static_cast<size_t>(static_cast<const uint8_t*>(z) - p);
                run = 0;
                p += k + 1;
                n -= k + 1;
            } else {
                run += chunk;
                p += chunk;
                n -= chunk;
                if (run == kMaxRun) {
                    ++full_blocks;
                    run = 0;
                }
            }
        }
    }
    if (total > SIZE_MAX - 1 - full_blocks) return SIZE_MAX;
    return total + 1 + full_blocks;
}

size_t cobs_encode_segments(const Segment* segs, size_t count, uint8_t* dst) noexcept {
    uint8_t* o = dst;
    uint8_t* code = o++;
    size_t run = 0;
    for (size_t s = 0; s < count; ++s) {
        const uint8_t* p = segs[s].data;
        size_t n = segs[s].len;
        while (n > 0) {
            const size_t room = kMaxRun - run;
            const size_t chunk = n < room ? n : room;
            const void* z = std::memchr(p, 0, chunk);
            if (z != nullptr) {
                const size_t k = static_cast<size_t>(static_cast<const uint8_t*>(z) - p);
                std::memmove(o, p, k);
                o += k;
                *code = static_cast<uint8_t>(run + k + 1);
                code = o++;
                run = 0;
                p += k + 1;
                n -= k + 1;
            } else {
                std::memmove(o, p, chunk);
                o += chunk;
                run += chunk;
                p += chunk;
                n -= chunk;
                if (run == kMaxRun) {
                    *code = 0xFF;
                    code = o++;
                    run = 0;
                }
            }
        }
    }
    *code = static_cast<uint8_t>(run + 1);
    return static_cast<size_t>(o - dst);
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
    *out_len = quillnet::detail::cobs_encode_segments(&seg, 1, static_cast<uint8_t*>(dst));
    return QN_OK;
}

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

    // Second pass: the output never overtakes the input, so decoding in place is safe.
    auto* out = static_cast<uint8_t*>(dst);
    size_t o = 0;
    i = 0;
    while (i < src_len) {
        const uint8_t c = in[i];
        const size_t n = c - 1u;
        if (n != 0) std::memmove(out + o, in + i + 1, n);
        o += n;
        i += c;
        if (c != 0xFF && i < src_len) out[o++] = 0;
    }
    *out_len = o;
    return QN_OK;
}

int qn_cobs_decode_in_place(void* buffer, size_t length, size_t* out_len) {
    return qn_cobs_decode(buffer, length, buffer, length, out_len);
}

}  // extern "C"
