// RPC result codes and the RPC client: the outstanding remote calls of one link.
//
// The client keeps each call in a slot of a caller table, from its begin through the binding of
// its request to a link transmission and the arrival of its response, until it is released. It
// does no input or output and encodes nothing: its user sends the request, reports what became of
// the send, and hands it transmission events and decoded responses. No lock and no atomics: one
// thread at a time (the thread that runs the link's pump).
#ifndef QUILLNET_QN_RPC_H
#define QUILLNET_QN_RPC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qn_event_t;

enum qn_rpc_result_code {
    QN_RPC_OK = 0,
    QN_RPC_ERR_ARG = -1000,             // "invalid argument"
    QN_RPC_ERR_NOT_INIT = -1001,        // "not initialized"
    QN_RPC_ERR_NO_SLOT = -1002,         // "no free slot"
    QN_RPC_ERR_CONFLICT = -1003,        // "operation conflict"
    QN_RPC_ERR_NOT_FOUND = -1004,       // "not found"
    QN_RPC_ERR_STATE = -1005,           // "invalid state"
    QN_RPC_ERR_MISMATCH = -1006,        // "response mismatch"
    QN_RPC_ERR_TOO_LARGE = -1007,       // "response too large"
    QN_RPC_ERR_CACHE_FULL = -1008,      // "response cache full"
    QN_RPC_ERR_METADATA = -1009,        // "malformed RPC metadata"
    QN_RPC_ERR_SESSION = -1010,         // "RPC session mismatch"
    QN_RPC_ERR_IDS_EXHAUSTED = -1011    // "RPC operation identities exhausted"
};

// Link error the client records for a failed transmission whose event carries no error of its own
// (beside -31, no acknowledgement after every retransmission).
#define QN_RPC_LINK_TX_FAILED (-32)

// The text of an RPC result code; never null.
const char* qn_rpc_err_str(int32_t code);

#define QN_RPC_CLIENT_TAG 0x52504343u  // "RPCC"

enum qn_rpc_op_state {
    QN_RPC_OP_FREE = 0,
    QN_RPC_OP_BEGUN = 1,      // started, request not yet bound to a transmission
    QN_RPC_OP_BOUND = 2,      // request handed to the link under a TX id
    QN_RPC_OP_SENT = 3,       // the link reported the request sent (or marked sent without TX id),
                              // or gave up waiting for its acknowledgement on a call with a
                              // timeout: transmit_confirmed 0 and the link error recorded, the
                              // response still awaited until the timeout
    QN_RPC_OP_OK = 4,         // response with status 0
    QN_RPC_OP_FAILED = 5,     // the send failed, the sink refused the request's transmission, or
                              // no acknowledgement came for a call without a timeout
    QN_RPC_OP_TIMED_OUT = 6,  // the call's own timeout elapsed
    QN_RPC_OP_CANCELLED = 7,
    QN_RPC_OP_ERROR = 8       // response with a non-zero status, or too large for the slot
};

// One call. 64 bytes, so that a table of n slots takes n * 64 bytes of a storage plan.
typedef struct qn_rpc_client_slot_t {
    size_t response_length;
    uint64_t begin_serial;    // the client's begin serial at begin: the slot's generation
    uint32_t operation_id;    // never 0 while in use
    uint32_t start_ms;
    uint32_t timeout_ms;      // 0: never times out
    uint32_t tx_id;
    int32_t error;            // link error of a failed transmission
    int32_t response_status;
    int32_t local_error;      // -1007 when the response did not fit
    uint32_t state;           // enum qn_rpc_op_state
    uint16_t request_id;
    uint16_t response_id;
    uint8_t transmit_confirmed;
    uint8_t sends;            // transmissions the request was handed to (saturates at 255)
    uint8_t reserved[10];
} qn_rpc_client_slot_t;

typedef struct qn_rpc_client_t {
    qn_rpc_client_slot_t* slots;
    uint8_t* response_data;   // slot i's buffer at i * response_capacity
    uint64_t begin_serial;
    uint32_t next_operation_id;  // 0: identities used up
    uint32_t tag;
    uint16_t slot_count;
    uint16_t response_capacity;
} qn_rpc_client_t;

