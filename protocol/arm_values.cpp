// The six value functions of every arm message, expanded from protocol/okp_arm_catalogue.def.
// Two conversions per message do the field work; every default of the catalogue is zero, so a
// zero-filled record already holds the defaults of absent fields.
#include "protocol/okp_arm_values.h"

#include <cstring>

namespace {

// Longest string a record can take. into_value zero-fills the record and then copies at most this
// many bytes. With a 64-byte text buffer, a string of at most 63 bytes is copied and at least one
// zero byte follows it. from_value refuses anything longer.
constexpr uint64_t k_max_string = OKP_ARM_STR_VALUE_CAPACITY - 1;

// View to value, into a record the caller may not have initialised. The source has passed
// validation (size computation, decoder or clear), so every present string fits.
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX)                  \
    void NAME##_into_value(const NAME##_view* s, NAME##_value* d) {      \
        std::memset(d, 0, sizeof *d);
// Presence is copied as it is. The value is read only when present, so whatever an absent field
// holds in the view never reaches the record, which keeps the zero left by memset.
#define OKP_ARM_SCALAR(M, TAG, F, TY, P) \
    d->has_##F = s->has_##F;             \
    if (s->has_##F) d->F = s->F;
// Copies sizeof d->F bytes out of the view's array. This relies on the view and the record
// declaring this array with the same element type and length.
#define OKP_ARM_ARRAY(M, TAG, F, TY, LEN, P) \
    d->has_##F = s->has_##F;                 \
    if (s->has_##F) std::memcpy(d->F, s->F, sizeof d->F);
// The static_assert fails the build for any catalogue string whose maximum length is zero or
// leaves no room for the trailing zero byte. A present but empty string keeps only its flag.
// memcpy is skipped because an empty view string may carry a null data pointer, and passing null
// to memcpy is undefined even for zero bytes.
#define OKP_ARM_STRING(M, TAG, F, MAXLEN, P)                                            \
    static_assert(MAXLEN > 0 && MAXLEN <= k_max_string, #F ": string must fit a value"); \
    d->has_##F = s->has_##F;                                                             \
    if (s->has_##F && s->F.len != 0) {                                                   \
        d->F.len = s->F.len;                                                             \
        std::memcpy(d->F.text, s->F.data, s->F.len);                                     \
    }
// The recursive call does the nested record's own zero fill, so a submessage is converted by the
// same rules at every depth. An absent one stays as the outer memset left it.
#define OKP_ARM_SUBMESSAGE(M, TAG, F, SUB, P) \
    d->has_##F = s->has_##F;                  \
    if (s->has_##F) SUB##_into_value(&s->F, &d->F);
// Closes the function opened by OKP_ARM_MESSAGE. This direction cannot fail, so it has no status
// to return.
#define OKP_ARM_MESSAGE_END(NAME) }
#include "protocol/okp_arm_catalogue.def"

// Value to view: the view borrows the record's text buffers. A present string longer than the
// buffer can hold is refused before anything else is looked at.
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX)                            \
    okp_arm_codec_status NAME##_from_value(const NAME##_value* s, NAME##_view* d) { \
        NAME##_clear(d);
// NAME##_clear has already put every field into the view's cleared state. An absent field keeps
// that state here, and only present values are copied over it.
#define OKP_ARM_SCALAR(M, TAG, F, TY, P) \
    d->has_##F = s->has_##F;             \
    if (s->has_##F) d->F = s->F;
// As in the other direction, the record's array length decides how many bytes are copied into the
// view.
#define OKP_ARM_ARRAY(M, TAG, F, TY, LEN, P) \
    d->has_##F = s->has_##F;                 \
    if (s->has_##F) std::memcpy(d->F, s->F, sizeof d->F);
// The view's data points into the record's own text buffer, so it stays valid only while the
// record lives unchanged. A length above k_max_string (say 300 for a 256-byte buffer) would let
// the view reach past the buffer, so the conversion stops at once. Every caller passes a scratch
// view, so nothing half-built escapes. value_to_view checks the field's own maximum length and
// UTF-8 afterwards, through the size computation.
#define OKP_ARM_STRING(M, TAG, F, MAXLEN, P)                           \
    d->has_##F = s->has_##F;                                            \
    if (s->has_##F) {                                                   \
        if (s->F.len > k_max_string) return OKP_ARM_CODEC_INVALID;      \
        d->F.data = s->F.text;                                          \
        d->F.len = s->F.len;                                            \
    }
// A failure in a nested message, at any depth, is returned unchanged and ends the conversion of
// the outer message.
#define OKP_ARM_SUBMESSAGE(M, TAG, F, SUB, P)                                 \
    d->has_##F = s->has_##F;                                                   \
    if (s->has_##F) {                                                          \
        const okp_arm_codec_status st_##F = SUB##_from_value(&s->F, &d->F);    \
        if (st_##F != OKP_ARM_CODEC_OK) return st_##F;                         \
    }
// Reached only when every present string of this message and of its submessages fitted its buffer.
#define OKP_ARM_MESSAGE_END(NAME) \
    return OKP_ARM_CODEC_OK;      \
    }
#include "protocol/okp_arm_catalogue.def"

}  // namespace

extern "C" {

// value_clear builds a cleared view and converts it, so a cleared record matches the view's
// defaults. value_from_view first runs the size computation, which checks required fields, string
// limits and UTF-8, so into_value sees only valid input. value_from_view and value_decode convert
// into a local record and copy it at the end: into_value starts with memset, which would wipe the
// source if the view borrowed this record's text or the bytes lay inside it. value_to_view builds
// and validates a local view, so *view changes only on success. UINT64_MAX marks a null or refused
// record.
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX)                                       \
    void NAME##_value_clear(NAME##_value* value) {                                            \
        if (value == nullptr) return;                                                         \
        NAME##_view cleared{};                                                                \
        NAME##_clear(&cleared);                                                               \
        NAME##_into_value(&cleared, value);                                                   \
    }                                                                                         \
    okp_arm_codec_status NAME##_value_from_view(const NAME##_view* view, NAME##_value* value) { \
        if (view == nullptr || value == nullptr) return OKP_ARM_CODEC_INVALID;                \
        uint64_t size = 0;                                                                    \
        const okp_arm_codec_status st =                                                       \
            okp_arm_codec_encoded_size(&okp_arm_##NAME##_descriptor, view, &size);            \
        if (st != OKP_ARM_CODEC_OK) return st;                                                \
        /* The view may borrow this very record's strings: convert aside, then copy. */      \
        NAME##_value converted;                                                               \
        NAME##_into_value(view, &converted);                                                  \
        std::memcpy(value, &converted, sizeof converted);                                     \
        return OKP_ARM_CODEC_OK;                                                              \
    }                                                                                         \
    okp_arm_codec_status NAME##_value_to_view(const NAME##_value* value, NAME##_view* view) { \
        if (value == nullptr || view == nullptr) return OKP_ARM_CODEC_INVALID;                \
        NAME##_view built;                                                                    \
        okp_arm_codec_status st = NAME##_from_value(value, &built);                           \
        if (st != OKP_ARM_CODEC_OK) return st;                                                \
        uint64_t size = 0;                                                                    \
        st = okp_arm_codec_encoded_size(&okp_arm_##NAME##_descriptor, &built, &size);         \
        if (st != OKP_ARM_CODEC_OK) return st;                                                \
        *view = built;                                                                        \
        return OKP_ARM_CODEC_OK;                                                              \
    }                                                                                         \
    uint64_t NAME##_value_encoded_size(const NAME##_value* value) {                           \
        if (value == nullptr) return UINT64_MAX;                                              \
        NAME##_view built;                                                                    \
        if (NAME##_from_value(value, &built) != OKP_ARM_CODEC_OK) return UINT64_MAX;          \
        return NAME##_encoded_size(&built);                                                   \
    }                                                                                         \
    okp_arm_codec_status NAME##_value_encode(const NAME##_value* value, uint8_t* buffer,      \
                                             uint64_t capacity, uint64_t* out_length) {       \
        if (value == nullptr) return OKP_ARM_CODEC_INVALID;                                   \
        NAME##_view built;                                                                    \
        const okp_arm_codec_status st = NAME##_from_value(value, &built);                     \
        if (st != OKP_ARM_CODEC_OK) return st;                                                \
        return NAME##_encode(&built, buffer, capacity, out_length);                           \
    }                                                                                         \
    okp_arm_codec_status NAME##_value_decode(const uint8_t* data, uint64_t length,            \
                                             NAME##_value* value) {                           \
        if (value == nullptr) return OKP_ARM_CODEC_INVALID;                                   \
        NAME##_view decoded;                                                                  \
        const okp_arm_codec_status st = NAME##_decode(data, length, &decoded);                \
        if (st != OKP_ARM_CODEC_OK) return st;                                                \
        /* The bytes may lie inside this very record: convert aside, then copy. */           \
        NAME##_value converted;                                                               \
        NAME##_into_value(&decoded, &converted);                                              \
        std::memcpy(value, &converted, sizeof converted);                                     \
        return OKP_ARM_CODEC_OK;                                                              \
    }
#include "protocol/okp_arm_catalogue.def"

}  // extern "C"
