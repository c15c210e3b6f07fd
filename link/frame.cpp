// Frame header, CRC trailer and the three framings.
#include <cstring>

#include "link/qn_cobs_detail.h"
#include "link/qn_frame.h"

using quillnet::detail::Segment;

namespace {

// Byte 0 must carry 0xA in its high nibble; encode ORs this in, and both validate and decode mask
// with 0xF0 and compare against it.
constexpr uint8_t kFirstNibble = 0xA0;
// With the version bits, byte 0 is 0xA4 plus the two-bit code: unreliable data 0xA4, reliable data
// 0xA5, acknowledgement 0xA6.
constexpr uint8_t kVersionBits = 0x04;  // version 1 in bits 3-2
constexpr uint8_t kCodeUnreliable = 0;
constexpr uint8_t kCodeReliable = 1;
constexpr uint8_t kCodeAck = 2;
// Code 3 is never produced by encode, and decode refuses it with QN_ERR_MODE.
constexpr uint8_t kCodeRejected = 3;

// Every multi-byte header field and CRC trailer is stored most significant byte first.
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t get64(const uint8_t* p) {
    return (uint64_t{get32(p)} << 32) | get32(p + 4);
}

// Compares the addresses as integers over half-open ranges. An empty range never overlaps, so a
// null payload of length zero passes. Example: a=100 with length 10 and b=105 with length 3 gives
// 100<108 and 105<110, so true.
inline bool overlaps(const void* a, size_t alen, const void* b, size_t blen) {
    if (alen == 0 || blen == 0) return false;
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + blen && pb < pa + alen;
}

// Writes the CRC of header + payload into out (big-endian) and returns its size.
size_t compute_crc(uint32_t crc_kind, const uint8_t* header, size_t hlen, const uint8_t* payload,
                   size_t plen, uint8_t* out) {
    // The header update is chained into the payload update, so the result equals one pass over the
    // bytes laid out contiguously, which is what decode recomputes.
    if (crc_kind == QN_CRC_16_CCITT_FALSE) {
        uint16_t c = qn_crc16_ccitt_false_update(0xFFFFu, header, hlen);
        c = qn_crc16_ccitt_false_update(c, payload, plen);
        put16(out, c);
        return 2;
    }
    if (crc_kind == QN_CRC_32C) {
        uint32_t c = qn_crc32c_update(0xFFFFFFFFu, header, hlen);
        // CRC-32C ends with an XOR of 0xFFFFFFFF; CRC-16 above has no final XOR.
        c = qn_crc32c_update(c, payload, plen) ^ 0xFFFFFFFFu;
        put32(out, c);
        return 4;
    }
    // An unknown kind writes nothing and reports a zero-length trailer.
    return 0;
}

}  // namespace

