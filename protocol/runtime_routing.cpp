// Arm runtime on a running link: event routing, the service step, polling, deadlines, the
// peer's session, the latest-value reads and the pump glue.
#include <cstring>

#include "link/qn_rx.h"
#include "link/qn_tx.h"
#include "protocol/runtime_internal.h"

using namespace okp_arm::runtime_detail;

namespace okp_arm::runtime_detail {

// Returns -1 unless the id is in the message table with the request kind. rpc_of_response does the
// same check for the response kind.
int rpc_of_request(uint16_t id) {
    const int32_t n = okp_arm_message_find(id);
    if (n < 0 || okp_arm_messages[n].kind != OKP_ARM_KIND_RPC_REQUEST) return -1;
    return okp_arm_messages[n].rpc;
}

int rpc_of_response(uint16_t id) {
    const int32_t n = okp_arm_message_find(id);
    if (n < 0 || okp_arm_messages[n].kind != OKP_ARM_KIND_RPC_RESPONSE) return -1;
    return okp_arm_messages[n].rpc;
}

// If the link refuses the cancel, nothing changes. If the take reports QN_ERR_STATE, the sink
// still holds the frame, so the id is remembered. The runtime holds one such id at a time.
void cancel_transmission(qn_ctx* ctx, okp_arm_runtime* runtime, uint32_t tx_id) {
    if (ctx == nullptr || qn_tx_cancel(ctx, tx_id) != QN_OK) return;
    qn_tx_result_t taken{};
    if (qn_tx_take(ctx, tx_id, &taken) == QN_ERR_STATE && runtime != nullptr) {
        runtime->cancelled_tx_id = tx_id;  // the sink still holds the frame
    }
}

// An id of 0 means nothing is waiting. The runtime must be non-null, which the service step has
// already checked.
void take_cancelled(qn_ctx* ctx, okp_arm_runtime* runtime) {
    if (runtime->cancelled_tx_id == 0) return;
    qn_tx_result_t taken{};
    // Anything but "still at the sink" ends the wait: taken now, or no longer the link's
    // current transmission.
    if (qn_tx_take(ctx, runtime->cancelled_tx_id, &taken) != QN_ERR_STATE) {
        runtime->cancelled_tx_id = 0;
    }
}

}  // namespace okp_arm::runtime_detail

namespace {

// All ones means no deadline. The deadline hint starts from this value, and pump_deadline returns
// it on error.
constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;

// The canonical-request digest: FNV-1a 64 over a fixed domain text, one 0xFF byte and the
// request as the codec re-encodes it.
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr uint64_t fnv1a(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}
// Computed at compile time. The loop hashes the domain text without its terminating NUL, then
// hashes the 0xFF separator. Each digest then only needs to hash the request bytes.
constexpr uint64_t digest_prefix_state() {
    constexpr char kDomain[] = "qnc.rpc.canonical-request.v1";
    static_assert(sizeof kDomain - 1 == 28, "the domain text is 28 bytes");
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i + 1 < sizeof kDomain; ++i) {
        h ^= static_cast<uint8_t>(kDomain[i]);
        h *= kFnvPrime;
    }
    h ^= 0xFFu;
    h *= kFnvPrime;
    return h;
}
constexpr uint64_t kDigestPrefix = digest_prefix_state();

// The digest covers the codec's re-encoding of the request, not the received bytes, and it goes
// into the server's request key.
uint64_t canonical_digest(const uint8_t* bytes, size_t length) {
    return fnv1a(kDigestPrefix, bytes, length);
}

// Telemetry routes: message id, the slot and the view's description.
struct TelemetryRoute {
    // A member pointer to the runtime's slot pointer. That pointer is null until init succeeds.
    qn_latest_t* okp_arm_runtime::*slot;
    const okp_arm_message_descriptor* descriptor;
    size_t size;
    size_t alignment;
};

constexpr TelemetryRoute kStatusRoute{&okp_arm_runtime::arm_status_slot,
                                      &okp_arm_arm_status_descriptor, sizeof(arm_status_view),
                                      alignof(arm_status_view)};
constexpr TelemetryRoute kFeedbackRoute{&okp_arm_runtime::motor_feedback_slot,
                                        &okp_arm_motor_feedback_descriptor,
                                        sizeof(motor_feedback_view), alignof(motor_feedback_view)};
