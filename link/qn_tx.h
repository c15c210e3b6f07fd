// Transmit path: one slot, one data frame at a time; reliable frames are held until acknowledged
// (stop-and-wait) and retransmitted on timeout. Acknowledgements of received frames have a buffer
// of their own.
#ifndef QUILLNET_QN_TX_H
#define QUILLNET_QN_TX_H

#include "qn_link.h"

#ifdef __cplusplus
extern "C" {
#endif

enum qn_tx_mode {
    QN_TX_UNRELIABLE = 0,
    QN_TX_RELIABLE = 1
};

// Zero-copy claim of the next frame's payload area.
typedef struct qn_tx_claim_t {
    uint8_t* data;
    size_t capacity;
    uint32_t claim_id;
} qn_tx_claim_t;

typedef struct qn_tx_result_t {
    uint32_t state;      // enum qn_tx_state
    int32_t error;
    uint16_t retransmits;
} qn_tx_result_t;

int qn_send_unreliable(qn_ctx* ctx, uint16_t msg_id, const void* data, size_t length);
int qn_send_reliable(qn_ctx* ctx, uint16_t msg_id, const void* data, size_t length, uint32_t now,
                     uint32_t* tx_id);

int qn_tx_payload_claim(qn_ctx* ctx, uint16_t msg_id, uint32_t mode, qn_tx_claim_t* out);
int qn_tx_payload_commit(qn_ctx* ctx, const qn_tx_claim_t* claim, size_t length, uint32_t now,
                         uint32_t* tx_id);
int qn_tx_payload_abort(qn_ctx* ctx, const qn_tx_claim_t* claim);

// Called by the adapter on the owner thread when a write its sink accepted with
// QN_SINK_IN_FLIGHT has ended; status 0 written, anything else failed.
int qn_tx_complete(qn_ctx* ctx, uint32_t token, int status);

int qn_tx_cancel(qn_ctx* ctx, uint32_t tx_id);
int qn_tx_status(qn_ctx* ctx, uint32_t tx_id, uint32_t* state);
int qn_tx_take(qn_ctx* ctx, uint32_t tx_id, qn_tx_result_t* out);

#ifdef __cplusplus
}
#endif

#endif
