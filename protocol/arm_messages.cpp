// Descriptors, catalogue tables and the four view functions of every arm message, all expanded
// from protocol/okp_arm_catalogue.def. The offsets come from the views' own declarations, and
// the catalogue's cross-checks (numbering, ids, field counts, tags, RPC pairs) are compile-time
// assertions.
#include "protocol/okp_arm_messages.h"

#include <cstddef>

namespace {

// Every catalogue field is singular or a fixed array with zero defaults: no count, capacity or
// default members to set.
constexpr okp_arm_field_descriptor field(uint16_t tag, uint8_t kind, uint8_t type, uint8_t required,
                                         uint64_t value_offset, uint64_t presence_offset,
                                         uint64_t element_size, uint64_t array_length,
                                         uint16_t max_length,
                                         const okp_arm_message_descriptor* message) {
    return okp_arm_field_descriptor{tag,          kind,         type,       required,
                                    value_offset, presence_offset, 0,       0,
                                    element_size, array_length, max_length, 0,
                                    0,            nullptr,      message};
}

// This first expansion turns each catalogue message into a constant array named after it: the
// message entry opens the brace, each field entry appends one element ending in a comma, and the
// end entry closes it.
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX) \
    constexpr okp_arm_field_descriptor NAME##_fields[] = {