extern "C" {

// Unreliable data needs 4 bytes: code byte, reserved byte and msg_id. Reliable data and
// acknowledgements add an 8-byte session and a 4-byte seq, making 16. Any other combination yields
// 0.
size_t qn_frame_packet_header_size(int32_t kind, uint8_t reliable) {
    if (kind == QN_FRAME_DATA && reliable == 0) return 4;
    if (kind == QN_FRAME_DATA && reliable == 1) return 16;
    if (kind == QN_FRAME_ACK && reliable == 0) return 16;
    return 0;
}

// Uses QN_MAX_HEADER, the largest header, whatever the frame kind; an unknown CRC kind yields 0.
size_t qn_frame_overhead(uint32_t crc_kind) {
    if (crc_kind > QN_CRC_32C) return 0;
    return QN_MAX_HEADER + qn_crc_size_bytes(crc_kind);
}

size_t qn_frame_raw_size(size_t payload_len, uint32_t crc_kind) {
    if (crc_kind > QN_CRC_32C) return 0;
    const size_t extra = QN_MAX_HEADER + qn_crc_size_bytes(crc_kind);
    // Returns 0 rather than wrapping when the sum would exceed SIZE_MAX.
    if (payload_len > SIZE_MAX - extra) return 0;
    return payload_len + extra;
}

// The length prefix adds 2 bytes. Every other accepted framing is costed as COBS: worst-case
// growth of the raw overhead plus one byte for the 0x00 delimiter.
size_t qn_frame_encode_overhead(uint32_t framing, uint32_t crc_kind) {
    if (framing > QN_FRAMING_LEN_PREFIX || crc_kind > QN_CRC_32C) return 0;
    const size_t raw = QN_MAX_HEADER + qn_crc_size_bytes(crc_kind);
    switch (framing) {
        case QN_FRAMING_RAW: return raw;
        case QN_FRAMING_LEN_PREFIX: return raw + 2;
        default: return qn_cobs_encoded_max_size(raw) + 1;
    }
}

// Checks run in a fixed order, so the first broken rule decides the code. Unreliable data must
// carry no session or seq; reliable data needs a nonzero session, and any seq is accepted. An
// acknowledgement has no msg_id, no payload and a nonzero session.
int qn_frame_validate_header(const qn_frame_header_t* h) {
    if (h == nullptr) return QN_ERR_ARG;
    if ((h->first & 0xF0u) != kFirstNibble || h->reserved != 0) return QN_ERR_MALFORMED;
    if (h->version != 1) return QN_ERR_VERSION;
    if (h->payload_len > QN_MAX_PAYLOAD) return QN_ERR_PAYLOAD_LEN;
    if (h->kind == QN_FRAME_DATA) {
        if (h->msg_id == 0 || h->reliable > 1) return QN_ERR_MALFORMED;
        if (h->reliable == 0) {
            if (h->header_len != 4 || h->session != 0 || h->seq != 0) return QN_ERR_MALFORMED;
        } else if (h->header_len != 16 || h->session == 0) {
            return QN_ERR_MALFORMED;
        }
        return QN_OK;
    }
    if (h->kind == QN_FRAME_ACK) {
        if (h->msg_id != 0 || h->payload_len != 0) return QN_ERR_MALFORMED;
        if (h->header_len != 16 || h->reliable != 0) return QN_ERR_MALFORMED;
        if (h->session == 0) return QN_ERR_MALFORMED;
        return QN_OK;
    }
    return QN_ERR_MODE;
}

int qn_frame_encode(const qn_frame_t* f, uint32_t framing, void* dst_v, size_t dst_cap,
                    size_t* out_len) {
    // Zeroed before any other check, so every failure reports a length of 0.
    if (out_len == nullptr) return QN_ERR_ARG;
    *out_len = 0;
    if (f == nullptr) return QN_ERR_ARG;
    if (f->payload_len != 0 && f->payload == nullptr) return QN_ERR_ARG;
    if (framing > QN_FRAMING_LEN_PREFIX || f->crc_kind > QN_CRC_32C) return QN_ERR_ARG;

    size_t hlen = 0;
    if (f->kind == QN_FRAME_DATA) {
        if (f->msg_id == 0 || f->reliable > 1) return QN_ERR_ARG;
        if (f->reliable == 1 && f->session == 0) return QN_ERR_ARG;
        if (f->payload_len > QN_MAX_PAYLOAD) return QN_ERR_TOO_LONG;
        hlen = f->reliable ? 16 : 4;
    } else if (f->kind == QN_FRAME_ACK) {
        if (f->msg_id != 0 || f->payload_len != 0 || f->reliable != 0 || f->session == 0)
            return QN_ERR_ARG;
        hlen = 16;
    } else {
        return QN_ERR_MODE;
    }
    const size_t crc_len = qn_crc_size_bytes(f->crc_kind);
    const size_t n = hlen + f->payload_len + crc_len;
    // Example: reliable data with a 100-byte payload and CRC-32C gives 16+100+4=120.
    if (n > QN_MAX_RAW_FRAME) return QN_ERR_TOO_LONG;

    // The header and CRC are built locally, and the CRC is taken before dst is touched, because
    // the payload may already lie inside dst.
    uint8_t header[QN_MAX_HEADER];
    if (f->kind == QN_FRAME_ACK) {
        header[0] = static_cast<uint8_t>(kFirstNibble | kVersionBits | kCodeAck);
    } else {
        header[0] = static_cast<uint8_t>(kFirstNibble | kVersionBits | (f->reliable & 1u));
    }
    header[1] = 0;
    put16(header + 2, f->msg_id);
    if (hlen == 16) {
        put64(header + 4, f->session);
        put32(header + 12, f->seq);
    }
    const uint8_t* payload = f->payload;
    const size_t plen = f->payload_len;
    uint8_t crc[4];
    compute_crc(f->crc_kind, header, hlen, payload, plen, crc);

    auto* dst = static_cast<uint8_t*>(dst_v);
    if (framing == QN_FRAMING_RAW || framing == QN_FRAMING_LEN_PREFIX) {
        const size_t prefix = framing == QN_FRAMING_LEN_PREFIX ? 2 : 0;
        if (dst_cap < n + prefix) return QN_ERR_TOO_SMALL;
        if (dst == nullptr) return QN_ERR_ARG;
        uint8_t* frame = dst + prefix;
        // The payload is moved first, with memmove because it may overlap the frame area. Only
        // then are the header and CRC written around it, so those writes cannot clobber payload
        // bytes that have not been moved yet.
        if (plen != 0 && payload != frame + hlen) std::memmove(frame + hlen, payload, plen);
        std::memcpy(frame, header, hlen);
        std::memcpy(frame + hlen + plen, crc, crc_len);
        // The prefix counts only the frame, not itself: n=120 becomes 0x00 0x78.
        if (prefix != 0) put16(dst, static_cast<uint16_t>(n));
        *out_len = n + prefix;
        return QN_OK;
    }

    // COBS. The exact size decides whether the frame fits; when the worst case fits and the
    // payload lies outside the output area, the sizing pass is not needed.
    Segment segs[3] = {{header, hlen}, {payload, plen}, {crc, crc_len}};
    const size_t worst = qn_cobs_encoded_max_size(n);
    size_t s = worst;
    // Strictly greater, because one byte beyond the encoded data is needed for the delimiter.
    // cobs_exact_size reports failure as SIZE_MAX.
    const bool fits_worst = dst_cap > worst;
    if (!fits_worst || overlaps(payload, plen, dst, worst)) {
        s = quillnet::detail::cobs_exact_size(segs, 3);
        if (s == SIZE_MAX || dst_cap < s + 1) return QN_ERR_TOO_SMALL;
    }
    if (dst == nullptr) return QN_ERR_ARG;
    if (overlaps(payload, plen, dst, s)) {
        // Park the payload at the end of the exact output size: the encoder's output position
        // then never passes a payload byte it has not read yet.
        uint8_t* parked = dst + s - plen - crc_len;
        std::memmove(parked, payload, plen);
        segs[1].data = parked;
    }
    const size_t written = quillnet::detail::cobs_encode_segments(segs, 3, dst, dst + s);
    // Room for this byte was ensured by dst_cap > worst or dst_cap >= s+1; out_len includes the
    // delimiter.
    dst[written] = 0x00;
    *out_len = written + 1;
    return QN_OK;
}

int qn_frame_decode(const void* raw_v, size_t length, uint32_t crc_kind, qn_frame_view_t* view) {
    if (view == nullptr || raw_v == nullptr || crc_kind > QN_CRC_32C) return QN_ERR_ARG;
    const auto* raw = static_cast<const uint8_t*>(raw_v);
    const size_t crc_len = qn_crc_size_bytes(crc_kind);
    // The shortest accepted frame is an unreliable header with an empty payload plus the trailer.
    if (length < 4 + crc_len) return QN_ERR_MALFORMED;
    if ((raw[0] & 0xF0u) != kFirstNibble) return QN_ERR_MALFORMED;
    if (((raw[0] >> 2) & 0x3u) != 1) return QN_ERR_VERSION;
    const uint8_t code = raw[0] & 0x3u;
    if (code == kCodeRejected) return QN_ERR_MODE;

    qn_frame_header_t h{};
    h.first = raw[0];
    h.reserved = raw[1];
    // The version bits were already checked above; first keeps the raw byte so validation rechecks
    // the nibble and the code.
    h.version = 1;
    h.msg_id = get16(raw + 2);
    size_t plen = 0;
    if (code == kCodeUnreliable) {
        // Payload length is not stored in the frame; it is everything between header and trailer.
        // Example: length 20 with CRC-16 gives 20-2-4=14.
        plen = length - crc_len - 4;
        if (plen > QN_MAX_PAYLOAD) return QN_ERR_PAYLOAD_LEN;
        h.header_len = 4;
        h.kind = QN_FRAME_DATA;
        h.reliable = 0;
    } else {
        // Reliable data and acknowledgements need the full 16-byte header before their fields can
        // be read.
        if (length < 16 + crc_len) return QN_ERR_MALFORMED;
        plen = length - crc_len - 16;
        if (plen > QN_MAX_PAYLOAD) return QN_ERR_PAYLOAD_LEN;
        h.header_len = 16;
        h.kind = code == kCodeReliable ? QN_FRAME_DATA : QN_FRAME_ACK;
        h.reliable = code == kCodeReliable ? 1 : 0;
        h.session = get64(raw + 4);
        h.seq = get32(raw + 12);
    }
    h.payload_len = static_cast<uint16_t>(plen);
    // Structural rules are applied before the CRC, so, for example, an acknowledgement with a
    // payload fails as QN_ERR_MALFORMED even when its CRC is wrong.
    const int rc = qn_frame_validate_header(&h);
    if (rc != QN_OK) return rc;

    const size_t body = length - crc_len;
    if (crc_kind == QN_CRC_16_CCITT_FALSE) {
        // The trailer is read big-endian, matching encode; any other accepted CRC kind has no
        // trailer and is not checked.
        if (qn_crc16_ccitt_false(raw, body) != get16(raw + body)) return QN_ERR_CRC;
    } else if (crc_kind == QN_CRC_32C) {
        if (qn_crc32c(raw, body) != get32(raw + body)) return QN_ERR_CRC;
    }

    view->kind = h.kind;
    view->reliable = h.reliable;
    view->msg_id = h.msg_id;
    view->session = h.session;
    view->seq = h.seq;
    view->crc_kind = crc_kind;
    // The view points into raw without copying, so raw must stay alive and unchanged while the
    // view is used.
    view->payload = raw + h.header_len;
    view->payload_len = plen;
    // No trailer gives a null crc pointer, with crc_len of 0.
    view->crc = crc_len != 0 ? raw + body : nullptr;
    view->crc_len = crc_len;
    view->frame_len = length;
    return QN_OK;
}

}  // extern "C"