constexpr TelemetryRoute kDiagnosticsRoute{&okp_arm_runtime::arm_diagnostics_slot,
                                           &okp_arm_arm_diagnostics_descriptor,
                                           sizeof(arm_diagnostics_view),
                                           alignof(arm_diagnostics_view)};

// Returns null for any id that is not one of the three telemetry messages.
const TelemetryRoute* telemetry_route(uint16_t id) {
    switch (id) {
        case OKP_ARM_ID_arm_status: return &kStatusRoute;
        case OKP_ARM_ID_motor_feedback: return &kFeedbackRoute;
        case OKP_ARM_ID_arm_diagnostics: return &kDiagnosticsRoute;
        default: return nullptr;
    }
}

// The alignment must be a power of two for the mask to work.
bool misaligned(const void* p, size_t alignment) {
    return (reinterpret_cast<uintptr_t>(p) & (alignment - 1)) != 0;
}

// Telemetry must arrive as plain data. The message is decoded straight into a claimed write region
// of the latest slot and then published. The region is aborted on every failure after the claim,
// so the slot is not left claimed. rpc_code carries the latest library's codes here, and
// link_status carries the result of the abort.
void route_telemetry(const TelemetryRoute& route, const qn_event_t* ev, okp_arm_runtime* rt,
                     okp_arm_runtime_result& r) {
    r.message_class = OKP_ARM_CLASS_TELEMETRY;
    r.length = ev->len;
    if (ev->kind != QN_EVENT_DATA) {
        r.kind = OKP_ARM_RUNTIME_DELIVERY_MISMATCH;
        return;
    }
    qn_latest_t* slot = rt->*route.slot;
    if (slot == nullptr) {
        r.kind = OKP_ARM_RUNTIME_MISSING_ROUTE;
        return;
    }
    qn_latest_write_t w{};
    r.rpc_code = qn_latest_write_claim(slot, &w);
    if (r.rpc_code != QN_OK) {
        r.kind = OKP_ARM_RUNTIME_STORAGE_ERROR;
        return;
    }
    if (w.data == nullptr || w.size < route.size || misaligned(w.data, route.alignment)) {
        // A region that is too short gives QN_ERR_TOO_SMALL. A null or misaligned region gives
        // QN_ERR_ARG.
        r.rpc_code = w.data != nullptr && w.size < route.size ? QN_ERR_TOO_SMALL : QN_ERR_ARG;
        r.link_status = qn_latest_write_abort(slot, &w);
        r.kind = OKP_ARM_RUNTIME_STORAGE_ERROR;
        return;
    }
    const okp_arm_codec_status st = okp_arm_view_decode(route.descriptor, ev->payload, ev->len, w.data);
    if (st != OKP_ARM_CODEC_OK) {
        r.codec_status = st;
        r.link_status = qn_latest_write_abort(slot, &w);
        r.kind = OKP_ARM_RUNTIME_CODEC_ERROR;
        return;
    }
    r.rpc_code = qn_latest_write_publish(slot, &w);
    if (r.rpc_code != QN_OK) {
        r.link_status = qn_latest_write_abort(slot, &w);
        r.kind = OKP_ARM_RUNTIME_STORAGE_ERROR;
        return;
    }
    r.kind = OKP_ARM_RUNTIME_OK;
}

// An RPC response must arrive reliably and is decoded into the RPC's receive view. The view must
// then carry a nonzero operation id and a status. Only then does the client match it by message id
// and operation id, and the client is given the raw payload.
void route_response(int rpc, const qn_event_t* ev, okp_arm_runtime* rt, okp_arm_runtime_result& r) {
    r.message_class = OKP_ARM_CLASS_RPC;
    if (ev->kind != QN_EVENT_RELIABLE_DATA) {
        r.kind = OKP_ARM_RUNTIME_DELIVERY_MISMATCH;
        return;
    }
    if (rt->rpc_client == nullptr) {
        r.kind = OKP_ARM_RUNTIME_MISSING_ROUTE;
        return;
    }
    void* view = rt->rpcs[rpc].response_view;
    if (view == nullptr) {
        r.kind = OKP_ARM_RUNTIME_MISSING_SCRATCH;
        return;
    }
    const RpcInfo& info = kRpcs[rpc];
    const okp_arm_codec_status st = okp_arm_view_decode(info.response, ev->payload, ev->len, view);
    if (st != OKP_ARM_CODEC_OK) {
        r.codec_status = st;
        r.kind = OKP_ARM_RUNTIME_CODEC_ERROR;
        return;
    }
    const Lead lead = read_lead(info.response, view, true);
    if (!lead.has_operation_id || lead.operation_id == 0 || !lead.has_status) {
        r.rpc_code = QN_RPC_ERR_MISMATCH;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return;
    }
    r.operation_id = lead.operation_id;
    r.response_status = lead.status;
    r.length = ev->len;
    r.rpc_code = qn_rpc_client_on_response(rt->rpc_client, ev->msg_id, lead.operation_id,
                                           lead.status, ev->payload, ev->len);
    r.kind = r.rpc_code == QN_RPC_OK ? OKP_ARM_RUNTIME_OK : OKP_ARM_RUNTIME_RPC_ERROR;
}

