// Transmit path: the single slot, sends, zero-copy claims, the sink, completion, retransmission,
// cancel, status and take, and the acknowledgement buffer.
//
// Only one sink token is remembered, so at most one frame may be with the sink at any time: a
// data frame is never handed over while an acknowledgement is with the sink, and an
// acknowledgement waits while a data frame is there. The acknowledgement stays pending (its buffer
// reserved) for as long as an asynchronous write borrows it.
#include <cstring>

#include "link/qn_internal.h"
#include "link/qn_tx.h"

namespace quillnet::detail {

namespace {

// Advances the stored sink token with next_nonzero and returns it, so each offer to the sink
// carries a new token and qn_tx_complete can match a completion against the latest one.
uint32_t next_token(qn_ctx* ctx) {
    ctx->sink_token = next_nonzero(ctx->sink_token);
    return ctx->sink_token;
}

// in_sink is set only for the duration of the callback, so a sink that calls back into tx_emit,
// ack_flush, ack_queue or the send functions is turned away with QN_ERR_REENTERED.
int call_sink(qn_ctx* ctx, const uint8_t* frame, size_t len) {
    const uint32_t token = next_token(ctx);
    ctx->in_sink = 1;
    const int rc = ctx->sink(ctx->sink_user, token, frame, len);
    ctx->in_sink = 0;
    return rc;
}

// Clearing the acknowledgement wait, the re-offer flag and the retries stops tx_poll_half from
// offering or timing out this frame again. tx_id is kept, so qn_tx_take can still collect the
// result.
void fail_slot(qn_ctx* ctx, int32_t error, uint32_t event_kind) {
    ctx->tx_state = QN_TX_FAILED;
    ctx->tx_error = error;
    ctx->tx_awaiting_ack = 0;
    ctx->tx_reoffer = 0;
    ctx->tx_retries_left = 0;
    record_tx_event(ctx, event_kind);
}

// The sink has the data frame for good: a reliable frame now waits for its acknowledgement, an
// unreliable one is done, counted for a later transmit-done report.
int frame_written(qn_ctx* ctx, bool reliable) {
    if (reliable) {
        ctx->tx_state = QN_TX_AWAITING_ACK;
        ctx->tx_awaiting_ack = 1;
        // The acknowledgement timeout in tx_poll_half is measured from this moment.
        ctx->tx_timer_start = ctx->now;
        return QN_OK;
    }
    // The counter stops at its maximum instead of wrapping. The send and claim paths check the
    // same bound before they touch the slot.
    if (ctx->tx_unreported == 0xFFFFFFFFu) return QN_ERR_OCCUPIED;
    ++ctx->tx_unreported;
    ctx->tx_state = QN_TX_DONE;
    // An unreliable frame leaves the slot as soon as it is written. tx_id is not involved because
    // start_unreliable never assigns one.
    tx_slot_empty(ctx);
    return QN_OK;
}

}  // namespace

// Resets only the per-frame fields. tx_state, tx_id, tx_error, tx_at_sink, the claim and the
// acknowledgement are left for callers. The payload is pointed back at the owned buffer, because a
// claim may have aimed it into the frame buffer.
void tx_slot_empty(qn_ctx* ctx) {
    ctx->tx_msg_id = 0;
    ctx->tx_reliable = 0;
    ctx->tx_inflight_reliable = 0;
    ctx->tx_awaited_seq = 0;
    ctx->tx_awaiting_ack = 0;
    ctx->tx_retries_left = 0;
    ctx->tx_reoffer = 0;
    ctx->tx_len = 0;
    ctx->tx_payload = ctx->storage.tx_payload.data;
}

// A reliable transmission keeps tx_id nonzero until qn_tx_take, so even a finished frame blocks
// the next send until it is taken. A pending acknowledgement blocks sends too.
bool tx_slot_busy(const qn_ctx* ctx) {
    return ctx->claim_open || ctx->tx_awaiting_ack || ctx->tx_id != 0 || ctx->tx_at_sink ||
           ctx->ack_pending || ctx->ack_at_sink || ctx->tx_reoffer;
}

// There is one event slot. A second owed event overwrites an earlier owed kind, so only the latest
// is kept.
void record_tx_event(qn_ctx* ctx, uint32_t kind) {
    if (ctx->event_pending) {
        // Another event waits to be delivered; this one is reported by a later poll rather than
        // lost, which would leave the slot held with nobody told to take it.
        ctx->tx_event_owed = kind;
        return;
    }
    ctx->event = qn_event_t{};
    ctx->event.kind = kind;
    ctx->event.tx_id = ctx->tx_id;
    ctx->event_pending = 1;
}

// Encodes the current slot into the frame buffer and offers it to the sink. The sink's answer
// decides the slot's next state.
int tx_emit(qn_ctx* ctx) {
    if (ctx->sink == nullptr) return QN_ERR_NOT_INIT;
    if (ctx->in_sink) return QN_ERR_REENTERED;
    if (ctx->ack_at_sink) return QN_ERR_BUSY;  // the sink holds the acknowledgement's token
    qn_frame_t f{};
    f.kind = QN_FRAME_DATA;
    f.crc_kind = ctx->config.crc_kind;
    f.reliable = ctx->tx_reliable;
    f.msg_id = ctx->tx_msg_id;
    f.session = ctx->own_session;
    f.seq = ctx->tx_seq;
    f.payload = ctx->tx_payload;
    f.payload_len = ctx->tx_len;
    size_t len = 0;
    const int enc = qn_frame_encode(&f, ctx->config.framing, ctx->storage.tx_frame.data,
                                    ctx->storage.tx_frame.size, &len);
    if (enc != QN_OK) return enc;
    const int rc = call_sink(ctx, ctx->storage.tx_frame.data, len);
    switch (rc) {
        // The sink borrows the frame buffer until qn_tx_complete reports on this token.
        // tx_inflight_reliable records the mode that the completion must apply.
        case QN_SINK_IN_FLIGHT:
            ctx->tx_at_sink = 1;
            ctx->tx_reoffer = 0;
            ctx->tx_timer_start = ctx->now;
            ctx->tx_state = QN_TX_AT_SINK;
            ctx->tx_awaiting_ack = 0;
            ctx->tx_inflight_reliable = ctx->tx_reliable;
            return QN_OK;
        // The sink took nothing. The state reads AT_SINK with tx_at_sink clear, which is the exact
        // condition tx_poll_half uses to offer the frame again.
        case QN_SINK_BUSY:
            ctx->tx_at_sink = 0;
            ctx->tx_reoffer = 1;
            ctx->tx_state = QN_TX_AT_SINK;
            ctx->tx_awaiting_ack = 0;
            return QN_OK;
        case QN_SINK_WRITTEN:
            ctx->tx_at_sink = 0;
            ctx->tx_reoffer = 0;
            return frame_written(ctx, ctx->tx_reliable);
        // Any other sink code leaves the slot state unchanged, so the caller decides whether the
        // frame fails.
        default:
            return QN_ERR_LINK;
    }
}

// Offers the frame again for one of its retries; an offer the sink refuses fails the frame.
static bool retransmit(qn_ctx* ctx) {
    // Every error from tx_emit fails the frame, including encode errors and an acknowledgement
    // holding the sink. A busy sink returns QN_OK and still uses up a retry.
    if (tx_emit(ctx) != QN_OK) {
        fail_slot(ctx, QN_ERR_LINK, QN_EVENT_TX_FAILED);
        return false;
    }
    --ctx->tx_retries_left;
    ++ctx->tx_retries;
    return true;
}

// Only a matching session and sequence number are accepted, and only while waiting. Duplicate or
// stale acknowledgements fall through without effect.
void tx_on_ack(qn_ctx* ctx, uint64_t session, uint32_t seq) {
    if (ctx->tx_state != QN_TX_AWAITING_ACK || !ctx->tx_awaiting_ack) return;
    if (session != ctx->own_session || seq != ctx->tx_awaited_seq) return;
    ctx->tx_state = QN_TX_DONE;
    ctx->tx_error = 0;
    ctx->tx_retries_left = 0;
    ctx->tx_awaiting_ack = 0;
    record_tx_event(ctx, QN_EVENT_TX_DONE);
}

void tx_poll_half(qn_ctx* ctx, uint32_t now) {
    if (ctx->tx_state == QN_TX_AT_SINK && ctx->tx_reoffer && !ctx->tx_at_sink) {
        // Errors other than QN_ERR_LINK, such as QN_ERR_BUSY while an acknowledgement is at the
        // sink, leave tx_reoffer set, so the next poll tries again.
        const int rc = tx_emit(ctx);
        if (rc == QN_ERR_LINK) {
            // The sink refused the frame outright; offering it again would hold the slot for
            // ever. Handled like a refused retransmission.
            if (ctx->tx_reliable) {
                fail_slot(ctx, QN_ERR_LINK, QN_EVENT_TX_FAILED);
            } else {
                // An unreliable frame is dropped without an event and without being counted.
                ctx->tx_state = QN_TX_IDLE;
                tx_slot_empty(ctx);
            }
        }
        return;
    }
    // Unsigned subtraction survives a wrap of now. For example, start 0xFFFFFFF0 and now 0x10 give
    // 0x20, which is 32 ms elapsed. A timeout of zero disables this path.
    if (ctx->tx_state == QN_TX_AWAITING_ACK && ctx->tx_awaiting_ack &&
        ctx->config.ack_timeout_ms != 0 &&
        now - ctx->tx_timer_start >= static_cast<uint32_t>(ctx->config.ack_timeout_ms)) {
        if (ctx->tx_retries_left > 0) {
            // The timer restarts here only if the frame was written at once. An in-flight frame
            // restarts it in frame_written when it completes.
            if (retransmit(ctx) && ctx->tx_state == QN_TX_AWAITING_ACK) ctx->tx_timer_start = now;
        } else {
            // When the retries are used up, the frame fails with QN_ERR_NO_ACK and the timeout
            // event.
            fail_slot(ctx, QN_ERR_NO_ACK, QN_EVENT_TX_TIMEOUT);
        }
    }
}

// Does nothing while either kind of frame is with the sink, because only one sink token is
// remembered.
int ack_flush(qn_ctx* ctx) {
    if (!ctx->ack_pending || ctx->ack_at_sink || ctx->tx_at_sink) return QN_OK;
    if (ctx->sink == nullptr) return QN_ERR_NOT_INIT;
    if (ctx->in_sink) return QN_ERR_REENTERED;
    const int rc = call_sink(ctx, ctx->storage.ack_frame.data, ctx->ack_len);
    switch (rc) {
        case QN_SINK_WRITTEN: ctx->ack_pending = 0; return QN_OK;
        case QN_SINK_IN_FLIGHT: ctx->ack_at_sink = 1; return QN_OK;
        // The acknowledgement stays pending, and a later flush offers it again.
        case QN_SINK_BUSY: return QN_OK;
        // A refused acknowledgement is dropped and its buffer freed.
        default: ctx->ack_pending = 0; return QN_ERR_LINK;
    }
}

// There is one acknowledgement buffer. A second acknowledgement while one is pending is refused
// with QN_ERR_OCCUPIED rather than overwriting a buffer the sink may be borrowing.
int ack_queue(qn_ctx* ctx, uint64_t session, uint32_t seq) {
    if (ctx->sink == nullptr) return QN_ERR_NOT_INIT;
    if (ctx->in_sink) return QN_ERR_REENTERED;
    if (ctx->ack_pending) return QN_ERR_OCCUPIED;
    qn_frame_t f{};
    f.kind = QN_FRAME_ACK;
    f.crc_kind = ctx->config.crc_kind;
    f.session = session;
    f.seq = seq;
    size_t len = 0;
    const int enc = qn_frame_encode(&f, ctx->config.framing, ctx->storage.ack_frame.data,
                                    ctx->storage.ack_frame.size, &len);
    if (enc != QN_OK) return enc;
    ctx->ack_len = len;
    ctx->ack_pending = 1;
    // Offered only when no data frame is with the sink; otherwise after that frame completes.
    return ack_flush(ctx);
}

}  // namespace quillnet::detail

