// Views of the 54 arm messages and their four codec functions each.
//
// A view <msg>_view holds, for every field in tag order, a presence byte has_<field> (0 absent,
// anything else present; required fields too) followed by the value member <field>: scalars and
// fixed arrays inline, strings as an okp_arm_str_view into caller memory (into the input bytes
// after a decode), sub-messages as their own view inline. A zero-filled view is a cleared one.
//
//   void                 <msg>_clear(<msg>_view* view);
//   uint64_t             <msg>_encoded_size(const <msg>_view* view);     // UINT64_MAX on failure
//   okp_arm_codec_status <msg>_encode(const <msg>_view* view, uint8_t* buffer, uint64_t capacity,
//                                     uint64_t* out_length);
//   okp_arm_codec_status <msg>_decode(const uint8_t* data, uint64_t length, <msg>_view* view);
#ifndef OKP_ARM_MESSAGES_H
#define OKP_ARM_MESSAGES_H

#include <stdint.h>

#include "okp_arm_catalogue.h"
#include "okp_arm_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OKP_ARM_MESSAGE(number, name, id, kind, field_count, max_encoded) typedef struct name##_view {
#define OKP_ARM_SCALAR(message, tag, field, type, presence) \
    uint8_t has_##field;                                     \
    OKP_ARM_CTYPE_##type field;
#define OKP_ARM_ARRAY(message, tag, field, type, length, presence) \
    uint8_t has_##field;                                            \
    OKP_ARM_CTYPE_##type field[length];
#define OKP_ARM_STRING(message, tag, field, max_length, presence) \
    uint8_t has_##field;                                           \
    okp_arm_str_view field;
#define OKP_ARM_SUBMESSAGE(message, tag, field, sub, presence) \
    uint8_t has_##field;                                        \
    sub##_view field;
#define OKP_ARM_MESSAGE_END(name) } name##_view;
#include "okp_arm_catalogue.def"

#define OKP_ARM_MESSAGE(number, name, id, kind, field_count, max_encoded)                        \
    void name##_clear(name##_view* view);                                                        \
    uint64_t name##_encoded_size(const name##_view* view);                                       \
    okp_arm_codec_status name##_encode(const name##_view* view, uint8_t* buffer, uint64_t capacity, \
                                       uint64_t* out_length);                                    \
    okp_arm_codec_status name##_decode(const uint8_t* data, uint64_t length, name##_view* view);
#include "okp_arm_catalogue.def"

#ifdef __cplusplus
}
#endif

#endif
