// Synchronous calls into the thread that owns a link.
//
// A thread other than the link's owner hands a call function to the owner's executor and blocks
// until the call is finished. The call function runs on the owner thread with a deadline and a
// finish function; it either ends the call at once (non-zero result) or starts it and later calls
// the finish function, on the owner thread, with the call's completion. A qn_endpoint driven by a
// host executor keeps a qn_rpc_executor_t as its RPC executor (qn_endpoint_rpc_executor).
#ifndef QUILLNET_HOST_QN_RPC_SYNC_H
#define QUILLNET_HOST_QN_RPC_SYNC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QN_RPC_SYNC_SCRATCH_SIZE 48u

// Completion kinds made by the executor; kinds 0 and 1 belong to the call functions.
enum qn_rpc_completion_kind {
    QN_RPC_COMPLETION_TIMED_OUT = 2,   // the call function returned -31; code 0
    QN_RPC_COMPLETION_CANCELLED = 3,   // not running, cancelled at shutdown, or -39; code -39
    QN_RPC_COMPLETION_FAILED = 4       // failure with a code
};

typedef struct qn_rpc_completion_t {
    uint32_t kind;
    uint32_t word;
    int32_t code;
    uint8_t extra[12];
} qn_rpc_completion_t;

typedef void (*qn_rpc_finish_fn)(void* finish_user, const qn_rpc_completion_t* completion);

typedef struct qn_rpc_sync_call_t {
    void* user;
    // Runs on the owner thread. scratch: QN_RPC_SYNC_SCRATCH_SIZE bytes for the function's own use
    // until the call is finished. 0: started, finish follows; non-zero: the call ends with it.
    int (*call)(void* user, uint32_t deadline_ms, qn_rpc_finish_fn finish, void* finish_user,
                uint8_t* scratch);
} qn_rpc_sync_call_t;

typedef struct qn_rpc_executor_t {
    qn_rpc_completion_t (*invoke)(void* user, const qn_rpc_sync_call_t* call, uint32_t timeout_ms);
    void* user;
} qn_rpc_executor_t;

#ifdef __cplusplus
}
#endif

#endif
