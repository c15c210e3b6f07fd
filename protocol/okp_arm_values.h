// Value records of the 54 arm messages: owning twins of the views. A value record <msg>_value
// has the view's fields in the same order, each after its own presence byte, but holds every
// string in a fixed 32-byte buffer with a length (at most 31 bytes of UTF-8) and every nested
// message as its own value record, so it contains no pointers: it can be stored, copied byte for
// byte and kept after the bytes it was decoded from are gone. Every conversion zero-fills the
// record first, so the bytes after a string's length are zero.
//
//   void                 <msg>_value_clear(<msg>_value* value);
//   okp_arm_codec_status <msg>_value_from_view(const <msg>_view* view, <msg>_value* value);
//   okp_arm_codec_status <msg>_value_to_view(const <msg>_value* value, <msg>_view* view);
//   uint64_t             <msg>_value_encoded_size(const <msg>_value* value);  // UINT64_MAX on failure
//   okp_arm_codec_status <msg>_value_encode(const <msg>_value* value, uint8_t* buffer,
//                                           uint64_t capacity, uint64_t* out_length);
//   okp_arm_codec_status <msg>_value_decode(const uint8_t* data, uint64_t length, <msg>_value* value);
//
// A view made by <msg>_value_to_view borrows the record's text buffers and must not outlive it.
// Each function works through a temporary view, so a record encodes to exactly the bytes its view
// would and decodes exactly what a view decodes; inputs that lie inside the destination record
// (a view borrowed from it, bytes stored in it) are converted through a temporary record too.
#ifndef OKP_ARM_VALUES_H
#define OKP_ARM_VALUES_H

#include <stdint.h>

#include "okp_arm_messages.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OKP_ARM_STR_VALUE_CAPACITY 32u  // text buffer bytes; a string holds at most 31

// An owned string: len bytes of UTF-8 at the start of text, the rest zero.
typedef struct okp_arm_str_value {
    uint64_t len;
    char text[OKP_ARM_STR_VALUE_CAPACITY];
} okp_arm_str_value;

#define OKP_ARM_MESSAGE(number, name, id, kind, field_count, max_encoded) typedef struct name##_value {
#define OKP_ARM_SCALAR(message, tag, field, type, presence) \
    uint8_t has_##field;                                     \
    OKP_ARM_CTYPE_##type field;
#define OKP_ARM_ARRAY(message, tag, field, type, length, presence) \
    uint8_t has_##field;                                            \
    OKP_ARM_CTYPE_##type field[length];
#define OKP_ARM_STRING(message, tag, field, max_length, presence) \
    uint8_t has_##field;                                           \
    okp_arm_str_value field;
#define OKP_ARM_SUBMESSAGE(message, tag, field, sub, presence) \
    uint8_t has_##field;                                        \
    sub##_value field;
#define OKP_ARM_MESSAGE_END(name) } name##_value;
#include "okp_arm_catalogue.def"

#define OKP_ARM_MESSAGE(number, name, id, kind, field_count, max_encoded)                            \
    void name##_value_clear(name##_value* value);                                                    \
    okp_arm_codec_status name##_value_from_view(const name##_view* view, name##_value* value);       \
    okp_arm_codec_status name##_value_to_view(const name##_value* value, name##_view* view);         \
    uint64_t name##_value_encoded_size(const name##_value* value);                                   \
    okp_arm_codec_status name##_value_encode(const name##_value* value, uint8_t* buffer,             \
                                             uint64_t capacity, uint64_t* out_length);               \
    okp_arm_codec_status name##_value_decode(const uint8_t* data, uint64_t length, name##_value* value);
#include "okp_arm_catalogue.def"

#ifdef __cplusplus
}
#endif

#endif