// Admits a reliable RPC request through these steps: optional peer observation, decode, canonical
// re-encode, digest, then the server's begin. A new call is handed to the RPC's handler.
void route_request(int rpc, qn_ctx* ctx, const qn_event_t* ev, okp_arm_runtime* rt, uint32_t now,
                   okp_arm_runtime_result& r) {
    r.message_class = OKP_ARM_CLASS_RPC;
    if (ev->kind != QN_EVENT_RELIABLE_DATA) {
        r.kind = OKP_ARM_RUNTIME_DELIVERY_MISMATCH;
        return;
    }
    if (rt->rpc_server == nullptr) {
        r.kind = OKP_ARM_RUNTIME_MISSING_ROUTE;
        return;
    }
    // Session 0 means the event carries no session, so no observation is made. A new nonzero
    // session is observed first, and that observation can cancel transmissions tied to the old
    // session.
    if (ev->peer_session != 0 && ev->peer_session != rt->peer_session) {
        qn_rpc_peer_observation_t obs{};
        const int32_t rc = okp_arm_runtime_peer_observe(ctx, rt, ev->peer_session, &obs);
        if (rc != QN_RPC_OK) {
            r.rpc_code = rc;
            r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
            return;
        }
        r.peer_changed = obs.changed;
    }
    const okp_arm_runtime_rpc_record& rec = rt->rpcs[rpc];
    if (rec.request_view == nullptr || rec.canonical_request == nullptr) {
        r.kind = OKP_ARM_RUNTIME_MISSING_SCRATCH;
        return;
    }
    const RpcInfo& info = kRpcs[rpc];
    okp_arm_codec_status st = okp_arm_view_decode(info.request, ev->payload, ev->len, rec.request_view);
    if (st != OKP_ARM_CODEC_OK) {
        r.codec_status = st;
        r.kind = OKP_ARM_RUNTIME_CODEC_ERROR;
        return;
    }
    const Lead lead = read_lead(info.request, rec.request_view, false);
    // A request without a nonzero operation id cannot be keyed, so it is refused as an argument
    // error.
    if (!lead.has_operation_id || lead.operation_id == 0) {
        r.rpc_code = QN_RPC_ERR_ARG;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return;
    }
    r.operation_id = lead.operation_id;
    uint64_t length = 0;
    // The request is re-encoded into the RPC's canonical buffer. Its length must fit
    // canonical_request_capacity, or a codec error results.
    st = okp_arm_view_encode(info.request, rec.request_view, rec.canonical_request,
                             rec.canonical_request_capacity, &length);
    if (st != OKP_ARM_CODEC_OK) {
        r.codec_status = st;
        r.kind = OKP_ARM_RUNTIME_CODEC_ERROR;
        return;
    }
    r.length = length;
    if (info.request_borrows) {
        // The received bytes are released before routing returns, so a view the handler may keep
        // until the next request of this RPC must point into the canonical buffer instead.
        st = okp_arm_view_decode(info.request, rec.canonical_request, length, rec.request_view);
        if (st != OKP_ARM_CODEC_OK) {
            r.codec_status = st;
            r.kind = OKP_ARM_RUNTIME_CODEC_ERROR;
            return;
        }
    }
    // The key binds the operation id, both message ids, the digest and the peer session. The same
    // operation id from another session therefore forms a different key.
    qn_rpc_request_key_t key{};
    key.operation_id = lead.operation_id;
    key.request_id = info.request_id;
    key.response_id = info.response_id;
    key.digest = canonical_digest(rec.canonical_request, static_cast<size_t>(length));
    key.session = ev->peer_session;
    uint32_t outcome = 0;
    qn_rpc_server_reservation_t reservation{};
    qn_rpc_server_response_t cached{};
    const int32_t rc = qn_rpc_server_begin(rt->rpc_server, &key, now, &outcome, &reservation, &cached);
    if (rc != QN_RPC_OK) {
        r.rpc_code = rc;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return;
    }
    r.server_outcome = outcome;
    switch (outcome) {
        // For a new call, the reservation is returned in r.call so the response can be given later
        // through the RPC's server_complete or server_reject stub. Without a handler, or when the
        // handler returns nonzero, the reservation is abandoned at once. The result of that
        // abandon goes in rpc_code.
        case QN_RPC_BEGIN_NEW: {
            r.call.reservation = reservation;
            if (rec.handler == nullptr) {
                r.rpc_code = qn_rpc_server_abandon(rt->rpc_server, &reservation);
                r.kind = OKP_ARM_RUNTIME_MISSING_ROUTE;
                return;
            }
            r.response_status = rec.handler(rec.handler_user, rec.request_view, &reservation, 1);
            if (r.response_status != 0) {
                r.rpc_code = qn_rpc_server_abandon(rt->rpc_server, &reservation);
                r.kind = OKP_ARM_RUNTIME_APPLICATION_ERROR;
                return;
            }
            r.kind = OKP_ARM_RUNTIME_OK;
            return;
        }
        // The same key is already in progress, so there is nothing to start.
        case QN_RPC_BEGIN_DUPLICATE: r.kind = OKP_ARM_RUNTIME_OK; return;
        // An earlier answer to this key is reported from the cache instead of running the call
        // again.
        case QN_RPC_BEGIN_CACHED:
            r.call.response = cached;
            r.response_status = cached.status;
            r.length = cached.length;
            r.kind = OKP_ARM_RUNTIME_OK;
            return;
        case QN_RPC_BEGIN_CONFLICT:
            r.rpc_code = QN_RPC_ERR_CONFLICT;
            r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
            return;
        default:
            r.rpc_code = QN_RPC_ERR_STATE;
            r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
            return;
    }
}

