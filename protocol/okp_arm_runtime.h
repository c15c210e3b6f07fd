// The arm runtime: the arm protocol's state on one link.
//
// One okp_arm_runtime holds three latest-value slots for the telemetry messages (arm_status,
// motor_feedback, arm_diagnostics), an optional RPC client role (this side calls the peer), an
// optional RPC server role (this side answers the peer's requests), one receive view per RPC
// and, with the server role, one canonical-request buffer per RPC. It allocates nothing: the
// caller owns the instance and one storage block sized by okp_arm_runtime_requirements.
//
//   okp_arm_runtime_config cfg;
//   okp_arm_runtime_config_defaults(&cfg);
//   cfg.rpc_client_slot_count = 8;
//   okp_arm_runtime_config_enable_client(&cfg);
//   okp_arm_runtime_storage_requirements req;
//   okp_arm_runtime_requirements(&cfg, &req);            // size and alignment of the block
//   okp_arm_runtime_storage storage = {block, sizeof block};
//   okp_arm_runtime_init(&runtime, &cfg, &storage);
//
// On the thread that drives the link: okp_arm_runtime_dispatch_event for every link event,
// okp_arm_runtime_service once per round, okp_arm_runtime_get_deadline_hint for the next wake-up
// (or the pump hooks of okp_arm_runtime_pump_hooks, which do all three). One other thread may
// read telemetry with okp_arm_<msg>_latest_acquire / _latest_release.
//
// Results: the layout and service functions return 0 or a negative code (link codes from -1,
// RPC codes from -1000); routing and the RPC stubs return an okp_arm_runtime_result whose kind
// says what happened and whose code fields say why.
#ifndef OKP_ARM_RUNTIME_H
#define OKP_ARM_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "../link/qn_latest.h"
#include "../link/qn_link.h"
#include "../link/qn_pump.h"
#include "../link/qn_rpc.h"
#include "../link/qn_rpc_server.h"
#include "okp_arm_messages.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Configuration ----

// The application's handler of one RPC's requests. request points at the RPC's
// <rpc>_request_view, which lies in the runtime's receive view of that RPC and stays valid until
// the next request of the same RPC arrives; its strings point into the runtime's canonical
// request buffer of the RPC. fresh is always 1. The handler answers now or later with
// okp_arm_<rpc>_server_complete or _server_reject and the reservation; a non-zero result means
// it will not answer, and the runtime abandons the request.
typedef int (*okp_arm_rpc_server_handler)(void* user, const void* request,
                                          const qn_rpc_server_reservation_t* reservation,
                                          int fresh);

typedef struct okp_arm_runtime_config {
    uint32_t reserved;                           // not read
    uint32_t arm_status_retained_capacity;       // sequence base of the arm_status slot
    uint32_t motor_feedback_retained_capacity;
    uint32_t arm_diagnostics_retained_capacity;
    uint8_t rpc_client_enabled;                  // 1 enables the client role
    uint16_t rpc_client_slot_count;
    uint16_t rpc_client_response_capacity;       // response bytes per client slot
    uint32_t rpc_client_operation_id_seed;       // first operation id (0 means 1)
    uint8_t rpc_server_enabled;                  // 1 enables the server role
    uint16_t rpc_server_pending_slot_count;
    uint16_t rpc_server_cache_slot_count;
    uint16_t rpc_server_response_capacity;       // bytes per cached response
    int32_t rpc_server_pending_timeout_ms;       // not negative; 0: never expire
    int32_t rpc_server_cache_ttl_ms;             // not negative; 0: never expire
    uint32_t rpc_server_cache_policy;            // enum qn_rpc_server_cache_policy
#define OKP_ARM_RPC(name)                            \
    uint64_t name##_canonical_request_capacity;      \
    okp_arm_rpc_server_handler name##_handler;       \
    void* name##_handler_user;
#include "okp_arm_catalogue.def"
} okp_arm_runtime_config;

