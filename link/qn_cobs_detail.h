// COBS over a sequence of byte segments, used by the frame encoder to code header, payload and
// CRC as one stream without first gathering them. Not part of the exported interface.
#ifndef QUILLNET_QN_COBS_DETAIL_H
#define QUILLNET_QN_COBS_DETAIL_H

#include <stddef.h>
#include <stdint.h>

namespace quillnet::detail {

struct Segment {
    const uint8_t* data;
    size_t len;
};

// Exact encoded size of the concatenated segments (code bytes included, no delimiter). Returns
// SIZE_MAX on overflow.
size_t cobs_exact_size(const Segment* segs, size_t count) noexcept;

// Encodes the concatenated segments into [dst, dst_end), front to back, and returns the encoded
// length. The area must hold at least the exact encoded size. A segment may lie inside the area
// as long as each of its bytes sits at or after the output position that precedes it (the frame
// encoder parks an overlapping payload at the end of the exact output size to guarantee this).
size_t cobs_encode_segments(const Segment* segs, size_t count, uint8_t* dst,
                            const uint8_t* dst_end) noexcept;

}  // namespace quillnet::detail

#endif