// The server is asked first, then the client. QN_RPC_ERR_NOT_FOUND means the event is not that
// component's, and any other error stops routing. Only a claimed event is taken from the link and
// marked consumed. An unclaimed one is left unconsumed for another owner.
void route_tx_event(qn_ctx* ctx, const qn_event_t* ev, okp_arm_runtime* rt,
                    okp_arm_runtime_result& r) {
    if (ctx == nullptr || rt == nullptr) {
        r.kind = OKP_ARM_RUNTIME_NON_RX_EVENT;
        return;
    }
    r.tx_id = ev->tx_id;
    r.message_class = OKP_ARM_CLASS_RPC;
    bool claimed = false;
    if (rt->rpc_server != nullptr) {
        // Every ended transmission frees the link, so the server also learns of the unreliable
        // ones (TX id 0): its deferred responses become due again.
        const int32_t rc = qn_rpc_server_on_tx_event(rt->rpc_server, ev);
        if (rc == QN_RPC_OK) {
            claimed = true;
        } else if (rc != QN_RPC_ERR_NOT_FOUND) {
            r.rpc_code = rc;
            r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
            return;
        }
    }
    // A completed unreliable frame (TX id 0) belongs to no call.
    if (!claimed && rt->rpc_client != nullptr && ev->tx_id != 0) {
        const int32_t rc = qn_rpc_client_on_tx_event(rt->rpc_client, ev);
        if (rc == QN_RPC_OK) {
            claimed = true;
        } else if (rc != QN_RPC_ERR_NOT_FOUND) {
            r.rpc_code = rc;
            r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
            return;
        }
    }
    if (!claimed) {
        r.kind = OKP_ARM_RUNTIME_NON_RX_EVENT;
        return;
    }
    qn_tx_result_t taken{};
    r.link_status = qn_tx_take(ctx, ev->tx_id, &taken);
    if (r.link_status != QN_OK) {
        r.kind = OKP_ARM_RUNTIME_CORE_ERROR;
        return;
    }
    r.consumed = 1;
    r.kind = OKP_ARM_RUNTIME_OK;
}

// These are the two link refusals that the service step treats as temporary.
bool link_busy(int32_t code) { return code == QN_ERR_BUSY || code == QN_ERR_REENTERED; }