typedef struct okp_arm_runtime_storage {
    uint8_t* data;
    uint64_t size;
} okp_arm_runtime_storage;

typedef struct okp_arm_runtime_storage_requirements {
    uint64_t size;
    uint64_t alignment;
} okp_arm_runtime_storage_requirements;

// ---- Results ----

enum okp_arm_runtime_result_kind {
    OKP_ARM_RUNTIME_OK = 0,
    OKP_ARM_RUNTIME_NON_RX_EVENT = 1,      // not received data, and no RPC role claimed it
    OKP_ARM_RUNTIME_UNKNOWN_MESSAGE = 2,   // a message id the runtime does not route
    OKP_ARM_RUNTIME_MISSING_ROUTE = 3,     // no latest slot, RPC role or server handler
    OKP_ARM_RUNTIME_MISSING_SCRATCH = 4,   // no receive view or canonical buffer (stubs: scratch)
    OKP_ARM_RUNTIME_DELIVERY_MISMATCH = 5, // telemetry sent reliably, RPC traffic unreliably
    OKP_ARM_RUNTIME_CODEC_ERROR = 6,       // codec_status set
    OKP_ARM_RUNTIME_STORAGE_ERROR = 7,     // a latest-slot claim or publish failed
    OKP_ARM_RUNTIME_RPC_ERROR = 8,         // rpc_code set
    OKP_ARM_RUNTIME_CORE_ERROR = 9,        // link_status set
    OKP_ARM_RUNTIME_APPLICATION_ERROR = 10,// the server handler returned non-zero
    OKP_ARM_RUNTIME_INVALID_ARGUMENT = 11,
    OKP_ARM_RUNTIME_REQUEST_EXPIRED = 12   // pump callback only: an admitted request timed out
};

enum okp_arm_runtime_message_class {
    OKP_ARM_CLASS_NONE = 0,
    OKP_ARM_CLASS_TELEMETRY = 1,
    OKP_ARM_CLASS_RPC = 2
};

typedef union okp_arm_runtime_call_record {
    qn_rpc_server_reservation_t reservation;  // a newly admitted request
    qn_rpc_server_response_t response;        // a cached response, or one taken for sending
} okp_arm_runtime_call_record;

typedef struct okp_arm_runtime_result {
    uint32_t kind;             // enum okp_arm_runtime_result_kind
    uint32_t event_kind;       // qn_event_kind of the routed event, 0 otherwise
    uint16_t message_id;
    uint8_t message_class;     // enum okp_arm_runtime_message_class
    uint8_t consumed;          // the runtime released the message or took the transmission
    int32_t codec_status;
    int32_t rpc_code;
    int32_t link_status;
    int32_t response_status;   // a response's status, or the server handler's result
    uint32_t server_outcome;   // qn_rpc_server_begin_outcome of a received request
    uint32_t operation_id;
    uint32_t tx_id;
    uint8_t peer_changed;      // a received request showed a new peer session
    uint64_t length;           // payload, canonical-request or response length
    okp_arm_runtime_call_record call;
} okp_arm_runtime_result;

typedef struct okp_arm_runtime_poll_result {
    uint16_t client_expired;            // client calls that timed out in this poll
    uint16_t expired_request_reported;  // 0 or 1
    uint16_t cache_expired;             // cached responses whose time to live ran out
    qn_rpc_server_reservation_t expired_request;
} okp_arm_runtime_poll_result;

typedef struct okp_arm_runtime_service_result {
    okp_arm_runtime_poll_result poll;
    okp_arm_runtime_result result;  // the response handled; kind 11, all else 0, when none
    uint8_t sent;                   // a response was given to the link
    uint8_t deferred;               // the link was busy; the response waits for the next step
} okp_arm_runtime_service_result;

// Read handle of a latest-value slot.
typedef struct okp_arm_latest_read {
    const void* value;    // the <msg>_view in the slot's buffer
    uint32_t sequence;    // the buffer's sequence stamp
    qn_latest_read_t read;
} okp_arm_latest_read;

