// Helpers shared by the link core's translation units. Not part of the exported interface.
#ifndef QUILLNET_QN_INTERNAL_H
#define QUILLNET_QN_INTERNAL_H

#include "link/qn_link.h"

namespace quillnet::detail {

inline uint32_t next_nonzero(uint32_t v) { return v == 0xFFFFFFFFu ? 1u : v + 1u; }

inline uint32_t add_saturating(uint32_t a, uint32_t b) {
    return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b;
}

inline void bump(uint32_t& counter) { counter = add_saturating(counter, 1); }

// Encoded frame size of the context's configuration (COBS: with the delimiter).
size_t encoded_frame_size(const qn_config_t& cfg);

// Transmit slot, used by the receive path and poll.
int tx_emit(qn_ctx* ctx);
void tx_slot_empty(qn_ctx* ctx);
bool tx_slot_busy(const qn_ctx* ctx);
void tx_on_ack(qn_ctx* ctx, uint64_t session, uint32_t seq);
void tx_poll_half(qn_ctx* ctx, uint32_t now);
void record_tx_event(qn_ctx* ctx, uint32_t kind);

int ack_queue(qn_ctx* ctx, uint64_t session, uint32_t seq);
int ack_flush(qn_ctx* ctx);

}  // namespace quillnet::detail

#endif
