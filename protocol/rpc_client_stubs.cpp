// Client stubs of the 19 arm RPCs: begin a call in the runtime's RPC client and send its request
// reliably; inspect, decode and release the call afterwards.
#include <cstring>

#include "link/qn_tx.h"
#include "protocol/okp_arm_rpc_stubs.h"
#include "protocol/okp_arm_send.h"
#include "protocol/runtime_internal.h"

using namespace okp_arm::runtime_detail;

namespace {

// The link error a call records when its request did not encode.
constexpr int32_t kRequestEncodeFailed = -50;

using SendFn = okp_arm_send_result (*)(qn_ctx* ctx, const void* view, int32_t mode, uint32_t now);

bool same_pair(const qn_rpc_client_result& call, const RpcInfo& info) {
    return call.request_id == info.request_id && call.response_id == info.response_id;
}

// The arguments every stub that sends a request checks: false, with the refusal in `r`, when they
// cannot be used (the request must not be the runtime's own scratch view, which the send reuses).
bool usable_arguments(qn_ctx* ctx, okp_arm_runtime* rt, const void* request,
                      okp_arm_runtime_result& r) {
    if (ctx == nullptr || rt == nullptr || rt->rpc_client == nullptr || request == nullptr) {
        return false;
    }
    if (rt->scratch_view == nullptr) {
        r.kind = OKP_ARM_RUNTIME_MISSING_SCRATCH;
        return false;
    }
    return request != rt->scratch_view;
}

// Sends the caller's request reliably under operation id `id`, encoded from the runtime's scratch
// view (the caller's view is never written), and notes the send in `r`.
okp_arm_send_result send_request(qn_ctx* ctx, okp_arm_runtime* rt, const RpcInfo& info,
                                 const void* request, size_t view_size, uint32_t id, uint32_t now,
                                 SendFn send, okp_arm_runtime_result& r) {
    void* scratch = rt->scratch_view;
    std::memmove(scratch, request, view_size);
    write_operation_id(info.request, scratch, id);
    const okp_arm_send_result sent = send(ctx, scratch, QN_TX_RELIABLE, now);
    r.codec_status = static_cast<int32_t>(sent.codec_status);
    r.link_status = sent.link_status;
    r.tx_id = sent.tx_id;
    r.length = sent.length;
    r.operation_id = id;
    return sent;
}

okp_arm_runtime_result client_start(int rpc, qn_ctx* ctx, okp_arm_runtime* rt, const void* request,
                                    size_t view_size, int32_t timeout_ms, uint32_t now,
                                    SendFn send) {
    const RpcInfo& info = kRpcs[rpc];
    okp_arm_runtime_result r = make_result(info.request_id, OKP_ARM_CLASS_RPC);
    if (!usable_arguments(ctx, rt, request, r)) return r;
    qn_rpc_client_t* client = rt->rpc_client;

    const Lead lead = read_lead(info.request, request, false);
    uint32_t id = 0;
    int32_t rc;
    if (lead.has_operation_id && lead.operation_id != 0) {
        id = lead.operation_id;
        rc = qn_rpc_client_begin_with_id(client, id, info.request_id, info.response_id, timeout_ms,
                                         now);
    } else {
        rc = qn_rpc_client_begin(client, info.request_id, info.response_id, timeout_ms, now, &id);
        if (rc != QN_RPC_OK) id = 0;
    }
    if (rc != QN_RPC_OK) {
        r.rpc_code = rc;
        r.operation_id = id;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return r;
    }

    const okp_arm_send_result sent = send_request(ctx, rt, info, request, view_size, id, now, send, r);

    int32_t failed;
    if (sent.kind == OKP_ARM_SEND_OK) {
        rc = qn_rpc_client_bind_tx(client, id, sent.tx_id);
        if (rc == QN_RPC_OK) {
            r.kind = OKP_ARM_RUNTIME_OK;
            return r;
        }
        // A call left begun with its frame on the link would only end at its timeout, and the
        // caller could not tell it from a running one: end it now, and stop its frame.
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        r.rpc_code = rc;
        failed = qn_rpc_client_link_failed(client, id, rc);
        cancel_transmission(ctx, rt, sent.tx_id);
        if (failed == QN_RPC_OK) failed = qn_rpc_client_release(client, id);
        if (failed == QN_RPC_OK) {
            r.operation_id = 0;
        } else {
            r.rpc_code = failed;
        }
        return r;
    }
    if (sent.kind == OKP_ARM_SEND_CODEC_FAILED) {
        r.kind = OKP_ARM_RUNTIME_CODEC_ERROR;
        failed = qn_rpc_client_link_failed(client, id, kRequestEncodeFailed);
    } else {
        r.kind = OKP_ARM_RUNTIME_CORE_ERROR;
        failed = qn_rpc_client_link_failed(client, id,
                                           sent.link_status != 0 ? sent.link_status : QN_ERR_LINK);
    }
    if (failed == QN_RPC_OK) failed = qn_rpc_client_release(client, id);
    r.rpc_code = failed;
    if (failed == QN_RPC_OK) r.operation_id = 0;
    return r;
}

// Sends the request of a running call again, under the call's own operation id, so that a
// controller that answered it already replays its cached answer instead of executing it twice.
// Only a call whose earlier transmission has ended (sent, the response not yet in) is sent again.
// When the frame cannot go out (kind 9 with the link's status, -30 for a busy transmit slot;
// kind 6 when it did not encode) the call goes on as it was.
okp_arm_runtime_result client_resend(int rpc, qn_ctx* ctx, okp_arm_runtime* rt, const void* request,
                                     size_t view_size, uint32_t id, uint32_t now, SendFn send) {
    const RpcInfo& info = kRpcs[rpc];
    okp_arm_runtime_result r = make_result(info.request_id, OKP_ARM_CLASS_RPC);
    if (id == 0 || !usable_arguments(ctx, rt, request, r)) return r;
    qn_rpc_client_t* client = rt->rpc_client;
    r.operation_id = id;
    r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
    qn_rpc_client_result call{};
    r.rpc_code = qn_rpc_client_get(client, id, &call);
    if (r.rpc_code != QN_RPC_OK) return r;
    if (!same_pair(call, info)) {
        r.rpc_code = QN_RPC_ERR_MISMATCH;
        return r;
    }
    if (call.state != QN_RPC_OP_SENT) {
        r.rpc_code = QN_RPC_ERR_STATE;
        return r;
    }

    const okp_arm_send_result sent = send_request(ctx, rt, info, request, view_size, id, now, send, r);
    if (sent.kind == OKP_ARM_SEND_OK) {
        r.rpc_code = qn_rpc_client_rebind_tx(client, id, sent.tx_id);
        if (r.rpc_code == QN_RPC_OK) {
            r.kind = OKP_ARM_RUNTIME_OK;
        } else {
            cancel_transmission(ctx, rt, sent.tx_id);  // nobody would take its outcome
        }
        return r;
    }
    r.rpc_code = QN_RPC_OK;
    r.kind = sent.kind == OKP_ARM_SEND_CODEC_FAILED ? OKP_ARM_RUNTIME_CODEC_ERROR
                                                    : OKP_ARM_RUNTIME_CORE_ERROR;
    return r;
}

int32_t client_inspect(int rpc, okp_arm_runtime* rt, uint32_t id, qn_rpc_client_result* out) {
    if (out != nullptr) *out = qn_rpc_client_result{};
    if (rt == nullptr || rt->rpc_client == nullptr || out == nullptr || id == 0) {
        return QN_RPC_ERR_ARG;
    }
    const int32_t rc = qn_rpc_client_get(rt->rpc_client, id, out);
    if (rc != QN_RPC_OK) return rc;
    return same_pair(*out, kRpcs[rpc]) ? QN_RPC_OK : QN_RPC_ERR_MISMATCH;
}

okp_arm_runtime_result client_decode(int rpc, const qn_rpc_client_result* call, void* response) {
    const RpcInfo& info = kRpcs[rpc];
    okp_arm_runtime_result r = make_result(info.response_id, OKP_ARM_CLASS_RPC);
    if (call != nullptr) {
        r.operation_id = call->operation_id;
        r.tx_id = call->tx_id;
        r.link_status = call->error;
        r.response_status = call->response_status;
        r.length = call->response_length;
    }
    if (call == nullptr || response == nullptr || call->operation_id == 0) return r;
    okp_arm_view_clear(info.response, response);
    if (!same_pair(*call, info)) {
        r.rpc_code = QN_RPC_ERR_MISMATCH;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return r;
    }
    if ((call->state != QN_RPC_OP_OK && call->state != QN_RPC_OP_ERROR) ||
        call->response == nullptr || call->response_length == 0) {
        r.rpc_code = QN_RPC_ERR_STATE;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return r;
    }
    const okp_arm_codec_status st =
        okp_arm_view_decode(info.response, call->response, call->response_length, response);
    if (st != OKP_ARM_CODEC_OK) {
        r.codec_status = st;
        r.kind = OKP_ARM_RUNTIME_CODEC_ERROR;
        return r;
    }
    const Lead lead = read_lead(info.response, response, true);
    if (!lead.has_operation_id || lead.operation_id != call->operation_id || !lead.has_status ||
        lead.status != call->response_status) {
        r.rpc_code = QN_RPC_ERR_MISMATCH;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return r;
    }
    r.kind = OKP_ARM_RUNTIME_OK;
    return r;
}

int32_t client_release(int rpc, okp_arm_runtime* rt, uint32_t id) {
    if (rt == nullptr || rt->rpc_client == nullptr || id == 0) return QN_RPC_ERR_ARG;
    qn_rpc_client_result call{};
    const int32_t rc = qn_rpc_client_get(rt->rpc_client, id, &call);
    if (rc != QN_RPC_OK) return rc;
    if (!same_pair(call, kRpcs[rpc])) return QN_RPC_ERR_MISMATCH;
    return qn_rpc_client_release(rt->rpc_client, id);
}

}  // namespace