// ---- The instance ----

typedef struct okp_arm_runtime_rpc_record {
    void* request_view;              // set with the server role
    void* response_view;             // set with the client role
    uint8_t* canonical_request;      // set with the server role
    uint64_t canonical_request_capacity;
    okp_arm_rpc_server_handler handler;
    void* handler_user;
} okp_arm_runtime_rpc_record;

// The stub scratch view: room for any RPC request or response view.
typedef union okp_arm_runtime_scratch_view {
#define OKP_ARM_RPC(name)                  \
    name##_request_view name##_request;    \
    name##_response_view name##_response;
#include "okp_arm_catalogue.def"
} okp_arm_runtime_scratch_view;

// The receive views, one per RPC, each as large as the RPC's larger view.
typedef struct okp_arm_runtime_receive_views {
#define OKP_ARM_RPC(name)                       \
    union {                                     \
        name##_request_view request;            \
        name##_response_view response;          \
    } name;
#include "okp_arm_catalogue.def"
} okp_arm_runtime_receive_views;

// Caller-owned; its fields are the runtime's own.
typedef struct okp_arm_runtime {
    qn_latest_t* arm_status_slot;
    qn_latest_t* motor_feedback_slot;
    qn_latest_t* arm_diagnostics_slot;
    qn_rpc_client_t* rpc_client;     // null without the client role
    qn_rpc_server_t* rpc_server;     // null without the server role
    uint64_t peer_session;
    qn_rpc_peer_observation_t pending_peer_observation;  // changed set while one is pending
    uint32_t cancelled_tx_id;        // a cancelled transmission still to be taken from the link
    okp_arm_runtime_scratch_view* scratch_view;  // null with no role
    okp_arm_runtime_rpc_record rpcs[OKP_ARM_RPC_COUNT];
    qn_latest_t arm_status_latest;
    qn_latest_t motor_feedback_latest;
    qn_latest_t arm_diagnostics_latest;
    qn_rpc_client_t rpc_client_record;
    qn_rpc_server_t rpc_server_record;
    okp_arm_runtime_scratch_view scratch;
    okp_arm_runtime_receive_views receive;
} okp_arm_runtime;

// ---- Configuration and initialisation ----

enum okp_arm_runtime_init_issue {
    OKP_ARM_INIT_OK = 0,
    OKP_ARM_INIT_NULL_ARGUMENT = 1,
    OKP_ARM_INIT_BAD_ROLE_ENABLE = 2,
    OKP_ARM_INIT_RETAINED_CAPACITY_ZERO = 3,  // never produced
    OKP_ARM_INIT_CLIENT_CAPACITY_ZERO = 4,
    OKP_ARM_INIT_SERVER_CAPACITY_ZERO = 5,
    OKP_ARM_INIT_TIMEOUT_RANGE = 6,
    OKP_ARM_INIT_UNKNOWN_CACHE_POLICY = 7,
    OKP_ARM_INIT_CANONICAL_CAPACITY_ZERO = 8,
    OKP_ARM_INIT_LAYOUT_OVERFLOW = 9,
    OKP_ARM_INIT_STORAGE_TOO_SMALL = 10,
    OKP_ARM_INIT_STORAGE_NULL = 11,
    OKP_ARM_INIT_STORAGE_MISALIGNED = 12,
    OKP_ARM_INIT_STORAGE_OVERLAPS = 13,
    OKP_ARM_INIT_COMPONENT_FAILED = 14
};

typedef struct okp_arm_runtime_init_diagnostic {
    uint32_t issue;      // enum okp_arm_runtime_init_issue
    const char* key;     // the offending input, null when none
    uint64_t expected;
    uint64_t actual;
} okp_arm_runtime_init_diagnostic;

// The size okp_arm_runtime_default_storage_descriptor describes.
#define OKP_ARM_RUNTIME_DEFAULT_STORAGE_SIZE 2757u

