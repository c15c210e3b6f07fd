// What the arm message catalogue (protocol/okp_arm_catalogue.def) says about each message as
// constants and tables: catalogue numbers, message ids, kinds, the longest encodings, the 19
// RPCs with their request and response ids, and each message's descriptor.
//
// To generate code per message or per field, include protocol/okp_arm_catalogue.def with the
// macros defined (see its head); the OKP_ARM_CTYPE_ and OKP_ARM_PRESENCE_ macros below map its
// type and presence tokens.
#ifndef OKP_ARM_CATALOGUE_H
#define OKP_ARM_CATALOGUE_H

#include <stdint.h>

#include "okp_arm_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

// In-view C type of each catalogue type token. Bools are held as a plain byte so that any
// stored value can be read (and refused) without undefined behaviour.
#define OKP_ARM_CTYPE_BOOL uint8_t
#define OKP_ARM_CTYPE_U8 uint8_t
#define OKP_ARM_CTYPE_U16 uint16_t
#define OKP_ARM_CTYPE_U32 uint32_t
#define OKP_ARM_CTYPE_U64 uint64_t
#define OKP_ARM_CTYPE_S8 int8_t
#define OKP_ARM_CTYPE_S16 int16_t
#define OKP_ARM_CTYPE_S32 int32_t
#define OKP_ARM_CTYPE_S64 int64_t
#define OKP_ARM_CTYPE_FIXED32 uint32_t
#define OKP_ARM_CTYPE_FIXED64 uint64_t
#define OKP_ARM_CTYPE_FLOAT float
#define OKP_ARM_CTYPE_DOUBLE double
#define OKP_ARM_CTYPE_ENUM int32_t

#define OKP_ARM_PRESENCE_REQ 1
#define OKP_ARM_PRESENCE_OPT 0

enum okp_arm_message_kind {
    OKP_ARM_KIND_INFORMATION = 0,
    OKP_ARM_KIND_TELEMETRY = 1,
    OKP_ARM_KIND_RPC_REQUEST = 2,
    OKP_ARM_KIND_RPC_RESPONSE = 3,
    OKP_ARM_KIND_STREAMED_COMMAND = 4
};

// Catalogue number (ascending message id): OKP_ARM_MSG_arm_status is 3.
enum okp_arm_message_number {
#define OKP_ARM_MESSAGE(number, name, id, kind, field_count, max_encoded) OKP_ARM_MSG_##name = number,
#include "okp_arm_catalogue.def"
    OKP_ARM_MESSAGE_COUNT = 54
};

// Message id on the wire: OKP_ARM_ID_arm_status is 0x6001.
enum okp_arm_message_id {
#define OKP_ARM_MESSAGE(number, name, id, kind, field_count, max_encoded) OKP_ARM_ID_##name = id,
#include "okp_arm_catalogue.def"
    OKP_ARM_ID_NONE = 0
};

// Longest encoding of each message: OKP_ARM_MAX_ENCODED_arm_status is 233.
enum okp_arm_message_max_encoded {
#define OKP_ARM_MESSAGE(number, name, id, kind, field_count, max_encoded) \
    OKP_ARM_MAX_ENCODED_##name = max_encoded,
#include "okp_arm_catalogue.def"
    OKP_ARM_MAX_ENCODED_NONE = 0
};

// RPC number in alphabetical order: OKP_ARM_RPC_acquire_control_lease is 0.
enum okp_arm_rpc_number {
#define OKP_ARM_RPC(name) OKP_ARM_RPC_##name,
#include "okp_arm_catalogue.def"
    OKP_ARM_RPC_COUNT
};

#define OKP_ARM_RPC_NONE 0xFFu

typedef struct okp_arm_message_info {
    const char* name;                              // "arm_status"
    uint16_t id;                                   // message id on the wire
    uint8_t kind;                                  // enum okp_arm_message_kind
    uint8_t rpc;                                   // RPC number of a request or response, else OKP_ARM_RPC_NONE
    const okp_arm_message_descriptor* descriptor;  // the engine's description of the view
    uint64_t view_size;                            // sizeof(<msg>_view)
    uint64_t view_alignment;                       // alignof(<msg>_view)
    uint64_t max_encoded_size;                     // longest encoding in bytes
} okp_arm_message_info;

typedef struct okp_arm_rpc_info {
    const char* name;          // "acquire_control_lease"
    uint16_t request_id;
    uint16_t response_id;      // request_id + 1
    uint32_t route_tag;        // (response_id << 16) | request_id
    uint8_t request_number;    // catalogue numbers of the two messages
    uint8_t response_number;
} okp_arm_rpc_info;

// All 54 messages in catalogue order, and the 19 RPCs in alphabetical order.
extern const okp_arm_message_info okp_arm_messages[OKP_ARM_MESSAGE_COUNT];
extern const okp_arm_rpc_info okp_arm_rpcs[OKP_ARM_RPC_COUNT];

// Catalogue number of a message id; -1 for an id outside the catalogue.
int32_t okp_arm_message_find(uint16_t id);

// The descriptor of each message: okp_arm_arm_status_descriptor and so on.
#define OKP_ARM_MESSAGE(number, name, id, kind, field_count, max_encoded) \
    extern const okp_arm_message_descriptor okp_arm_##name##_descriptor;
#include "okp_arm_catalogue.def"

#ifdef __cplusplus
}
#endif

#endif
