// What the arm runtime's sources share: per-RPC tables expanded from the catalogue, the layout
// planner's record sizes, and helpers used by both the routing and the stubs.
#ifndef OKP_ARM_RUNTIME_INTERNAL_H
#define OKP_ARM_RUNTIME_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/okp_arm_runtime.h"

namespace okp_arm::runtime_detail {

// The layout planner reserves these many bytes per record. They are the planner's own constants:
// the figures a configuration's requirements are quoted in follow from them, so the records must
// fit, and their alignment must not exceed the 16 bytes the tables are placed at.
inline constexpr uint64_t kClientSlotBytes = 64;
inline constexpr uint64_t kPendingSlotBytes = 48;
inline constexpr uint64_t kCacheEntryBytes = 96;
inline constexpr uint64_t kTableAlignment = 16;
static_assert(sizeof(qn_rpc_client_slot_t) <= kClientSlotBytes, "client slot outgrew its plan");
static_assert(sizeof(qn_rpc_server_pending_t) <= kPendingSlotBytes, "pending slot outgrew its plan");
static_assert(sizeof(qn_rpc_server_cache_entry_t) <= kCacheEntryBytes,
              "cache entry outgrew its plan");
static_assert(alignof(qn_rpc_client_slot_t) <= kTableAlignment &&
                  alignof(qn_rpc_server_pending_t) <= kTableAlignment &&
                  alignof(qn_rpc_server_cache_entry_t) <= kTableAlignment,
              "table records need more alignment than the plan gives");
// Slot tables are arrays of records, so n records take n * sizeof bytes of the n * planned.
static_assert(kPendingSlotBytes % alignof(qn_rpc_server_cache_entry_t) == 0,
              "the cache table follows the pending table directly");

// Number of string or bytes fields in a message, nested messages included: a decoded view of
// such a message borrows the bytes it was decoded from.
enum : uint32_t {
#define OKP_ARM_MESSAGE(number, name, id, kind, field_count, max_encoded) k_borrowing_##name = 0
#define OKP_ARM_STRING(message, tag, field, max_length, presence) +1
#define OKP_ARM_SUBMESSAGE(message, tag, field, sub, presence) +k_borrowing_##sub
#define OKP_ARM_MESSAGE_END(name) ,
#include "protocol/okp_arm_catalogue.def"
};

struct RpcInfo {
    const char* name;
    uint16_t request_id;
    uint16_t response_id;
    const okp_arm_message_descriptor* request;
    const okp_arm_message_descriptor* response;
    bool request_borrows;       // a decoded request points into its bytes
    size_t receive_offset;      // of the RPC's receive view in okp_arm_runtime_receive_views
};

inline constexpr RpcInfo kRpcs[OKP_ARM_RPC_COUNT] = {
#define OKP_ARM_RPC(name)                                                                   \
    {#name,                                                                                 \
     OKP_ARM_ID_##name##_request,                                                           \
     OKP_ARM_ID_##name##_response,                                                          \
     &okp_arm_##name##_request_descriptor,                                                  \
     &okp_arm_##name##_response_descriptor,                                                 \
     k_borrowing_##name##_request != 0,                                                     \
     offsetof(okp_arm_runtime_receive_views, name)},
#include "protocol/okp_arm_catalogue.def"
};

#define OKP_ARM_RPC(name)                                                                  \
    static_assert(OKP_ARM_ID_##name##_response == OKP_ARM_ID_##name##_request + 1,         \
                  #name ": a response id is its request id plus one");                 \
    static_assert(sizeof(decltype(name##_request_view::operation_id)) == 4 &&              \
                      sizeof(decltype(name##_response_view::operation_id)) == 4 &&         \
                      sizeof(decltype(name##_response_view::status)) == 4,                 \
                  #name ": views lead with operation_id and status");
#include "protocol/okp_arm_catalogue.def"

// The operation id and status that lead every RPC view (fields 1 and 2; a request has no status).
struct Lead {
    bool has_operation_id;
    uint32_t operation_id;
    bool has_status;
    int32_t status;
};

inline Lead read_lead(const okp_arm_message_descriptor* d, const void* view, bool with_status) {
    const auto* v = static_cast<const uint8_t*>(view);
    Lead l{};
    const okp_arm_field_descriptor& op = d->fields[0];
    l.has_operation_id = v[op.presence_offset] != 0;
    std::memcpy(&l.operation_id, v + op.value_offset, sizeof l.operation_id);
    if (with_status) {
        const okp_arm_field_descriptor& st = d->fields[1];
        l.has_status = v[st.presence_offset] != 0;
        std::memcpy(&l.status, v + st.value_offset, sizeof l.status);
    }
    return l;
}

inline void write_operation_id(const okp_arm_message_descriptor* d, void* view, uint32_t id) {
    auto* v = static_cast<uint8_t*>(view);
    v[d->fields[0].presence_offset] = 1;
    std::memcpy(v + d->fields[0].value_offset, &id, sizeof id);
}

inline void write_status(const okp_arm_message_descriptor* d, void* view, int32_t status) {
    auto* v = static_cast<uint8_t*>(view);
    v[d->fields[1].presence_offset] = 1;
    std::memcpy(v + d->fields[1].value_offset, &status, sizeof status);
}

// RPC number of a request id or a response id; -1 for neither.
int rpc_of_request(uint16_t id);
int rpc_of_response(uint16_t id);

// A result with kind 11, the message id and class set, everything else 0.
inline okp_arm_runtime_result make_result(uint16_t message_id, uint8_t message_class) {
    okp_arm_runtime_result r{};
    r.kind = OKP_ARM_RUNTIME_INVALID_ARGUMENT;
    r.message_id = message_id;
    r.message_class = message_class;
    return r;
}

// Cancels a transmission on the link and takes it from the transmit slot once the sink no
// longer holds it; until then the runtime remembers it and takes it at its next service step.
// A cancelled transmission reports no event, so nobody else would ever free the slot.
void cancel_transmission(qn_ctx* ctx, okp_arm_runtime* runtime, uint32_t tx_id);
// Takes a remembered cancelled transmission when the link lets it go.
void take_cancelled(qn_ctx* ctx, okp_arm_runtime* runtime);

}  // namespace okp_arm::runtime_detail

#endif
