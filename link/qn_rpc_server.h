// RPC server and response cache: the requests that arrive on one link.
//
// A request is admitted once (a pending slot and an awaiting cache entry are reserved), answered
// by the application through its reservation, and its response kept in the cache so that a request
// the peer sends again is answered from the cache instead of being executed twice. The server
// follows the peer's link session and drops everything of an old session. It does no input or
// output; its user admits requests and sends the responses it hands out. No lock and no atomics:
// one thread at a time (the thread that runs the link's pump). Result codes are those of qn_rpc.h.
#ifndef QUILLNET_QN_RPC_SERVER_H
#define QUILLNET_QN_RPC_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include "qn_rpc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QN_RPC_SERVER_TAG 0x52504353u  // "RPCS"

typedef struct qn_rpc_request_key_t {
    uint32_t operation_id;  // the peer's, not 0
    uint16_t request_id;    // not 0
    uint16_t response_id;   // not 0
    uint64_t digest;        // of the canonical request
    uint64_t session;       // the peer's link session
} qn_rpc_request_key_t;

// The ticket of one admitted request.
typedef struct qn_rpc_server_reservation_t {
    qn_rpc_request_key_t key;
    uint64_t cache_serial;  // never 0
} qn_rpc_server_reservation_t;

// The response buffer of a reservation, for encoding a response in place.
typedef struct qn_rpc_server_response_buffer_t {
    qn_rpc_server_reservation_t reservation;
    uint8_t* data;
    size_t capacity;
} qn_rpc_server_response_buffer_t;

// A cached response, as handed out for sending.
typedef struct qn_rpc_server_response_t {
    qn_rpc_request_key_t key;
    int32_t status;
    const uint8_t* data;
    size_t length;
    uint64_t cache_serial;
} qn_rpc_server_response_t;

enum qn_rpc_server_cache_state {
    QN_RPC_CACHE_AWAITING = 0,   // reserved at admission; a pending slot refers to it
    QN_RPC_CACHE_DONE = 1,       // sent (or its transmission ended); kept for replays
    QN_RPC_CACHE_READY = 2,      // stored, waiting to be sent
    QN_RPC_CACHE_SENDING = 3,    // handed out, not yet given to the link
    QN_RPC_CACHE_SUBMITTED = 4   // given to the link under a TX id
};

enum qn_rpc_server_begin_outcome {
    QN_RPC_BEGIN_NEW = 0,
    QN_RPC_BEGIN_DUPLICATE = 1,
    QN_RPC_BEGIN_CACHED = 2,
    QN_RPC_BEGIN_CONFLICT = 3
};

enum qn_rpc_server_cache_policy {
    QN_RPC_CACHE_REFUSE = 0,  // a new request that finds no free entry is refused (-1008)
    QN_RPC_CACHE_EVICT = 1    // the done entry with the oldest serial makes room
};

// One admitted request without a response yet. 48 bytes.
typedef struct qn_rpc_server_pending_t {
    qn_rpc_request_key_t key;
    uint64_t cache_serial;
    uint32_t admitted_ms;
    uint16_t cache_index;
    uint8_t in_use;
    uint8_t expiry_reported;
    uint8_t reserved[8];
} qn_rpc_server_pending_t;

// One cache entry. 96 bytes.
typedef struct qn_rpc_server_cache_entry_t {
    qn_rpc_request_key_t key;
    size_t response_length;
    uint64_t cache_serial;
    uint32_t tx_id;
    uint32_t commit_ms;
    int32_t status;
    uint8_t in_use;
    uint8_t state;     // enum qn_rpc_server_cache_state
    uint8_t deferred;  // ready again after the link refused its send; not counted as due work
    uint8_t reserved[41];
} qn_rpc_server_cache_entry_t;

typedef struct qn_rpc_server_t {
    qn_rpc_server_pending_t* pending;
    qn_rpc_server_cache_entry_t* cache;
    uint8_t* response_data;  // cache entry i's buffer at i * response_capacity
    uint64_t cache_serial;   // the next serial to give
    uint32_t pending_timeout_ms;
    uint32_t cache_ttl_ms;
    uint32_t tag;
    uint16_t pending_count;
    uint16_t cache_count;
    uint16_t response_capacity;
    uint32_t cache_policy;
} qn_rpc_server_t;