extern "C" {

#define OKP_ARM_RPC(name)                                                                        \
    static okp_arm_send_result name##_send_request(qn_ctx* c, const void* v, int32_t mode,      \
                                                   uint32_t t) {                                 \
        return okp_arm_##name##_request_send(c, static_cast<const name##_request_view*>(v), mode, \
                                             t);                                                 \
    }                                                                                            \
    okp_arm_runtime_result okp_arm_##name##_client_start(                                        \
        qn_ctx* ctx, okp_arm_runtime* runtime, const name##_request_view* request,               \
        int32_t timeout_ms, uint32_t now) {                                                       \
        return client_start(OKP_ARM_RPC_##name, ctx, runtime, request,                           \
                            sizeof(name##_request_view), timeout_ms, now, name##_send_request);  \
    }                                                                                            \
    okp_arm_runtime_result okp_arm_##name##_client_resend(                                       \
        qn_ctx* ctx, okp_arm_runtime* runtime, const name##_request_view* request,               \
        uint32_t operation_id, uint32_t now) {                                                    \
        return client_resend(OKP_ARM_RPC_##name, ctx, runtime, request,                          \
                             sizeof(name##_request_view), operation_id, now,                     \
                             name##_send_request);                                               \
    }                                                                                            \
    int32_t okp_arm_##name##_client_inspect(okp_arm_runtime* runtime, uint32_t operation_id,     \
                                            qn_rpc_client_result* out) {                         \
        return client_inspect(OKP_ARM_RPC_##name, runtime, operation_id, out);                   \
    }                                                                                            \
    okp_arm_runtime_result okp_arm_##name##_client_decode(const qn_rpc_client_result* call,      \
                                                          name##_response_view* response) {      \
        return client_decode(OKP_ARM_RPC_##name, call, response);                                \
    }                                                                                            \
    int32_t okp_arm_##name##_client_release(okp_arm_runtime* runtime, uint32_t operation_id) {   \
        return client_release(OKP_ARM_RPC_##name, runtime, operation_id);                        \
    }
#include "protocol/okp_arm_catalogue.def"

}  // extern "C"
