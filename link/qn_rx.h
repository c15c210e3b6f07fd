// Receive path, events and poll. qn_poll delivers one event per call: received data (handed out in
// place and held until qn_event_release), a finished transmission, or a completed unreliable frame.
// It also drives re-offers and the acknowledgement timer.
#ifndef QUILLNET_QN_RX_H
#define QUILLNET_QN_RX_H

#include "qn_link.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QN_NO_DEADLINE 0xFFFFFFFFu

typedef struct qn_poll_hint_t {
    uint32_t ready;       // 1 when qn_poll has work now
    uint32_t timeout_ms;  // until the acknowledgement timer expires; QN_NO_DEADLINE for none
} qn_poll_hint_t;

// Copies a chunk of a COBS byte stream into the ring through producer reservations. It touches
// only the producer side, so the one producer thread may call it while the owner polls. Bytes
// that do not fit are lost: an overflow is noted and -34 returned with *consumed set.
int qn_feed_bytes(qn_ctx* ctx, const void* data, size_t length, size_t* consumed);
// One whole received unit (owner thread). COBS framing: fed as bytes. Raw and length-prefixed
// framing: copied to rx_frame and handled at once; its event is delivered by the next qn_poll.
int qn_feed_unit(qn_ctx* ctx, const void* data, size_t length);
int qn_poll(qn_ctx* ctx, uint32_t now, qn_event_t* out);
void qn_event_release(qn_ctx* ctx, const qn_event_t* event);
int qn_rx_get_counters(const qn_ctx* ctx, qn_rx_counters_t* out);
int qn_feed_recover_reset(qn_ctx* ctx);
int qn_poll_get_hint(const qn_ctx* ctx, uint32_t now, qn_poll_hint_t* out);

#ifdef __cplusplus
}
#endif

#endif
