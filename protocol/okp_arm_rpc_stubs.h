// Client and server stubs of the 19 arm RPCs, on an initialised arm runtime.
//
// Client side, per RPC <rpc> (the runtime's client role enabled):
//   okp_arm_runtime_result okp_arm_<rpc>_client_start(qn_ctx* ctx, okp_arm_runtime* runtime,
//       const <rpc>_request_view* request, int32_t timeout_ms, uint32_t now);
//     Begins a call (under the request's operation_id when it is present and non-zero, else
//     under the client's next id), sends the request as one reliable frame and binds the call
//     to that transmission. Kind 0: the call runs under result.operation_id. Any other kind
//     with operation_id 0: no call exists (a kind 9 with link status -30 means the link's
//     transmit slot was busy; starting again later is the caller's decision). The caller's
//     view is never written.
//   okp_arm_runtime_result okp_arm_<rpc>_client_resend(qn_ctx* ctx, okp_arm_runtime* runtime,
//       const <rpc>_request_view* request, uint32_t operation_id, uint32_t now);
//     Sends the request of a running call again, as the same request under the call's operation
//     id (so that a controller that has answered it answers again from its response cache rather
//     than executing it twice), and binds the call to the new transmission. Only a call whose
//     earlier transmission has ended and whose response has not come (state sent) is sent again;
//     kind 8 with -1005 otherwise. Kind 9 with a link status (-30: the transmit slot was busy) or
//     kind 6 (it did not encode): nothing went out, and the call goes on as it was.
//   int32_t okp_arm_<rpc>_client_inspect(okp_arm_runtime* runtime, uint32_t operation_id,
//       qn_rpc_client_result* out);
//   okp_arm_runtime_result okp_arm_<rpc>_client_decode(const qn_rpc_client_result* call,
//       <rpc>_response_view* response);
//     Decodes a final call's response; the view's strings point into the call's slot buffer.
//   int32_t okp_arm_<rpc>_client_release(okp_arm_runtime* runtime, uint32_t operation_id);
//
// Server side, per RPC (the runtime's server role enabled), answering a reservation the
// runtime handed to the RPC's server handler:
//   okp_arm_runtime_result okp_arm_<rpc>_server_complete(okp_arm_runtime* runtime,
//       const qn_rpc_server_reservation_t* reservation, const <rpc>_response_view* response,
//       uint32_t now);
//   okp_arm_runtime_result okp_arm_<rpc>_server_reject(okp_arm_runtime* runtime,
//       const qn_rpc_server_reservation_t* reservation, int32_t status,
//       const <rpc>_response_view* response, uint32_t now);
//     The response's operation_id and status are the stub's: the reservation's id and status 0
//     (complete) or the given non-zero status (reject). The answer is encoded into the RPC
//     server's buffer for the request and sent by the runtime's next service step.
//
// Every stub runs on the thread that drives the runtime and shares the runtime's stub scratch
// view; a caller's view must not be that scratch view.
#ifndef OKP_ARM_RPC_STUBS_H
#define OKP_ARM_RPC_STUBS_H

#include <stdint.h>

#include "okp_arm_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

// Names one RPC: (response id << 16) | request id; okp_arm_rpcs[] lists each RPC's tag. A stub
// only touches calls and reservations whose (request id, response id) pair is its RPC's own.
typedef uint32_t okp_arm_route_tag;

#define OKP_ARM_RPC(name)                                                                      \
    okp_arm_runtime_result okp_arm_##name##_client_start(                                      \
        qn_ctx* ctx, okp_arm_runtime* runtime, const name##_request_view* request,             \
        int32_t timeout_ms, uint32_t now);                                                      \
    okp_arm_runtime_result okp_arm_##name##_client_resend(                                     \
        qn_ctx* ctx, okp_arm_runtime* runtime, const name##_request_view* request,             \
        uint32_t operation_id, uint32_t now);                                                   \
    int32_t okp_arm_##name##_client_inspect(okp_arm_runtime* runtime, uint32_t operation_id,   \
                                            qn_rpc_client_result* out);                        \
    okp_arm_runtime_result okp_arm_##name##_client_decode(const qn_rpc_client_result* call,    \
                                                          name##_response_view* response);     \
    int32_t okp_arm_##name##_client_release(okp_arm_runtime* runtime, uint32_t operation_id);  \
    okp_arm_runtime_result okp_arm_##name##_server_complete(                                   \
        okp_arm_runtime* runtime, const qn_rpc_server_reservation_t* reservation,              \
        const name##_response_view* response, uint32_t now);                                    \
    okp_arm_runtime_result okp_arm_##name##_server_reject(                                     \
        okp_arm_runtime* runtime, const qn_rpc_server_reservation_t* reservation,              \
        int32_t status, const name##_response_view* response, uint32_t now);
#include "okp_arm_catalogue.def"

#ifdef __cplusplus
}
#endif

#endif