typedef struct qn_rpc_server_config_t {
    qn_rpc_server_pending_t* pending;
    uint16_t pending_count;         // at least 1
    qn_rpc_server_cache_entry_t* cache;
    uint16_t cache_count;           // at least 1
    uint8_t* response_data;
    size_t response_data_size;      // at least cache_count * response_capacity
    uint16_t response_capacity;     // at least 1
    int32_t pending_timeout_ms;     // not negative; 0: pending requests never expire
    int32_t cache_ttl_ms;           // not negative; 0: cached responses never expire
    uint32_t cache_policy;          // enum qn_rpc_server_cache_policy
} qn_rpc_server_config_t;

typedef struct qn_rpc_server_discard_counts_t {
    uint16_t pending_dropped;
    uint16_t cache_dropped;
    uint16_t tx_cancelled;
} qn_rpc_server_discard_counts_t;

typedef struct qn_rpc_server_poll_result_t {
    uint16_t pending_dropped;  // always 0: the poll drops no pending request
    uint16_t cache_expired;
} qn_rpc_server_poll_result_t;

typedef struct qn_rpc_peer_observation_t {
    uint64_t previous_session;
    uint64_t observed_session;
    qn_rpc_server_discard_counts_t discarded;
    uint8_t changed;
} qn_rpc_peer_observation_t;

// Cancels a response's transmission on the link when its session is dropped.
typedef void (*qn_rpc_tx_cancel_fn)(void* user, uint32_t tx_id);

int32_t qn_rpc_server_init(qn_rpc_server_t* server, const qn_rpc_server_config_t* config);
int32_t qn_rpc_server_begin(qn_rpc_server_t* server, const qn_rpc_request_key_t* key,
                            uint32_t now_ms, uint32_t* out_outcome,
                            qn_rpc_server_reservation_t* out_reservation,
                            qn_rpc_server_response_t* out_response);
int32_t qn_rpc_server_response_prepare(qn_rpc_server_t* server,
                                       const qn_rpc_server_reservation_t* reservation,
                                       qn_rpc_server_response_buffer_t* out);
int32_t qn_rpc_server_response_commit(qn_rpc_server_t* server,
                                      const qn_rpc_server_response_buffer_t* buffer,
                                      int32_t status, size_t length, uint32_t now_ms,
                                      qn_rpc_server_response_t* out);
int32_t qn_rpc_server_complete(qn_rpc_server_t* server,
                               const qn_rpc_server_reservation_t* reservation, int32_t status,
                               const uint8_t* bytes, size_t length, uint32_t now_ms,
                               qn_rpc_server_response_t* out);
int32_t qn_rpc_server_reject(qn_rpc_server_t* server,
                             const qn_rpc_server_reservation_t* reservation, int32_t status,
                             const uint8_t* bytes, size_t length, uint32_t now_ms,
                             qn_rpc_server_response_t* out);
int32_t qn_rpc_server_response_acquire(qn_rpc_server_t* server, qn_rpc_server_response_t* out);
int32_t qn_rpc_server_response_defer(qn_rpc_server_t* server,
                                     const qn_rpc_server_response_t* response);
int32_t qn_rpc_server_response_submitted(qn_rpc_server_t* server,
                                         const qn_rpc_server_response_t* response, uint32_t tx_id);
int32_t qn_rpc_server_response_sent(qn_rpc_server_t* server,
                                    const qn_rpc_server_response_t* response);
int32_t qn_rpc_server_on_tx_event(qn_rpc_server_t* server, const struct qn_event_t* event);
int32_t qn_rpc_server_discard_session(qn_rpc_server_t* server, uint64_t session,
                                      qn_rpc_tx_cancel_fn cancel, void* cancel_user,
                                      qn_rpc_server_discard_counts_t* out);
int32_t qn_rpc_peer_observe(qn_rpc_server_t* server, uint64_t* stored_session,
                            uint64_t observed_session, qn_rpc_tx_cancel_fn cancel,
                            void* cancel_user, qn_rpc_peer_observation_t* out);
int32_t qn_rpc_server_abandon(qn_rpc_server_t* server,
                              const qn_rpc_server_reservation_t* reservation);
int32_t qn_rpc_server_expired_acquire(qn_rpc_server_t* server, uint32_t now_ms,
                                      qn_rpc_server_reservation_t* out);
int32_t qn_rpc_server_poll(qn_rpc_server_t* server, uint32_t now_ms,
                           qn_rpc_server_poll_result_t* out);
int32_t qn_rpc_server_get_deadline_hint(const qn_rpc_server_t* server, uint32_t now_ms,
                                        uint32_t* out_ms);

#ifdef __cplusplus
}
#endif

#endif