using namespace quillnet::detail;

namespace {

int start_reliable(qn_ctx* ctx, uint32_t seq, uint32_t now, uint32_t* tx_id) {
    ctx->now = now;
    ctx->tx_reliable = 1;
    ctx->tx_seq = seq;
    ctx->tx_awaited_seq = seq;
    // The generation wraps from 0xFFFF to 1, so it is never zero. Because the low half is always
    // 1, tx_id is never zero either: generation 0xFFFF leads to tx_id 0x00010001.
    ctx->tx_generation = ctx->tx_generation == 0xFFFFu ? 1 : ctx->tx_generation + 1;
    ctx->tx_id = (uint32_t{ctx->tx_generation} << 16) | 1u;
    // tx_retries_left counts down on each retransmission, while tx_retry_budget keeps the
    // configured total.
    ctx->tx_retries_left = ctx->config.max_retransmits;
    ctx->tx_retry_budget = ctx->config.max_retransmits;
    ctx->tx_retries = 0;
    const int rc = tx_emit(ctx);
    // On failure, tx_id and the slot are rolled back. The sequence number the caller consumed
    // stays consumed.
    if (rc != QN_OK) {
        ctx->tx_id = 0;
        tx_slot_empty(ctx);
        *tx_id = 0;
        return rc;
    }
    // tx_error reads QN_ERR_BUSY until an acknowledgement, failure or cancel replaces it.
    ctx->tx_error = QN_ERR_BUSY;
    *tx_id = ctx->tx_id;
    return QN_OK;
}

// No tx_id is assigned, so status, cancel and take cannot address an unreliable frame.
int start_unreliable(qn_ctx* ctx) {
    ctx->tx_reliable = 0;
    ctx->tx_seq = 0;
    ctx->tx_retries_left = 0;
    ctx->tx_retries = 0;
    const int rc = tx_emit(ctx);
    if (rc != QN_OK) tx_slot_empty(ctx);
    return rc;
}

// Both the id and the pointer must match the open claim, so a claim handle left over from an
// earlier claim is rejected with QN_ERR_UNKNOWN_ID.
bool claim_matches(const qn_ctx* ctx, const qn_tx_claim_t* claim) {
    return ctx->claim_open && claim->claim_id == ctx->claim_id && claim->data == ctx->claim_ptr;
}

// Zero never matches, so an idle slot rejects every id.
bool current_id(const qn_ctx* ctx, uint32_t tx_id) { return tx_id != 0 && tx_id == ctx->tx_id; }

}  // namespace