// A scalar field has an element size equal to its C type's size and an array length of 0. Its
// presence flag is the view's has_ member of the same name.
#define OKP_ARM_SCALAR(M, TAG, F, TY, P)                                                      \
    field(TAG, OKP_ARM_FIELD_SINGULAR, OKP_ARM_TYPE_##TY, OKP_ARM_PRESENCE_##P,              \
          offsetof(M##_view, F), offsetof(M##_view, has_##F), sizeof(OKP_ARM_CTYPE_##TY), 0, 0, \
          nullptr),
// For a fixed array, the element size is one element's size and LEN is the element count, so the
// value occupies element_size times LEN bytes at value_offset.
#define OKP_ARM_ARRAY(M, TAG, F, TY, LEN, P)                                                  \
    field(TAG, OKP_ARM_FIELD_FIXED_ARRAY, OKP_ARM_TYPE_##TY, OKP_ARM_PRESENCE_##P,           \
          offsetof(M##_view, F), offsetof(M##_view, has_##F), sizeof(OKP_ARM_CTYPE_##TY), LEN, \
          0, nullptr),
// A string field is held in the view as an okp_arm_str_view, and MAXLEN is passed as the
// descriptor's max_length bound.
#define OKP_ARM_STRING(M, TAG, F, MAXLEN, P)                                                  \
    field(TAG, OKP_ARM_FIELD_SINGULAR, OKP_ARM_TYPE_STRING, OKP_ARM_PRESENCE_##P,            \
          offsetof(M##_view, F), offsetof(M##_view, has_##F), sizeof(okp_arm_str_view), 0,    \
          MAXLEN, nullptr),
// A submessage field links to the nested message's descriptor, so the generic codec can recurse
// into it. Its element size is the nested view's size.
#define OKP_ARM_SUBMESSAGE(M, TAG, F, SUB, P)                                                 \
    field(TAG, OKP_ARM_FIELD_SINGULAR, OKP_ARM_TYPE_MESSAGE, OKP_ARM_PRESENCE_##P,           \
          offsetof(M##_view, F), offsetof(M##_view, has_##F), sizeof(SUB##_view), 0, 0,       \
          &okp_arm_##SUB##_descriptor),
#define OKP_ARM_MESSAGE_END(NAME) };
#include "protocol/okp_arm_catalogue.def"

// This holds only if the tag at index i is i + 1. For example, tags 1, 2, 4 fail at index 2, so
// tags are dense and start at 1.
template <size_t n>
constexpr bool tags_run_in_order(const okp_arm_field_descriptor (&fields)[n]) {
    for (size_t i = 0; i < n; ++i)
        if (fields[i].tag != i + 1) return false;
    return true;
}

// This second expansion checks each message's field table against the catalogue's declared field
// count and tag order, so a field added to the view without a catalogue entry fails to compile.
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX)                                       \
    static_assert(sizeof(NAME##_fields) / sizeof(NAME##_fields[0]) == FIELDS,                \
                  #NAME ": field count differs from the catalogue");                        \
    static_assert(tags_run_in_order(NAME##_fields), #NAME ": tags must run 1, 2, 3 ...");
#include "protocol/okp_arm_catalogue.def"

// Each message's number N is listed in catalogue order, so catalogue_in_order can compare it with
// its position.
constexpr uint32_t k_numbers[] = {
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX) N,
#include "protocol/okp_arm_catalogue.def"
};

constexpr uint16_t k_ids[] = {
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX) ID,
#include "protocol/okp_arm_catalogue.def"
};

// The request id of each RPC is listed in catalogue order, and the index of an entry is that RPC's
// number.
constexpr uint16_t k_rpc_request_ids[] = {
#define OKP_ARM_RPC(NAME) OKP_ARM_ID_##NAME##_request,
#include "protocol/okp_arm_catalogue.def"
};

// Numbers must equal their positions, and ids must rise strictly. For example, ids 10, 12, 12 fail
// at index 2, so no id appears twice.
constexpr bool catalogue_in_order() {
    for (size_t i = 0; i < OKP_ARM_MESSAGE_COUNT; ++i) {
        if (k_numbers[i] != i) return false;
        if (i > 0 && k_ids[i] <= k_ids[i - 1]) return false;
    }
    return true;
}

static_assert(sizeof(k_numbers) / sizeof(k_numbers[0]) == OKP_ARM_MESSAGE_COUNT);
static_assert(catalogue_in_order(), "catalogue numbers must run 0..53 in ascending id order");
static_assert(OKP_ARM_RPC_COUNT == 19);

// RPC number of a request or response id, OKP_ARM_RPC_NONE otherwise.
constexpr uint8_t rpc_of(uint16_t id, uint8_t kind) {
    // Messages of any other kind belong to no RPC.
    if (kind != OKP_ARM_KIND_RPC_REQUEST && kind != OKP_ARM_KIND_RPC_RESPONSE) return OKP_ARM_RPC_NONE;
    // A response's id is one above its request's, so it is mapped back by subtracting one. For
    // example, response 21 is looked up as request 20.
    const uint16_t request = kind == OKP_ARM_KIND_RPC_REQUEST ? id : static_cast<uint16_t>(id - 1);
    // This is a linear search over the 19 request ids, and the matching position becomes the RPC
    // number.
    for (size_t i = 0; i < OKP_ARM_RPC_COUNT; ++i)
        if (k_rpc_request_ids[i] == request) return static_cast<uint8_t>(i);
    return OKP_ARM_RPC_NONE;
}

// Every request and response belongs to one RPC of the list, which pairs them by name; their
// ids differ by one and the common fields lead.
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX)                                      \
    static_assert((OKP_ARM_KIND_##KIND != OKP_ARM_KIND_RPC_REQUEST &&                       \
                   OKP_ARM_KIND_##KIND != OKP_ARM_KIND_RPC_RESPONSE) ||                     \
                      rpc_of(ID, OKP_ARM_KIND_##KIND) != OKP_ARM_RPC_NONE,                  \
                  #NAME ": RPC message without its RPC");
#include "protocol/okp_arm_catalogue.def"

// For each RPC, the request's first field must be a required u32 operation_id with tag 1. The
// response must lead with a required u32 operation_id and then a required enum status, so generic
// code can read these without knowing the message.
#define OKP_ARM_RPC(NAME)                                                                     \
    static_assert(OKP_ARM_ID_##NAME##_response == OKP_ARM_ID_##NAME##_request + 1);           \
    static_assert(NAME##_request_fields[0].tag == 1 &&                                        \
                  NAME##_request_fields[0].type == OKP_ARM_TYPE_U32 &&                        \
                  NAME##_request_fields[0].required &&                                        \
                  offsetof(NAME##_request_view, operation_id) == NAME##_request_fields[0].value_offset); \
    static_assert(NAME##_response_fields[0].type == OKP_ARM_TYPE_U32 &&                       \
                  NAME##_response_fields[0].required &&                                       \
                  offsetof(NAME##_response_view, operation_id) == NAME##_response_fields[0].value_offset && \
                  NAME##_response_fields[1].type == OKP_ARM_TYPE_ENUM &&                      \
                  NAME##_response_fields[1].required &&                                       \
                  offsetof(NAME##_response_view, status) == NAME##_response_fields[1].value_offset);
#include "protocol/okp_arm_catalogue.def"

}  // namespace

extern "C" {

// Each descriptor pairs a message's field table with its element count, and the view functions and
// the message table refer to it by address.
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX)                                       \
    const okp_arm_message_descriptor okp_arm_##NAME##_descriptor = {                         \
        NAME##_fields, sizeof(NAME##_fields) / sizeof(NAME##_fields[0])};
#include "protocol/okp_arm_catalogue.def"

// The entries follow catalogue order, which catalogue_in_order has proved equal to N. This lets
// okp_arm_messages[N] be indexed directly by a message number.
const okp_arm_message_info okp_arm_messages[OKP_ARM_MESSAGE_COUNT] = {
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX)                                       \
    {#NAME, ID, OKP_ARM_KIND_##KIND, rpc_of(ID, OKP_ARM_KIND_##KIND),                        \
     &okp_arm_##NAME##_descriptor, sizeof(NAME##_view), alignof(NAME##_view), MAX},
#include "protocol/okp_arm_catalogue.def"
};

// The combined key puts the response id in the upper 16 bits and the request id in the lower. For
// example, request 0x0014 with response 0x0015 gives 0x00150014.
const okp_arm_rpc_info okp_arm_rpcs[OKP_ARM_RPC_COUNT] = {
#define OKP_ARM_RPC(NAME)                                                                     \
    {#NAME, OKP_ARM_ID_##NAME##_request, OKP_ARM_ID_##NAME##_response,                       \
     (static_cast<uint32_t>(OKP_ARM_ID_##NAME##_response) << 16) | OKP_ARM_ID_##NAME##_request, \
     OKP_ARM_MSG_##NAME##_request, OKP_ARM_MSG_##NAME##_response},
#include "protocol/okp_arm_catalogue.def"
};

// This maps a wire id to its catalogue number through one switch case per message. Ids not in the
// catalogue return -1.
int32_t okp_arm_message_find(uint16_t id) {
    switch (id) {
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX) \
    case ID: return N;
#include "protocol/okp_arm_catalogue.def"
    default: return -1;
    }
}

// Four typed wrappers are generated for each message, and each forwards to the generic view
// routine with that message's descriptor. The typed view pointer keeps the caller from pairing a
// view with the wrong descriptor.
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX)                                       \
    void NAME##_clear(NAME##_view* view) {                                                    \
        okp_arm_view_clear(&okp_arm_##NAME##_descriptor, view);                               \
    }                                                                                         \
    uint64_t NAME##_encoded_size(const NAME##_view* view) {                                   \
        return okp_arm_view_encoded_size(&okp_arm_##NAME##_descriptor, view);                 \
    }                                                                                         \
    okp_arm_codec_status NAME##_encode(const NAME##_view* view, uint8_t* buffer,              \
                                       uint64_t capacity, uint64_t* out_length) {             \
        return okp_arm_view_encode(&okp_arm_##NAME##_descriptor, view, buffer, capacity,      \
                                   out_length);                                               \
    }                                                                                         \
    okp_arm_codec_status NAME##_decode(const uint8_t* data, uint64_t length, NAME##_view* view) { \
        return okp_arm_view_decode(&okp_arm_##NAME##_descriptor, data, length, view);         \
    }
#include "protocol/okp_arm_catalogue.def"

}  // extern "C"