typedef struct qn_rpc_client_config_t {
    qn_rpc_client_slot_t* slots;
    uint16_t slot_count;          // at least 1
    uint8_t* response_data;
    size_t response_data_size;    // at least slot_count * response_capacity
    uint16_t response_capacity;   // at least 1
    uint32_t first_operation_id;  // 0 means 1
} qn_rpc_client_config_t;

// Snapshot of one call.
typedef struct qn_rpc_client_result {
    uint32_t operation_id;
    uint16_t request_id;
    uint16_t response_id;
    uint32_t state;
    uint32_t tx_id;
    int32_t error;
    int32_t response_status;
    int32_t local_error;
    uint8_t transmit_confirmed;
    const uint8_t* response;   // the slot's buffer, valid until the slot is reused
    size_t response_length;    // 0 when no response arrived
} qn_rpc_client_result;

// Names a call by its slot and the slot's generation; stale once the slot is released.
typedef struct qn_rpc_client_handle_t {
    const qn_rpc_client_t* client;
    uint64_t begin_serial;
    uint16_t slot;
    uint64_t reserved;
} qn_rpc_client_handle_t;

int32_t qn_rpc_client_init(qn_rpc_client_t* client, const qn_rpc_client_config_t* config);
int32_t qn_rpc_client_begin_with_id(qn_rpc_client_t* client, uint32_t operation_id,
                                    uint16_t request_id, uint16_t response_id, int32_t timeout_ms,
                                    uint32_t now_ms);
int32_t qn_rpc_client_begin(qn_rpc_client_t* client, uint16_t request_id, uint16_t response_id,
                            int32_t timeout_ms, uint32_t now_ms, uint32_t* out_operation_id);
int32_t qn_rpc_client_bind_tx(qn_rpc_client_t* client, uint32_t operation_id, uint32_t tx_id);
// The same request sent again under a new transmission, for a call whose response has not come:
// a call in state sent (its earlier transmission ended) is bound to `tx_id` again. -1000 for a
// zero id, -1004 for no such call, -1005 in any other state, -1003 when another bound call has
// the TX id. Once sent again, a transmission of the call that fails or is never acknowledged
// leaves it sent, awaiting its response: an earlier copy of the request may have arrived.
int32_t qn_rpc_client_rebind_tx(qn_rpc_client_t* client, uint32_t operation_id, uint32_t tx_id);
int32_t qn_rpc_client_tx_completed(qn_rpc_client_t* client, uint32_t operation_id);
int32_t qn_rpc_client_link_failed(qn_rpc_client_t* client, uint32_t operation_id, int32_t error);
int32_t qn_rpc_client_on_tx_event(qn_rpc_client_t* client, const struct qn_event_t* event);
int32_t qn_rpc_client_on_response(qn_rpc_client_t* client, uint16_t response_id,
                                  uint32_t operation_id, int32_t status, const uint8_t* bytes,
                                  size_t length);
int32_t qn_rpc_client_poll(qn_rpc_client_t* client, uint32_t now_ms, uint16_t* out_expired);
int32_t qn_rpc_client_get_deadline_hint(const qn_rpc_client_t* client, uint32_t now_ms,
                                        uint32_t* out_ms);
int32_t qn_rpc_client_cancel(qn_rpc_client_t* client, uint32_t operation_id);
int32_t qn_rpc_client_get(const qn_rpc_client_t* client, uint32_t operation_id,
                          qn_rpc_client_result* out);
int32_t qn_rpc_client_get_handle(const qn_rpc_client_t* client, uint32_t operation_id,
                                 qn_rpc_client_handle_t* out);
int32_t qn_rpc_client_get_by_handle(const qn_rpc_client_t* client,
                                    const qn_rpc_client_handle_t* handle,
                                    qn_rpc_client_result* out);
int32_t qn_rpc_client_cancel_handle(qn_rpc_client_t* client, const qn_rpc_client_handle_t* handle);
int32_t qn_rpc_client_release_handle(qn_rpc_client_t* client,
                                     const qn_rpc_client_handle_t* handle);
int32_t qn_rpc_client_release(qn_rpc_client_t* client, uint32_t operation_id);

#ifdef __cplusplus
}
#endif

#endif