// out is cleared first, so any failure leaves an empty handle. A region that is null, short or
// misaligned is released again. If that release fails, its error is returned in place of the
// check's error.
int32_t latest_acquire(okp_arm_runtime* rt, const TelemetryRoute& route, okp_arm_latest_read* out) {
    if (out != nullptr) *out = okp_arm_latest_read{};
    if (out == nullptr || rt == nullptr) return QN_ERR_ARG;
    qn_latest_t* slot = rt->*route.slot;
    if (slot == nullptr) return QN_ERR_NOT_INIT;
    qn_latest_read_t rd{};
    int32_t rc = qn_latest_read_acquire(slot, &rd);
    if (rc != QN_OK) return rc;
    if (rd.data == nullptr || rd.size < route.size || misaligned(rd.data, route.alignment)) {
        rc = rd.data != nullptr && rd.size < route.size ? QN_ERR_TOO_SMALL : QN_ERR_STATE;
        const int32_t rel = qn_latest_read_release(slot, &rd);
        return rel != QN_OK ? rel : rc;
    }
    out->value = rd.data;
    out->sequence = rd.sequence;
    out->read = rd;
    return QN_OK;
}

// The handle must still match its embedded read. A handle that was changed is refused with
// QN_ERR_STATE and is not released. After a successful release the handle is cleared.
int32_t latest_release(okp_arm_runtime* rt, const TelemetryRoute& route, okp_arm_latest_read* h) {
    if (h == nullptr || rt == nullptr) return QN_ERR_ARG;
    qn_latest_t* slot = rt->*route.slot;
    if (slot == nullptr) return QN_ERR_NOT_INIT;
    if (h->value != h->read.data || h->sequence != h->read.sequence) return QN_ERR_STATE;
    const int32_t rc = qn_latest_read_release(slot, &h->read);
    if (rc == QN_OK) *h = okp_arm_latest_read{};
    return rc;
}

// ---- pump glue ----

bool pump_progress(void* user, qn_ctx* ctx, uint32_t now) {
    // Runs one service step and keeps its code and result in the pump state.
    auto* st = static_cast<okp_arm_runtime_pump*>(user);
    st->last_service_code = okp_arm_runtime_service(ctx, st->runtime, now, &st->last_service);
    const okp_arm_runtime_service_result& s = st->last_service;
    if (st->callback != nullptr) {
        // The expired request becomes a synthetic result, with kind request expired, for the
        // callback. It is delivered before the step's own result.
        if (s.poll.expired_request_reported) {
            // Reported once by the poll, so handed on here whatever else the step did.
            const qn_rpc_server_reservation_t& res = s.poll.expired_request;
            okp_arm_runtime_result e = make_result(res.key.request_id, OKP_ARM_CLASS_RPC);
            e.kind = OKP_ARM_RUNTIME_REQUEST_EXPIRED;
            e.operation_id = res.key.operation_id;
            e.call.reservation = res;
            st->callback(st->user, &e);
        }
        // The step's result is handed on only when the step succeeded and acquired a response,
        // which is when make_result set a message id.
        if (st->last_service_code == 0 && s.result.message_id != 0) {
            st->callback(st->user, &s.result);
        }
    }
    // Returns true only when the step sent a response.
    return st->last_service_code == 0 && s.sent != 0;
}

uint32_t pump_deadline(void* user, uint32_t now) {
    auto* st = static_cast<okp_arm_runtime_pump*>(user);
    uint32_t ms = kNoDeadline;
    // A failing deadline hint is reported as no deadline.
    if (okp_arm_runtime_get_deadline_hint(st->runtime, now, &ms) != QN_RPC_OK) return kNoDeadline;
    return ms;
}

// Every dispatch result reaches the callback, consumed or not. The pump learns only whether the
// event was consumed.
int pump_event(void* user, qn_ctx* ctx, const qn_event_t* event, uint32_t now) {
    auto* st = static_cast<okp_arm_runtime_pump*>(user);
    const okp_arm_runtime_result r = okp_arm_runtime_dispatch_event(ctx, event, st->runtime, now);
    if (st->callback != nullptr) st->callback(st->user, &r);
    return r.consumed ? 1 : 0;
}

}  // namespace