extern "C" {

int qn_send_unreliable(qn_ctx* ctx, uint16_t msg_id, const void* data, size_t length) {
    if (ctx == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (ctx->claim_open) return QN_ERR_BUSY;
    if (length != 0 && data == nullptr) return QN_ERR_ARG;
    if (length > ctx->config.max_payload) return QN_ERR_TOO_LONG;
    if (tx_slot_busy(ctx)) return QN_ERR_BUSY;
    if (ctx->in_sink) return QN_ERR_REENTERED;
    if (ctx->tx_unreported == 0xFFFFFFFFu) return QN_ERR_OCCUPIED;
    ctx->tx_payload = ctx->storage.tx_payload.data;
    // memmove copes with caller data that overlaps the internal payload buffer.
    if (length != 0) std::memmove(ctx->tx_payload, data, length);
    ctx->tx_len = length;
    ctx->tx_msg_id = msg_id;
    return start_unreliable(ctx);
}

int qn_send_reliable(qn_ctx* ctx, uint16_t msg_id, const void* data, size_t length, uint32_t now,
                     uint32_t* tx_id) {
    if (ctx == nullptr || tx_id == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    // The sequence number is taken before the remaining checks, so a call refused as busy or too
    // long still advances it. Once it reaches 0xFFFFFFFF, reliable sends return QN_ERR_STATE.
    if (ctx->tx_next_seq == 0xFFFFFFFFu) return QN_ERR_STATE;
    const uint32_t seq = ctx->tx_next_seq++;
    *tx_id = 0;
    if (ctx->claim_open) return QN_ERR_BUSY;
    if (length != 0 && data == nullptr) return QN_ERR_ARG;
    if (length > ctx->config.max_payload) return QN_ERR_TOO_LONG;
    if (tx_slot_busy(ctx)) return QN_ERR_BUSY;
    if (ctx->in_sink) return QN_ERR_REENTERED;
    ctx->tx_payload = ctx->storage.tx_payload.data;
    if (length != 0) std::memmove(ctx->tx_payload, data, length);
    ctx->tx_len = length;
    ctx->tx_msg_id = msg_id;
    return start_reliable(ctx, seq, now, tx_id);
}

int qn_tx_payload_claim(qn_ctx* ctx, uint16_t msg_id, uint32_t mode, qn_tx_claim_t* out) {
    // Claims require a nonzero msg_id, which the send functions do not. The output is zeroed right
    // after the argument checks, so any later error leaves an empty claim.
    if (ctx == nullptr || out == nullptr || msg_id == 0 || mode > QN_TX_RELIABLE) return QN_ERR_ARG;
    *out = qn_tx_claim_t{};
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (tx_slot_busy(ctx)) return QN_ERR_BUSY;
    if (mode == QN_TX_UNRELIABLE && ctx->tx_unreported == 0xFFFFFFFFu) return QN_ERR_OCCUPIED;
    // With raw framing the payload is written straight behind the header in the frame buffer.
    uint8_t* area = ctx->config.framing == QN_FRAMING_RAW
                        ? ctx->storage.tx_frame.data + (mode == QN_TX_RELIABLE ? 16 : 4)
                        : ctx->storage.tx_payload.data;
    // An open claim makes tx_slot_busy true, which shuts out sends and other claims until commit
    // or abort.
    ctx->claim_open = 1;
    ctx->claim_mode = mode;
    ctx->claim_msg_id = msg_id;
    ctx->claim_ptr = area;
    ctx->claim_capacity = ctx->config.max_payload;
    ctx->claim_id = next_nonzero(ctx->claim_id);
    out->data = area;
    out->capacity = ctx->claim_capacity;
    out->claim_id = ctx->claim_id;
    return QN_OK;
}

int qn_tx_payload_commit(qn_ctx* ctx, const qn_tx_claim_t* claim, size_t length, uint32_t now,
                         uint32_t* tx_id) {
    if (ctx == nullptr || claim == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (!claim_matches(ctx, claim)) return QN_ERR_UNKNOWN_ID;
    // The claim is closed before any other check, so every later error also releases it and the
    // caller must claim again.
    ctx->claim_open = 0;
    const bool reliable = ctx->claim_mode == QN_TX_RELIABLE;
    if (tx_id != nullptr) *tx_id = 0;
    if (length > ctx->claim_capacity) return QN_ERR_ARG;
    uint32_t seq = 0;
    if (reliable) {
        // A reliable commit needs somewhere to put the tx_id, so a null pointer fails here.
        if (tx_id == nullptr) return QN_ERR_ARG;
        if (ctx->tx_next_seq == 0xFFFFFFFFu) return QN_ERR_STATE;
        seq = ctx->tx_next_seq++;
    }
    if (length > ctx->config.max_payload) return QN_ERR_TOO_LONG;
    if (tx_slot_busy(ctx)) return QN_ERR_BUSY;
    if (ctx->in_sink) return QN_ERR_REENTERED;
    // The frame is sent from wherever the claim was written, either the frame buffer or the
    // payload buffer.
    ctx->tx_payload = ctx->claim_ptr;
    ctx->tx_len = length;
    ctx->tx_msg_id = ctx->claim_msg_id;
    if (!reliable) {
        if (ctx->tx_unreported == 0xFFFFFFFFu) {
            // The slot is emptied so that tx_payload no longer points into the claimed area.
            tx_slot_empty(ctx);
            return QN_ERR_OCCUPIED;
        }
        return start_unreliable(ctx);
    }
    return start_reliable(ctx, seq, now, tx_id);
}

int qn_tx_payload_abort(qn_ctx* ctx, const qn_tx_claim_t* claim) {
    if (ctx == nullptr || claim == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (!claim_matches(ctx, claim)) return QN_ERR_UNKNOWN_ID;
    // The claimed bytes are simply abandoned. Nothing was offered to the sink.
    ctx->claim_open = 0;
    return QN_OK;
}

int qn_tx_complete(qn_ctx* ctx, uint32_t token, int status) {
    if (ctx == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    // An acknowledgement with the sink completes first. Its buffer is freed whatever the status,
    // and a failed acknowledgement is not offered again.
    if (ctx->ack_at_sink) {
        if (token != ctx->sink_token) return QN_ERR_UNKNOWN_ID;
        ctx->ack_at_sink = 0;
        ctx->ack_pending = 0;
        return status != 0 ? QN_ERR_LINK : QN_OK;
    }
    if (token != ctx->sink_token) return QN_ERR_UNKNOWN_ID;
    // A frame cancelled while at the sink only has its buffer released here. No event is recorded,
    // and the state stays CANCELLED for qn_tx_take.
    if (ctx->tx_cancelled_at_sink) {
        ctx->tx_cancelled_at_sink = 0;
        ctx->tx_at_sink = 0;
        ctx->tx_payload = ctx->storage.tx_payload.data;
        ctx->tx_len = 0;
        return QN_OK;
    }
    // Only a frame the sink accepted as in flight can complete.
    if (ctx->tx_state != QN_TX_AT_SINK || !ctx->tx_at_sink) return QN_OK;

    if (status == 0) {
        const int rc = frame_written(ctx, ctx->tx_inflight_reliable);
        if (rc != QN_OK) return rc;
        ctx->tx_at_sink = 0;
        // Offers the acknowledgement that waited while the data frame was with the sink.
        ack_flush(ctx);
        return QN_OK;
    }

    if (ctx->tx_inflight_reliable) {
        if (ctx->tx_retries_left > 0) {
            // tx_at_sink is cleared before the retransmission, so it ends up set only if the sink
            // accepts this new offer as in flight.
            ctx->tx_at_sink = 0;
            retransmit(ctx);
            return QN_OK;
        }
        fail_slot(ctx, QN_ERR_LINK, QN_EVENT_TX_FAILED);
    } else {
        // A failed unreliable frame is dropped without an event and without being counted.
        ctx->tx_state = QN_TX_IDLE;
        tx_slot_empty(ctx);
    }
    ctx->tx_at_sink = 0;
    ack_flush(ctx);
    return QN_OK;
}

int qn_tx_cancel(qn_ctx* ctx, uint32_t tx_id) {
    if (ctx == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (!current_id(ctx, tx_id)) return QN_ERR_UNKNOWN_ID;
    if (ctx->tx_state != QN_TX_AT_SINK && ctx->tx_state != QN_TX_AWAITING_ACK) return QN_ERR_STATE;
    // The sink still borrows the buffer, so the cancel is only marked. qn_tx_complete releases the
    // buffer later.
    if (ctx->tx_at_sink) {
        ctx->tx_cancelled_at_sink = 1;
    } else {
        // Stops tx_poll_half from offering a frame the sink refused as busy.
        ctx->tx_reoffer = 0;
    }
    // No event is recorded. The caller sees the cancel through qn_tx_status or qn_tx_take.
    ctx->tx_state = QN_TX_CANCELLED;
    ctx->tx_error = QN_ERR_CANCELLED;
    ctx->tx_awaiting_ack = 0;
    ctx->tx_retries_left = 0;
    return QN_OK;
}

int qn_tx_status(qn_ctx* ctx, uint32_t tx_id, uint32_t* state) {
    if (ctx == nullptr || state == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (!current_id(ctx, tx_id)) return QN_ERR_UNKNOWN_ID;
    *state = ctx->tx_state;
    return QN_OK;
}

int qn_tx_take(qn_ctx* ctx, uint32_t tx_id, qn_tx_result_t* out) {
    if (ctx == nullptr || out == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (!current_id(ctx, tx_id)) return QN_ERR_UNKNOWN_ID;
    // Taking is refused while the sink still borrows the frame, for example after a cancel, until
    // qn_tx_complete arrives.
    if (ctx->tx_at_sink) return QN_ERR_STATE;
    if (ctx->tx_state != QN_TX_DONE && ctx->tx_state != QN_TX_FAILED &&
        ctx->tx_state != QN_TX_CANCELLED)
        return QN_ERR_STATE;
    out->state = ctx->tx_state;
    out->error = ctx->tx_error;
    out->retransmits = ctx->tx_retries;
    // Returning to idle with tx_id 0 frees the slot for the next send. Clearing the owed event
    // stops a later poll from reporting a result that has already been taken.
    ctx->tx_state = QN_TX_IDLE;
    ctx->tx_id = 0;
    ctx->tx_event_owed = 0;
    tx_slot_empty(ctx);
    return QN_OK;
}

}  // extern "C"
