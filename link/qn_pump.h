// Pump and endpoint. A pump step is one unit of owner-thread work on a link context: the adapter's
// service, then events drained from qn_poll up to a budget and handed to the application, then
// the application's progress call. The endpoint packages a context with an attached adapter,
// application hooks, a clock, an optional waiter and a slot for an RPC executor.
#ifndef QUILLNET_QN_PUMP_H
#define QUILLNET_QN_PUMP_H

#include "qn_link.h"
#include "qn_rx.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every function may be null.
typedef struct qn_pump_hooks {
    void* adapter_user;
    int (*service)(void* adapter_user);            // first in every step
    void (*quiesce)(void* adapter_user);           // stop and remove the sink
    uint32_t (*adapter_deadline)(void* adapter_user, uint32_t now);  // ms, QN_NO_DEADLINE none
    void* app_user;
    bool (*progress)(void* app_user, qn_ctx* ctx, uint32_t now);     // last in every step
    uint32_t (*app_deadline)(void* app_user, uint32_t now);
    // Non-zero keeps the event: the application then releases it (received data) or takes the
    // transmission itself.
    int (*on_event)(void* app_user, qn_ctx* ctx, const qn_event_t* event, uint32_t now);
} qn_pump_hooks;

// The adapter half of the hooks, given to qn_endpoint_attach.
typedef struct qn_adapter_ops {
    void* user;
    int (*service)(void* user);
    void (*quiesce)(void* user);
    uint32_t (*deadline)(void* user, uint32_t now);
} qn_adapter_ops;

typedef struct qn_pump_stats {
    uint64_t events_polled;
    uint64_t data_events;      // received data events handed on
    uint32_t poll_failed;
    uint32_t service_failed;
    int32_t service_result;    // -13 when there is no service function
    int32_t poll_result;       // -13 ran dry, 0 budget exhausted, else the error
    uint8_t did_work;
} qn_pump_stats;

// A blocking wait: 0 on activity, -13 on timeout, anything else a failure. notify may be called
// from any thread and wakes a wait in progress.
typedef struct qn_waiter {
    int (*wait)(void* user, uint32_t timeout_ms);
    void* user;
    void (*notify)(void* user);
} qn_waiter;

typedef struct qn_endpoint {
    qn_ctx link;               // first member: the endpoint's address is its context's
    qn_pump_hooks hooks;
    qn_pump_stats last;
    qn_clock clock;
    qn_waiter waiter;
    void* rpc_executor;        // opaque to the endpoint
    uint32_t step_now;
    uint8_t in_step;
    uint8_t open;
} qn_endpoint;

// The record through which an executor drives an endpoint; both functions are required.
typedef struct qn_endpoint_driver_t {
    qn_endpoint* endpoint;
    void* user;
    int (*step)(void* user);
    void (*quiesce)(void* user);
} qn_endpoint_driver_t;

int qn_pump_step(qn_ctx* ctx, uint32_t now, size_t budget, const qn_pump_hooks* hooks,
                 qn_pump_stats* out);
int qn_pump_get_hint(const qn_ctx* ctx, uint32_t now, const qn_pump_hooks* hooks,
                     qn_poll_hint_t* out);
void qn_pump_quiesce(const qn_pump_hooks* hooks);

int qn_endpoint_init(qn_endpoint* ep, const qn_config_t* config, const qn_storage_t* storage,
                     const qn_clock* clock, const qn_pump_hooks* app_hooks);
qn_ctx* qn_endpoint_link(qn_endpoint* ep);
bool qn_endpoint_has_adapter(const qn_endpoint* ep);
int qn_endpoint_attach(qn_endpoint* ep, const qn_adapter_ops* ops);
int qn_endpoint_set_waiter(qn_endpoint* ep, const qn_waiter* waiter);
const qn_waiter* qn_endpoint_waiter(const qn_endpoint* ep);
int qn_endpoint_set_rpc_executor(qn_endpoint* ep, void* executor);
void* qn_endpoint_rpc_executor(const qn_endpoint* ep);
int qn_endpoint_get_clock(const qn_endpoint* ep, qn_clock* out);
int qn_endpoint_now(const qn_endpoint* ep, uint32_t* out);
int qn_endpoint_step(qn_endpoint* ep, size_t budget);
int qn_endpoint_get_hint(const qn_endpoint* ep, qn_poll_hint_t* out);
const qn_pump_stats* qn_endpoint_last_step(const qn_endpoint* ep);
void qn_endpoint_close(qn_endpoint* ep);

#ifdef __cplusplus
}
#endif

#endif
