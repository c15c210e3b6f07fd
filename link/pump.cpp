// Pump and endpoint.
#include "link/qn_internal.h"
#include "link/qn_pump.h"
#include "link/qn_tx.h"

extern "C" {

// Runs one pump pass in a fixed order: the adapter's service hook, then up to budget polled
// events, then the application's progress hook. The caller's stats are written only at the end, so
// any early argument or init error leaves out untouched.
int qn_pump_step(qn_ctx* ctx, uint32_t now, size_t budget, const qn_pump_hooks* hooks,
                 qn_pump_stats* out) {
    if (budget == 0 || out == nullptr || ctx == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    ctx->now = now;
    qn_pump_stats st{};

    if (hooks != nullptr && hooks->service != nullptr) {
        st.service_result = hooks->service(hooks->adapter_user);
        const int r = st.service_result;
        // QN_ERR_NOTHING and QN_ERR_NO_ROOM count as harmless here, like QN_OK. Any other code
        // sets service_failed, which qn_endpoint_step turns into its return value.
        st.service_failed = (r == QN_OK || r == QN_ERR_NOTHING || r == QN_ERR_NO_ROOM) ? 0 : 1;
    } else {
        st.service_result = QN_ERR_NOTHING;
    }

    const bool has_event_fn = hooks != nullptr && hooks->on_event != nullptr;
    st.poll_result = QN_OK;  // stays 0 when the budget runs out
    // Stops after budget events, when nothing is left, or on a poll error. For example, with
    // budget 4 and 6 events pending, four are handled, poll_result stays QN_OK and the other two
    // wait for the next step.
    while (st.events_polled < budget) {
        qn_event_t ev{};
        const int rc = qn_poll(ctx, now, &ev);
        if (rc == QN_ERR_NOTHING) {
            st.poll_result = rc;
            break;
        }
        if (rc != QN_OK) {
            st.poll_failed = 1;
            st.poll_result = rc;
            break;
        }
        ++st.events_polled;
        st.did_work = 1;
        if (ev.kind == QN_EVENT_DATA || ev.kind == QN_EVENT_RELIABLE_DATA) {
            const int kept = has_event_fn ? hooks->on_event(hooks->app_user, ctx, &ev, now) : 0;
            // A zero return, or having no handler at all, means the event was not kept, so its
            // receive storage is released at once; otherwise the handler must release it later.
            if (kept == 0) qn_event_release(ctx, &ev);
            ++st.data_events;
        } else if (ev.kind >= QN_EVENT_TX_DONE && ev.kind <= QN_EVENT_TX_FAILED && ev.tx_id != 0) {
            const int kept = has_event_fn ? hooks->on_event(hooks->app_user, ctx, &ev, now) : 0;
            if (kept == 0) {
                qn_tx_result_t res{};
                qn_tx_take(ctx, ev.tx_id, &res);
            }
        }
    }

    if (hooks != nullptr && hooks->progress != nullptr &&
        hooks->progress(hooks->app_user, ctx, now))
        st.did_work = 1;
    *out = st;
    return QN_OK;
}

// Takes the core's poll hint, then lowers its timeout to the smaller of the application and
// adapter deadlines; for example core 50, application 20 and adapter 30 give 20. The hooks are
// asked only when the core returned QN_OK.
int qn_pump_get_hint(const qn_ctx* ctx, uint32_t now, const qn_pump_hooks* hooks,
                     qn_poll_hint_t* out) {
    if (ctx == nullptr || out == nullptr) {
        // Gives a non-null out a hint with no deadline before reporting the bad argument.
        if (out != nullptr) *out = qn_poll_hint_t{0, QN_NO_DEADLINE};
        return QN_ERR_ARG;
    }
    const int rc = qn_poll_get_hint(ctx, now, out);
    if (rc == QN_OK && hooks != nullptr) {
        if (hooks->app_deadline != nullptr) {
            const uint32_t d = hooks->app_deadline(hooks->app_user, now);
            if (d < out->timeout_ms) out->timeout_ms = d;
        }
        if (hooks->adapter_deadline != nullptr) {
            const uint32_t d = hooks->adapter_deadline(hooks->adapter_user, now);
            if (d < out->timeout_ms) out->timeout_ms = d;
        }
    }
    return rc;
}

void qn_pump_quiesce(const qn_pump_hooks* hooks) {
    if (hooks != nullptr && hooks->quiesce != nullptr) hooks->quiesce(hooks->adapter_user);
}

// Requires ep->open to be 0 on entry and a clock with a now function. Only the application hooks
// are copied here; the adapter fields stay empty until qn_endpoint_attach.
int qn_endpoint_init(qn_endpoint* ep, const qn_config_t* config, const qn_storage_t* storage,
                     const qn_clock* clock, const qn_pump_hooks* app_hooks) {
    if (ep == nullptr) return QN_ERR_ARG;
    if (ep->open) return QN_ERR_STATE;
    if (clock == nullptr || clock->now == nullptr) return QN_ERR_ARG;
    // The link is initialised before any endpoint field is reset, so a failing qn_init leaves the
    // rest of the endpoint as it was.
    const int rc = qn_init(&ep->link, config, storage);
    if (rc != QN_OK) return rc;
    ep->hooks = qn_pump_hooks{};
    ep->last = qn_pump_stats{};
    ep->clock = *clock;
    ep->waiter = qn_waiter{};
    ep->rpc_executor = nullptr;
    ep->step_now = 0;
    ep->in_step = 0;
    if (app_hooks != nullptr) {
        ep->hooks.app_user = app_hooks->app_user;
        ep->hooks.progress = app_hooks->progress;
        ep->hooks.app_deadline = app_hooks->app_deadline;
        ep->hooks.on_event = app_hooks->on_event;
    }
    ep->open = 1;
    return QN_OK;
}

qn_ctx* qn_endpoint_link(qn_endpoint* ep) {
    return ep != nullptr && ep->open ? &ep->link : nullptr;
}

bool qn_endpoint_has_adapter(const qn_endpoint* ep) {
    if (ep == nullptr) return false;
    // Any single adapter field being set counts as an attached adapter.
    return ep->hooks.adapter_user != nullptr || ep->hooks.service != nullptr ||
           ep->hooks.quiesce != nullptr || ep->hooks.adapter_deadline != nullptr;
}

int qn_endpoint_attach(qn_endpoint* ep, const qn_adapter_ops* ops) {
    if (ep == nullptr || ops == nullptr) return QN_ERR_ARG;
    if (!ep->open) return QN_ERR_NOT_INIT;
    // A second attach is refused; the adapter fields are cleared only by qn_endpoint_close.
    if (qn_endpoint_has_adapter(ep)) return QN_ERR_BUSY;
    ep->hooks.adapter_user = ops->user;
    ep->hooks.service = ops->service;
    ep->hooks.quiesce = ops->quiesce;
    ep->hooks.adapter_deadline = ops->deadline;
    return QN_OK;
}

int qn_endpoint_set_waiter(qn_endpoint* ep, const qn_waiter* waiter) {
    if (ep == nullptr) return QN_ERR_ARG;
    if (!ep->open) return QN_ERR_NOT_INIT;
    // The waiter cannot change while a step runs, so callbacks inside the step see a stable
    // waiter.
    if (ep->in_step) return QN_ERR_REENTERED;
    if (waiter == nullptr) {
        ep->waiter = qn_waiter{};
        return QN_OK;
    }
    if (waiter->wait == nullptr) return QN_ERR_ARG;
    ep->waiter = *waiter;
    return QN_OK;
}

const qn_waiter* qn_endpoint_waiter(const qn_endpoint* ep) {
    return ep != nullptr && ep->open && ep->waiter.wait != nullptr ? &ep->waiter : nullptr;
}

int qn_endpoint_set_rpc_executor(qn_endpoint* ep, void* executor) {
    if (ep == nullptr) return QN_ERR_ARG;
    if (!ep->open) return QN_ERR_NOT_INIT;
    if (ep->in_step) return QN_ERR_REENTERED;
    ep->rpc_executor = executor;
    return QN_OK;
}

void* qn_endpoint_rpc_executor(const qn_endpoint* ep) {
    return ep != nullptr ? ep->rpc_executor : nullptr;
}

int qn_endpoint_get_clock(const qn_endpoint* ep, qn_clock* out) {
    if (ep == nullptr || out == nullptr) return QN_ERR_ARG;
    if (!ep->open) return QN_ERR_NOT_INIT;
    *out = ep->clock;
    return QN_OK;
}

int qn_endpoint_now(const qn_endpoint* ep, uint32_t* out) {
    if (ep == nullptr || out == nullptr) return QN_ERR_ARG;
    if (!ep->open) return QN_ERR_NOT_INIT;
    *out = ep->in_step ? ep->step_now : ep->clock.now(ep->clock.user);
    return QN_OK;
}

// Reads the clock once and sets in_step, so nested step, waiter or executor calls from hooks fail
// with QN_ERR_REENTERED. The result goes in precedence order: pump error, then service failure,
// then poll failure.
int qn_endpoint_step(qn_endpoint* ep, size_t budget) {
    if (ep == nullptr) return QN_ERR_ARG;
    if (!ep->open) return QN_ERR_NOT_INIT;
    if (budget == 0) return QN_ERR_ARG;
    if (ep->in_step) return QN_ERR_REENTERED;
    const uint32_t now = ep->clock.now(ep->clock.user);
    ep->in_step = 1;
    ep->step_now = now;
    const int rc = qn_pump_step(&ep->link, now, budget, &ep->hooks, &ep->last);
    // in_step is cleared before the result is examined, so even a failing step leaves the endpoint
    // usable.
    ep->in_step = 0;
    if (rc != QN_OK) return rc;
    if (ep->last.service_failed) return ep->last.service_result;
    if (ep->last.poll_failed) return ep->last.poll_result;
    return QN_OK;
}

int qn_endpoint_get_hint(const qn_endpoint* ep, qn_poll_hint_t* out) {
    if (out == nullptr) return QN_ERR_ARG;
    uint32_t now = 0;
    const int rc = qn_endpoint_now(ep, &now);
    if (rc != QN_OK) return rc;
    // Going through qn_endpoint_now means a hint asked for during a step uses the step's time.
    return qn_pump_get_hint(&ep->link, now, &ep->hooks, out);
}

const qn_pump_stats* qn_endpoint_last_step(const qn_endpoint* ep) {
    return ep != nullptr ? &ep->last : nullptr;
}

void qn_endpoint_close(qn_endpoint* ep) {
    if (ep == nullptr || !ep->open) return;
    // Quiesce runs before the hooks are wiped, because wiping drops adapter_user. The link
    // context, rpc_executor and the last stats are left in place.
    if (ep->hooks.quiesce != nullptr) ep->hooks.quiesce(ep->hooks.adapter_user);
    ep->open = 0;
    ep->hooks = qn_pump_hooks{};
    ep->clock = qn_clock{};
    ep->waiter = qn_waiter{};
}

}  // extern "C"