int okp_arm_runtime_config_defaults(okp_arm_runtime_config* config);
int okp_arm_runtime_config_enable_client(okp_arm_runtime_config* config);
int okp_arm_runtime_config_enable_server(okp_arm_runtime_config* config);
okp_arm_runtime_storage okp_arm_runtime_default_storage_descriptor(uint8_t* data);
int okp_arm_runtime_requirements(const okp_arm_runtime_config* config,
                                 okp_arm_runtime_storage_requirements* out);
int okp_arm_runtime_init(okp_arm_runtime* runtime, const okp_arm_runtime_config* config,
                         const okp_arm_runtime_storage* storage);
int okp_arm_runtime_init_checked(okp_arm_runtime* runtime, const okp_arm_runtime_config* config,
                                 const okp_arm_runtime_storage* storage,
                                 okp_arm_runtime_init_diagnostic* out);
const char* okp_arm_runtime_init_issue_str(uint32_t issue);

// ---- Routing and service (the link's owner thread) ----

const char* okp_arm_runtime_result_str(const okp_arm_runtime_result* result);

okp_arm_runtime_result okp_arm_runtime_dispatch_event(qn_ctx* ctx, const qn_event_t* event,
                                                      okp_arm_runtime* runtime, uint32_t now);
int32_t okp_arm_runtime_service(qn_ctx* ctx, okp_arm_runtime* runtime, uint32_t now,
                                okp_arm_runtime_service_result* out);
int32_t okp_arm_runtime_poll(okp_arm_runtime* runtime, uint32_t now,
                             okp_arm_runtime_poll_result* out);
int32_t okp_arm_runtime_get_deadline_hint(okp_arm_runtime* runtime, uint32_t now,
                                          uint32_t* out_ms);
int32_t okp_arm_runtime_peer_observe(qn_ctx* ctx, okp_arm_runtime* runtime,
                                     uint64_t observed_session, qn_rpc_peer_observation_t* out);
int32_t okp_arm_runtime_peer_observation_take(okp_arm_runtime* runtime,
                                              qn_rpc_peer_observation_t* out);

// ---- Telemetry (one reader thread besides the owner) ----

int32_t okp_arm_arm_status_latest_acquire(okp_arm_runtime* runtime, okp_arm_latest_read* out);
int32_t okp_arm_arm_status_latest_release(okp_arm_runtime* runtime, okp_arm_latest_read* handle);
int32_t okp_arm_motor_feedback_latest_acquire(okp_arm_runtime* runtime, okp_arm_latest_read* out);
int32_t okp_arm_motor_feedback_latest_release(okp_arm_runtime* runtime,
                                              okp_arm_latest_read* handle);
int32_t okp_arm_arm_diagnostics_latest_acquire(okp_arm_runtime* runtime, okp_arm_latest_read* out);
int32_t okp_arm_arm_diagnostics_latest_release(okp_arm_runtime* runtime,
                                               okp_arm_latest_read* handle);

// ---- Pump glue: the runtime as the application of qn_pump_step ----

typedef void (*okp_arm_runtime_result_fn)(void* user, const okp_arm_runtime_result* result);

typedef struct okp_arm_runtime_pump {
    okp_arm_runtime* runtime;
    void* user;
    okp_arm_runtime_result_fn callback;  // may be null
    int32_t last_service_code;
    okp_arm_runtime_service_result last_service;
} okp_arm_runtime_pump;

int32_t okp_arm_runtime_pump_init(okp_arm_runtime_pump* state, okp_arm_runtime* runtime,
                                  okp_arm_runtime_result_fn callback, void* user);
// Fills the application hooks (progress: one service step; deadline: the runtime's hint; event:
// routing). The callback receives every routed event's result, every response the service step
// handled and, with kind 12, every expired request once.
qn_pump_hooks* okp_arm_runtime_pump_hooks(qn_pump_hooks* out, okp_arm_runtime_pump* state);

#ifdef __cplusplus
}
#endif

#endif
