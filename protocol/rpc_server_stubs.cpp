// Server stubs of the 19 arm RPCs: answer an admitted request by encoding its response straight
// into the RPC server's buffer for it.
#include <cstring>

#include "protocol/okp_arm_rpc_stubs.h"
#include "protocol/runtime_internal.h"

using namespace okp_arm::runtime_detail;

namespace {

// Every early return leaves the result as make_result built it: kind invalid argument, with this
// RPC's response id and the given status. The reservation must be live, meaning a nonzero cache
// serial and operation id, and it must carry exactly this RPC's request and response ids. The
// reservation and operation id are copied into the result only after that check passes, so each
// later failure still names the call.
okp_arm_runtime_result respond(int rpc, okp_arm_runtime* rt,
                               const qn_rpc_server_reservation_t* reservation, int32_t status,
                               const void* response, size_t view_size, uint32_t now,
                               bool rejection) {
    // rpc is always one of the OKP_ARM_RPC_ constants that the stub macro passes, so it indexes
    // kRpcs directly.
    const RpcInfo& info = kRpcs[rpc];
    okp_arm_runtime_result r = make_result(info.response_id, OKP_ARM_CLASS_RPC);
    r.response_status = status;
    if (rt == nullptr || reservation == nullptr || rt->rpc_server == nullptr ||
        response == nullptr || reservation->cache_serial == 0 ||
        reservation->key.operation_id == 0 || reservation->key.request_id != info.request_id ||
        reservation->key.response_id != info.response_id) {
        return r;
    }
    r.call.reservation = *reservation;
    r.operation_id = reservation->key.operation_id;
    if (rt->scratch_view == nullptr) {
        r.kind = OKP_ARM_RUNTIME_MISSING_SCRATCH;
        return r;
    }
    // A response that is the scratch view itself is refused with kind invalid argument, because
    // the copy below uses the scratch view as its target.
    if (response == rt->scratch_view) return r;
    // A reject must carry a nonzero status. This is checked before prepare so that a refused
    // reject reserves no response buffer.
    if (rejection && status == 0) {
        r.rpc_code = QN_RPC_ERR_ARG;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return r;
    }
    qn_rpc_server_response_buffer_t buffer{};
    int32_t rc = qn_rpc_server_response_prepare(rt->rpc_server, reservation, &buffer);
    if (rc != QN_RPC_OK) {
        r.rpc_code = rc;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return r;
    }
    void* scratch = rt->scratch_view;
    // The copy goes to scratch so that the lead fields can be overwritten without touching the
    // caller's view. view_size is sizeof the RPC's response view.
    std::memmove(scratch, response, view_size);
    // The reservation's operation id and the given status replace whatever the caller put in those
    // fields. A completion always writes status 0.
    write_operation_id(info.response, scratch, reservation->key.operation_id);
    write_status(info.response, scratch, status);
    uint64_t length = 0;
    const okp_arm_codec_status st =
        okp_arm_view_encode(info.response, scratch, buffer.data, buffer.capacity, &length);
    if (st != OKP_ARM_CODEC_OK) {
        r.codec_status = st;
        r.kind = OKP_ARM_RUNTIME_CODEC_ERROR;
        return r;
    }
    qn_rpc_server_response_t stored{};
    // The commit records the status, the encoded length and now against the reserved entry. On
    // success, stored describes what the server keeps.
    rc = qn_rpc_server_response_commit(rt->rpc_server, &buffer, status, length, now, &stored);
    if (rc != QN_RPC_OK) {
        r.rpc_code = rc;
        // The length is reported even when the commit fails, so a caller can see what would have
        // been stored.
        r.length = length;
        r.kind = OKP_ARM_RUNTIME_RPC_ERROR;
        return r;
    }
    r.call.response = stored;
    r.response_status = stored.status;
    r.length = stored.length;
    r.kind = OKP_ARM_RUNTIME_OK;
    return r;
}

}  // namespace

extern "C" {

// The catalogue expands two C entry points for each RPC. _server_complete answers with status 0.
// _server_reject answers with the caller's status, which must be nonzero.
#define OKP_ARM_RPC(name)                                                                        \
    okp_arm_runtime_result okp_arm_##name##_server_complete(                                     \
        okp_arm_runtime* runtime, const qn_rpc_server_reservation_t* reservation,                \
        const name##_response_view* response, uint32_t now) {                                     \
        return respond(OKP_ARM_RPC_##name, runtime, reservation, 0, response,                    \
                       sizeof(name##_response_view), now, false);                                \
    }                                                                                            \
    okp_arm_runtime_result okp_arm_##name##_server_reject(                                       \
        okp_arm_runtime* runtime, const qn_rpc_server_reservation_t* reservation,                \
        int32_t status, const name##_response_view* response, uint32_t now) {                    \
        return respond(OKP_ARM_RPC_##name, runtime, reservation, status, response,               \
                       sizeof(name##_response_view), now, true);                                 \
    }
#include "protocol/okp_arm_catalogue.def"

}  // extern "C"