extern "C" {

// Maps a result kind to fixed text. An unlisted kind gets a generic string.
const char* okp_arm_runtime_result_str(const okp_arm_runtime_result* result) {
    if (result == nullptr) return "null result";
    switch (result->kind) {
        case OKP_ARM_RUNTIME_OK: return "ok";
        case OKP_ARM_RUNTIME_NON_RX_EVENT: return "non-rx event";
        case OKP_ARM_RUNTIME_UNKNOWN_MESSAGE: return "unknown message";
        case OKP_ARM_RUNTIME_MISSING_ROUTE: return "missing route";
        case OKP_ARM_RUNTIME_MISSING_SCRATCH: return "missing scratch";
        case OKP_ARM_RUNTIME_DELIVERY_MISMATCH: return "delivery mismatch";
        case OKP_ARM_RUNTIME_CODEC_ERROR: return "codec error";
        case OKP_ARM_RUNTIME_STORAGE_ERROR: return "storage error";
        case OKP_ARM_RUNTIME_RPC_ERROR: return "rpc error";
        case OKP_ARM_RUNTIME_CORE_ERROR: return "core error";
        case OKP_ARM_RUNTIME_APPLICATION_ERROR: return "application error";
        case OKP_ARM_RUNTIME_INVALID_ARGUMENT: return "invalid argument";
        case OKP_ARM_RUNTIME_REQUEST_EXPIRED: return "request expired";
        default: return "unknown runtime result";
    }
}

okp_arm_runtime_result okp_arm_runtime_dispatch_event(qn_ctx* ctx, const qn_event_t* event,
                                                      okp_arm_runtime* runtime, uint32_t now) {
    okp_arm_runtime_result r{};
    r.kind = OKP_ARM_RUNTIME_INVALID_ARGUMENT;
    if (event == nullptr) return r;
    r.event_kind = event->kind;
    r.message_id = event->msg_id;
    // Transmission events are the kinds from TX_DONE through TX_FAILED, a range that relies on
    // those kinds being contiguous.
    if (event->kind >= QN_EVENT_TX_DONE && event->kind <= QN_EVENT_TX_FAILED) {
        route_tx_event(ctx, event, runtime, r);
        return r;
    }
    // Any other non-data kind is left unconsumed.
    if (event->kind != QN_EVENT_DATA && event->kind != QN_EVENT_RELIABLE_DATA) {
        r.kind = OKP_ARM_RUNTIME_NON_RX_EVENT;
        return r;
    }
    // A data event with a non-null ctx is always released and marked consumed, even when runtime
    // is null and the kind stays invalid argument. It is also released when routing fails.
    if (ctx == nullptr) return r;  // nothing to release it on
    if (runtime != nullptr) {
        if (const TelemetryRoute* route = telemetry_route(event->msg_id)) {
            route_telemetry(*route, event, runtime, r);
        } else if (const int rpc = rpc_of_response(event->msg_id); rpc >= 0) {
            route_response(rpc, event, runtime, r);
        } else if (const int rq = rpc_of_request(event->msg_id); rq >= 0) {
            route_request(rq, ctx, event, runtime, now, r);
        } else {
            r.kind = OKP_ARM_RUNTIME_UNKNOWN_MESSAGE;
        }
    }
    qn_event_release(ctx, event);
    r.consumed = 1;
    return r;
}

// out is cleared before anything else. The client's expiry runs first, then one expired server
// request is acquired, then the server's cache poll. The first error returns at once and leaves
// out partly filled.
int32_t okp_arm_runtime_poll(okp_arm_runtime* runtime, uint32_t now,
                             okp_arm_runtime_poll_result* out) {
    if (out == nullptr) return QN_RPC_ERR_ARG;
    *out = okp_arm_runtime_poll_result{};
    if (runtime == nullptr) return QN_RPC_ERR_ARG;
    if (runtime->rpc_client != nullptr) {
        const int32_t rc = qn_rpc_client_poll(runtime->rpc_client, now, &out->client_expired);
        if (rc != QN_RPC_OK) return rc;
    }
    if (runtime->rpc_server != nullptr) {
        int32_t rc = qn_rpc_server_expired_acquire(runtime->rpc_server, now, &out->expired_request);
        if (rc == QN_RPC_OK) {
            out->expired_request_reported = 1;
        } else if (rc != QN_RPC_ERR_NOT_FOUND) {
            return rc;
        }
        qn_rpc_server_poll_result_t sp{};
        rc = qn_rpc_server_poll(runtime->rpc_server, now, &sp);
        if (rc != QN_RPC_OK) return rc;
        out->cache_expired = sp.cache_expired;
    }
    return QN_RPC_OK;
}

// Each step takes any remembered cancelled transmission, polls, and then sends at most one ready
// server response.
int32_t okp_arm_runtime_service(qn_ctx* ctx, okp_arm_runtime* runtime, uint32_t now,
                                okp_arm_runtime_service_result* out) {
    if (out == nullptr) return QN_RPC_ERR_ARG;
    *out = okp_arm_runtime_service_result{};
    out->result.kind = OKP_ARM_RUNTIME_INVALID_ARGUMENT;
    if (ctx == nullptr || runtime == nullptr) return QN_RPC_ERR_ARG;
    take_cancelled(ctx, runtime);
    int32_t rc = okp_arm_runtime_poll(runtime, now, &out->poll);
    if (rc != QN_RPC_OK) return rc;
    qn_rpc_server_t* server = runtime->rpc_server;
    if (server == nullptr) return QN_RPC_OK;
    qn_rpc_server_response_t resp{};
    rc = qn_rpc_server_response_acquire(server, &resp);
    if (rc == QN_RPC_ERR_NOT_FOUND) return QN_RPC_OK;
    if (rc != QN_RPC_OK) return rc;

    okp_arm_runtime_result& r = out->result;
    r = make_result(resp.key.response_id, OKP_ARM_CLASS_RPC);
    r.operation_id = resp.key.operation_id;
    r.response_status = resp.status;
    r.length = resp.length;
    r.call.response = resp;

    const int rpc = rpc_of_response(resp.key.response_id);
    // A response whose ids disagree with the table is deferred and reported as a mismatch.
    if (rpc < 0 || resp.key.request_id != kRpcs[rpc].request_id) {
        qn_rpc_server_response_defer(server, &resp);
        r.rpc_code = QN_RPC_ERR_MISMATCH;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return QN_RPC_ERR_MISMATCH;
    }
    uint32_t tx_id = 0;
    r.link_status = qn_send_reliable(ctx, resp.key.response_id, resp.data, resp.length, now, &tx_id);
    r.tx_id = tx_id;
    if (r.link_status != QN_OK) {
        r.kind = OKP_ARM_RUNTIME_CORE_ERROR;
        if (link_busy(r.link_status)) {
            // Only a busy link is worth waiting for; the response goes back to ready.
            rc = qn_rpc_server_response_defer(server, &resp);
            if (rc != QN_RPC_OK) return rc;
            out->deferred = 1;
            return QN_RPC_OK;
        }
        // Any other refusal would recur on every step (a response longer than the link's
        // payload, a link without a sink): the entry ends here, kept as sent so that the peer's
        // repeated request meets it in the cache rather than running the call again.
        return qn_rpc_server_response_sent(server, &resp);
    }
    // The submission ties the link's transmission id to the entry. A later TX event then reaches
    // the server through route_tx_event.
    rc = qn_rpc_server_response_submitted(server, &resp, tx_id);
    if (rc != QN_RPC_OK) {
        // When the server refuses the submission, the entry is deferred and the error is returned
        // in both rpc_code and the return value.
        qn_rpc_server_response_defer(server, &resp);
        r.rpc_code = rc;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return rc;
    }
    r.kind = OKP_ARM_RUNTIME_OK;
    out->sent = 1;
    return QN_RPC_OK;
}

// Returns the smaller of the client's and server's hints. Any hint error is returned, and out_ms
// stays at no deadline.
int32_t okp_arm_runtime_get_deadline_hint(okp_arm_runtime* runtime, uint32_t now,
                                          uint32_t* out_ms) {
    if (out_ms == nullptr) return QN_RPC_ERR_ARG;
    *out_ms = kNoDeadline;
    if (runtime == nullptr) return QN_RPC_ERR_ARG;
    uint32_t best = kNoDeadline;
    if (runtime->rpc_client != nullptr) {
        uint32_t h = kNoDeadline;
        const int32_t rc = qn_rpc_client_get_deadline_hint(runtime->rpc_client, now, &h);
        if (rc != QN_RPC_OK) return rc;
        if (h < best) best = h;
    }
    if (runtime->rpc_server != nullptr) {
        uint32_t h = kNoDeadline;
        const int32_t rc = qn_rpc_server_get_deadline_hint(runtime->rpc_server, now, &h);
        if (rc != QN_RPC_OK) return rc;
        if (h < best) best = h;
    }
    *out_ms = best;
    return QN_RPC_OK;
}

namespace {
struct CancelTarget {
    qn_ctx* ctx;
    okp_arm_runtime* runtime;
};
// The callback that carries the peer observation's cancels to the link. Frames the sink still
// holds are remembered through cancel_transmission.
void cancel_on_link(void* user, uint32_t tx_id) {
    auto* t = static_cast<CancelTarget*>(user);
    cancel_transmission(t->ctx, t->runtime, tx_id);
}
}  // namespace

int32_t okp_arm_runtime_peer_observe(qn_ctx* ctx, okp_arm_runtime* runtime,
                                     uint64_t observed_session, qn_rpc_peer_observation_t* out) {
    if (out != nullptr) *out = qn_rpc_peer_observation_t{};
    // A server is required, and a session of 0 is refused because it means the event carried no
    // session.
    if (ctx == nullptr || runtime == nullptr || runtime->rpc_server == nullptr ||
        observed_session == 0 || out == nullptr) {
        return QN_RPC_ERR_ARG;
    }
    CancelTarget target{ctx, runtime};
    const int32_t rc = qn_rpc_peer_observe(runtime->rpc_server, &runtime->peer_session,
                                           observed_session, &cancel_on_link, &target, out);
    if (rc != QN_RPC_OK) return rc;
    // A changed observation is kept until it is taken. A later change replaces one that has not
    // been taken.
    if (out->changed) runtime->pending_peer_observation = *out;
    return QN_RPC_OK;
}

int32_t okp_arm_runtime_peer_observation_take(okp_arm_runtime* runtime,
                                              qn_rpc_peer_observation_t* out) {
    if (out == nullptr) return QN_RPC_ERR_ARG;
    *out = qn_rpc_peer_observation_t{};
    if (runtime == nullptr) return QN_RPC_ERR_ARG;
    // Each changed observation can be taken once. After that the call returns QN_RPC_ERR_NOT_FOUND
    // until a new change occurs.
    if (!runtime->pending_peer_observation.changed) return QN_RPC_ERR_NOT_FOUND;
    *out = runtime->pending_peer_observation;
    runtime->pending_peer_observation = qn_rpc_peer_observation_t{};
    return QN_RPC_OK;
}

// Each telemetry message gets an acquire and release pair bound to its route.
int32_t okp_arm_arm_status_latest_acquire(okp_arm_runtime* runtime, okp_arm_latest_read* out) {
    return latest_acquire(runtime, kStatusRoute, out);
}
int32_t okp_arm_arm_status_latest_release(okp_arm_runtime* runtime, okp_arm_latest_read* handle) {
    return latest_release(runtime, kStatusRoute, handle);
}
int32_t okp_arm_motor_feedback_latest_acquire(okp_arm_runtime* runtime, okp_arm_latest_read* out) {
    return latest_acquire(runtime, kFeedbackRoute, out);
}
int32_t okp_arm_motor_feedback_latest_release(okp_arm_runtime* runtime,
                                              okp_arm_latest_read* handle) {
    return latest_release(runtime, kFeedbackRoute, handle);
}
int32_t okp_arm_arm_diagnostics_latest_acquire(okp_arm_runtime* runtime, okp_arm_latest_read* out) {
    return latest_acquire(runtime, kDiagnosticsRoute, out);
}
int32_t okp_arm_arm_diagnostics_latest_release(okp_arm_runtime* runtime,
                                               okp_arm_latest_read* handle) {
    return latest_release(runtime, kDiagnosticsRoute, handle);
}

// The callback may be null, in which case results are produced but not handed on.
int32_t okp_arm_runtime_pump_init(okp_arm_runtime_pump* state, okp_arm_runtime* runtime,
                                  okp_arm_runtime_result_fn callback, void* user) {
    if (state == nullptr || runtime == nullptr) return QN_ERR_ARG;
    *state = okp_arm_runtime_pump{};
    state->runtime = runtime;
    state->callback = callback;
    state->user = user;
    return QN_OK;
}

// A null state yields zeroed hooks. Otherwise the hooks route progress, deadline and events
// through this pump state.
qn_pump_hooks* okp_arm_runtime_pump_hooks(qn_pump_hooks* out, okp_arm_runtime_pump* state) {
    if (out == nullptr) return nullptr;
    *out = qn_pump_hooks{};
    if (state == nullptr) return out;
    out->app_user = state;
    out->progress = &pump_progress;
    out->app_deadline = &pump_deadline;
    out->on_event = &pump_event;
    return out;
}

}  // extern "C"
