// The arm protocol's table-driven message codec. Every message lives in memory as a flat record
// (its view) described by constant data: one message descriptor pointing to one field
// descriptor per wire field. One engine sizes, clears, encodes and decodes every message.
//
// Wire encoding: protobuf-like keys and varints (wire types 0, 1, 2, 5) with four differences
// every peer relies on:
//   - fixed-width values (fixed32, fixed64, float, double) are written most significant byte first;
//   - enums and every signed integer are zigzag-encoded, at every length;
//   - a fixed-length array is one length-delimited field holding exactly its elements, packed;
//   - decoding is strict: minimal varints, no field twice, exact array lengths, required fields present.
//
// Nothing here allocates, keeps state or copies strings on decode: a decoded string points into
// the input bytes and is valid only while they stay unchanged.
#ifndef OKP_ARM_CODEC_H
#define OKP_ARM_CODEC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result of every codec function: 0 success, positive failure.
typedef enum okp_arm_codec_status {
    OKP_ARM_CODEC_OK = 0,
    OKP_ARM_CODEC_MALFORMED = 1,         // truncated, non-minimal varint, bad key, wrong array length
    OKP_ARM_CODEC_OVERFLOW = 2,          // varint tenth byte above 1, value too wide, size overflow
    OKP_ARM_CODEC_NO_SPACE = 3,          // encode buffer too small; repeated element array full
    OKP_ARM_CODEC_WIRE_TYPE = 4,         // a known field with the wrong wire type
    OKP_ARM_CODEC_DUPLICATE = 5,         // a singular or fixed-array field arrived twice
    OKP_ARM_CODEC_BAD_UTF8 = 6,          // a string that is not well-formed UTF-8
    OKP_ARM_CODEC_INVALID = 7,           // null argument, over-long string, bool other than 0/1, bad type
    OKP_ARM_CODEC_MISSING_REQUIRED = 8   // a required field is absent
} okp_arm_codec_status;

// How a field is held in its view.
enum okp_arm_field_kind {
    OKP_ARM_FIELD_SINGULAR = 0,      // one value with a presence byte
    OKP_ARM_FIELD_REPEATED = 1,      // caller-provided element array with a count and a capacity
    OKP_ARM_FIELD_FIXED_ARRAY = 2    // a fixed number of elements inline, one presence byte
};

// Field types; values 0 to 2 and above 19 are invalid.
enum okp_arm_field_type {
    OKP_ARM_TYPE_BOOL = 3,       // one byte, 0 or 1; wire type 0
    OKP_ARM_TYPE_U8 = 4,         // varint
    OKP_ARM_TYPE_U16 = 5,
    OKP_ARM_TYPE_U32 = 6,
    OKP_ARM_TYPE_U64 = 7,
    OKP_ARM_TYPE_S8 = 8,         // 32-bit zigzag of the sign-extended value
    OKP_ARM_TYPE_S16 = 9,
    OKP_ARM_TYPE_S32 = 10,
    OKP_ARM_TYPE_S64 = 11,       // 64-bit zigzag
    OKP_ARM_TYPE_FIXED32 = 12,   // wire type 5, big-endian
    OKP_ARM_TYPE_FIXED64 = 13,   // wire type 1, big-endian
    OKP_ARM_TYPE_FLOAT = 14,     // wire type 5, big-endian bits
    OKP_ARM_TYPE_DOUBLE = 15,    // wire type 1, big-endian bits
    OKP_ARM_TYPE_BYTES = 16,     // wire type 2: okp_arm_str_view in the view
    OKP_ARM_TYPE_STRING = 17,    // wire type 2: UTF-8, okp_arm_str_view in the view
    OKP_ARM_TYPE_ENUM = 18,      // int32 in the view, zigzag like sint32
    OKP_ARM_TYPE_MESSAGE = 19    // wire type 2: the sub-message's view inline
};

// A string or bytes value: bytes owned by somebody else, not terminated.
typedef struct okp_arm_str_view {
    const char* data;   // may be null when len is 0
    uint64_t len;
} okp_arm_str_view;

struct okp_arm_message_descriptor;

typedef struct okp_arm_field_descriptor {
    uint16_t tag;               // 1..65535
    uint8_t kind;               // enum okp_arm_field_kind
    uint8_t type;               // enum okp_arm_field_type
    uint8_t required;           // non-zero: must be present when encoding and decoding
    uint64_t value_offset;      // value; first element of a fixed array; element pointer of a repeated field
    uint64_t presence_offset;   // presence byte (singular and fixed-array fields)
    uint64_t count_offset;      // repeated: uint64 element count
    uint64_t capacity_offset;   // repeated: uint64 capacity of the caller's element array
    uint64_t element_size;      // in-view size of one value
    uint64_t array_length;      // fixed arrays: number of elements
    uint16_t max_length;        // strings and bytes: longest accepted length, 0 no limit
    int64_t default_signed;     // sint8..sint64 and enum
    uint64_t default_unsigned;  // bool, unsigned, fixed32/64; length of a string's default text
    const char* default_data;   // a string's default text, or null
    const struct okp_arm_message_descriptor* message;  // message-typed fields
} okp_arm_field_descriptor;

typedef struct okp_arm_message_descriptor {
    const okp_arm_field_descriptor* fields;  // in tag order
    uint64_t field_count;
} okp_arm_message_descriptor;

// ---- Engine: the work behind every per-message function ----

// Encoded size of a view, validating it on the way (required fields, string limits and UTF-8,
// bools 0 or 1, repeated counts within capacity, overflow).
okp_arm_codec_status okp_arm_codec_encoded_size(const okp_arm_message_descriptor* descriptor,
                                                const void* view, uint64_t* size);
// Sets a view to its defaults. Null arguments are ignored.
void okp_arm_codec_clear(const okp_arm_message_descriptor* descriptor, void* view);
// Writes the view through *cursor without bounds checks, advancing it past every byte written.
// Callers size the view first and provide at least that many bytes.
okp_arm_codec_status okp_arm_codec_encode(const okp_arm_message_descriptor* descriptor,
                                          const void* view, uint8_t** cursor);
// Clears the view, then decodes length bytes into it.
okp_arm_codec_status okp_arm_codec_decode(const okp_arm_message_descriptor* descriptor,
                                          const uint8_t* data, uint64_t length, void* view);
// True when the bytes are well-formed UTF-8 (RFC 3629). An empty text is valid.
bool okp_arm_codec_utf8_validate(const uint8_t* data, uint64_t length);

// ---- The view functions, by descriptor; each <msg>_ function is one of these ----

// Bytes okp_arm_view_encode would write; UINT64_MAX when the view fails validation.
uint64_t okp_arm_view_encoded_size(const okp_arm_message_descriptor* descriptor, const void* view);
// Null view ignored.
void okp_arm_view_clear(const okp_arm_message_descriptor* descriptor, void* view);
// Sizes and validates, then encodes into buffer; out_length is written only on success.
okp_arm_codec_status okp_arm_view_encode(const okp_arm_message_descriptor* descriptor,
                                         const void* view, uint8_t* buffer, uint64_t capacity,
                                         uint64_t* out_length);
// A null view, or null data with a non-zero length, returns 7 and writes nothing.
okp_arm_codec_status okp_arm_view_decode(const okp_arm_message_descriptor* descriptor,
                                         const uint8_t* data, uint64_t length, void* view);

#ifdef __cplusplus
}
#endif

#endif
