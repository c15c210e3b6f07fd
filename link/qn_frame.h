// Link frame format: header, payload and optional CRC; COBS, raw and length-prefixed framing;
// CRC-16/CCITT-FALSE and CRC-32C. Stateless, allocation-free functions over caller buffers.
//
// Frame on the wire (big-endian fields):
//   byte 0      0xA4 unreliable data, 0xA5 reliable data, 0xA6 acknowledgement
//   byte 1      reserved, 0
//   bytes 2-3   message id (0 for an acknowledgement)
//   bytes 4-11  session   (reliable data and acknowledgement only)
//   bytes 12-15 sequence  (reliable data and acknowledgement only)
//   payload     0..2048 bytes
//   CRC         0, 2 or 4 bytes over header and payload
#ifndef QUILLNET_QN_FRAME_H
#define QUILLNET_QN_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "qn_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QN_MAX_PAYLOAD 2048u
#define QN_MAX_HEADER 16u
#define QN_MAX_RAW_FRAME 2068u  // 16-byte header + 2048 payload + 4-byte CRC

enum qn_framing {
    QN_FRAMING_COBS = 0,        // COBS-encoded frame followed by one 0x00 delimiter
    QN_FRAMING_RAW = 1,         // one transport unit carries exactly one frame
    QN_FRAMING_LEN_PREFIX = 2   // two-byte big-endian length, then the frame
};

enum qn_crc_kind {
    QN_CRC_NONE = 0,
    QN_CRC_16_CCITT_FALSE = 1,
    QN_CRC_32C = 2
};

enum qn_frame_kind {
    QN_FRAME_DATA = 1,
    QN_FRAME_ACK = 2
};

// The frame given to qn_frame_encode.
typedef struct qn_frame_t {
    int32_t kind;          // QN_FRAME_DATA or QN_FRAME_ACK
    uint32_t crc_kind;     // enum qn_crc_kind
    uint8_t reliable;      // 0 or 1 (data only)
    uint16_t msg_id;       // non-zero for data, 0 for an ACK
    uint64_t session;      // reliable data and ACK
    uint32_t seq;          // reliable data and ACK
    const uint8_t* payload;
    size_t payload_len;
} qn_frame_t;

// A decoded frame; pointers refer into the decoded buffer.
typedef struct qn_frame_view_t {
    uint32_t kind;
    uint8_t reliable;
    uint16_t msg_id;
    uint64_t session;      // 0 for unreliable data
    uint32_t seq;          // 0 for unreliable data
    uint32_t crc_kind;
    const uint8_t* payload;
    size_t payload_len;
    const uint8_t* crc;    // null when crc_kind is 0
    size_t crc_len;
    size_t frame_len;
} qn_frame_view_t;

// A parsed header as qn_frame_validate_header checks it.
typedef struct qn_frame_header_t {
    uint8_t first;
    uint8_t reserved;
    uint8_t version;
    uint8_t header_len;    // 4 or 16
    uint8_t kind;          // 1 data, 2 ACK
    uint8_t reliable;
    uint64_t session;
    uint32_t seq;
    uint16_t msg_id;
    uint16_t payload_len;
} qn_frame_header_t;

size_t qn_crc_size_bytes(uint32_t crc_kind);

uint16_t qn_crc16_ccitt_false_update(uint16_t crc, const void* data, size_t length);
uint16_t qn_crc16_ccitt_false(const void* data, size_t length);
uint32_t qn_crc32c_update(uint32_t crc, const void* data, size_t length);
uint32_t qn_crc32c(const void* data, size_t length);

size_t qn_cobs_encoded_max_size(size_t n);
int qn_cobs_encode(const void* src, size_t src_len, void* dst, size_t dst_cap, size_t* out_len);
int qn_cobs_decode(const void* src, size_t src_len, void* dst, size_t dst_cap, size_t* out_len);
int qn_cobs_decode_in_place(void* buffer, size_t length, size_t* out_len);

size_t qn_frame_packet_header_size(int32_t kind, uint8_t reliable);
size_t qn_frame_overhead(uint32_t crc_kind);
size_t qn_frame_raw_size(size_t payload_len, uint32_t crc_kind);
size_t qn_frame_encode_overhead(uint32_t framing, uint32_t crc_kind);

int qn_frame_validate_header(const qn_frame_header_t* header);
int qn_frame_encode(const qn_frame_t* frame, uint32_t framing, void* dst, size_t dst_cap,
                    size_t* out_len);
int qn_frame_decode(const void* raw, size_t length, uint32_t crc_kind, qn_frame_view_t* view);

#ifdef __cplusplus
}
#endif

#endif
