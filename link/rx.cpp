// Receive path, events and poll.
#include <cstring>

#include "link/qn_internal.h"
#include "link/qn_rx.h"
#include "link/qn_tx.h"

using namespace quillnet::detail;

namespace {

// Length-prefixed unit: at least 2 bytes, the announced frame inside the unit and within
// max_unit, and nothing but zero padding after it. On success *frame/*len give the frame.
bool check_len_unit(const qn_ctx* ctx, const uint8_t* unit, size_t n, const uint8_t** frame,
                    size_t* len) {
    // A unit shorter than the 2-byte prefix cannot even announce a frame length, so it is rejected
    // before the prefix is read.
    if (n < 2) return false;
    // The prefix is big-endian: first bytes 0x01 0x02 announce a frame of (1 << 8) | 2 = 258
    // bytes, which needs a unit of at least 260 bytes.
    const size_t l = (size_t{unit[0]} << 8) | unit[1];
    if (l + 2 > n) return false;
    // A max_unit of 0 turns this bound off; otherwise prefix plus frame must fit, e.g. max_unit 64
    // admits frames of at most 62 bytes.
    if (ctx->config.max_unit != 0 && l + 2 > ctx->config.max_unit) return false;
    // Every byte past the announced frame must be zero; a single nonzero padding byte rejects the
    // whole unit.
    for (size_t i = l + 2; i < n; ++i)
        if (unit[i] != 0) return false;
    *frame = unit + 2;
    *len = l;
    return true;
}

// Decodes and checks one raw frame and acts on it. A received data event, when produced, is left
// pending in ctx->event.
int handle_frame(qn_ctx* ctx, const uint8_t* raw, size_t len) {
    qn_frame_view_t v{};
    const int rc = qn_frame_decode(raw, len, ctx->config.crc_kind, &v);
    // Decode failures are sorted into the CRC, kind and malformed counters, and the decoder's code
    // is passed back unchanged.
    if (rc != QN_OK) {
        if (rc == QN_ERR_CRC) {
            bump(ctx->counters.crc_errors);
        } else if (rc == QN_ERR_MODE) {
            bump(ctx->counters.bad_kind);
        } else {
            bump(ctx->counters.malformed);
        }
        return rc;
    }
    // A frame that decodes correctly but carries more than max_payload is dropped here without
    // touching any counter.
    if (v.payload_len > ctx->config.max_payload) return QN_ERR_TOO_LONG;
    // Acknowledgements never become events; the transmit side matches their session and sequence
    // against what it sent.
    if (v.kind == QN_FRAME_ACK) {
        tx_on_ack(ctx, v.session, v.seq);
        return QN_OK;
    }
    // Only the last accepted reliable frame is remembered, so a repeat is recognised only if it
    // matches that one session/sequence pair; a frame with any other sequence goes on to be
    // delivered.
    if (v.reliable && ctx->rx_last_valid && v.session == ctx->rx_last_session &&
        v.seq == ctx->rx_last_seq) {
        bump(ctx->counters.duplicates);
        ack_queue(ctx, v.session, v.seq);  // the peer missed our acknowledgement
        return QN_OK;
    }
    // Only one received data event may exist at a time, either waiting for poll or handed out and
    // not yet released; a new frame is refused with QN_ERR_OCCUPIED.
    if (ctx->event_pending || ctx->rx_outstanding) return QN_ERR_OCCUPIED;
    // The event sequence skips zero; qn_event_release compares against it, so only the most
    // recently delivered data event can free its buffer.
    ctx->rx_event_seq = next_nonzero(ctx->rx_event_seq);
    qn_event_t& e = ctx->event;
    e = qn_event_t{};
    e.kind = v.reliable ? QN_EVENT_RELIABLE_DATA : QN_EVENT_DATA;
    e.msg_id = v.msg_id;
    e.payload = v.payload;
    e.len = v.payload_len;
    e.seq = ctx->rx_event_seq;
    e.peer_session = v.reliable ? v.session : 0;
    ctx->event_pending = 1;
    // The payload is tracked in the context as well; qn_event_release clears these fields.
    ctx->rx_payload = v.payload;
    ctx->rx_payload_len = v.payload_len;
    // A reliable frame is remembered and acknowledged only once accepted, so a frame refused above
    // is neither acknowledged nor treated as a duplicate later, and the peer's retransmission can
    // still be delivered.
    if (v.reliable) {
        ctx->rx_last_session = v.session;
        ctx->rx_last_seq = v.seq;
        ctx->rx_last_valid = 1;
        ack_queue(ctx, v.session, v.seq);
    }
    return QN_OK;
}

// Tells the receive loops that the frame just handled left a data event whose payload still sits
// in the input buffer, so that buffer must not be consumed yet.
bool pending_is_data(const qn_ctx* ctx) {
    return ctx->event_pending &&
           (ctx->event.kind == QN_EVENT_DATA || ctx->event.kind == QN_EVENT_RELIABLE_DATA);
}

// Drops exactly what is readable at this moment; bytes the producer adds afterwards stay.
void drop_readable(qn_ctx* ctx) {
    qn_rx_ring_consumer_consume(&ctx->rx_ring, qn_rx_ring_readable(&ctx->rx_ring));
}

// The longest COBS run (bytes between delimiters) a valid frame of this configuration can have.
size_t max_cobs_run(const qn_ctx* ctx) { return encoded_frame_size(ctx->config) - 1; }

// True when the readable bytes hold no delimiter and none can arrive in time: the ring is full,
// or the run is already longer than any valid frame.
bool run_hopeless(const qn_ctx* ctx, size_t readable) {
    // Example: capacity 256 and a longest valid run of 200 make 201 delimiter-free bytes hopeless
    // even though the ring could still take more.
    return readable >= ctx->rx_ring.capacity || readable > max_cobs_run(ctx);
}

void receive_ring(qn_ctx* ctx) {
    qn_rx_ring_t* ring = &ctx->rx_ring;
    // An overflow note means bytes were lost somewhere in the readable data, so everything
    // readable is dropped and the count is added to the counter without wrapping.
    const uint32_t ov = qn_rx_ring_consumer_take_overflow(ring);
    if (ov != 0) {
        drop_readable(ctx);
        ctx->counters.overflows = add_saturating(ctx->counters.overflows, ov);
    }
    for (;;) {
        // The producer may add bytes at any moment. Bytes counted before the search are bytes the
        // search saw, so when it finds no delimiter exactly those are known to hold none.
        const size_t searched = qn_rx_ring_readable(ring);
        size_t k = 0;
        if (qn_rx_ring_consumer_find(ring, 0x00, &k) != QN_OK) {
            // While resynchronising, every byte up to the next delimiter belongs to the discarded
            // run, so each searched chunk is dropped as soon as it is seen.
            if (ctx->rx_resync) {
                qn_rx_ring_consumer_consume(ring, searched);  // still inside the over-long run
            } else if (run_hopeless(ctx, searched)) {
                // Noise, boot text or an over-long frame: without this the ring would stay full
                // and reception would stop for good.
                qn_rx_ring_consumer_consume(ring, searched);
                bump(ctx->counters.overflows);
                // The rest of the run may arrive later; resync mode keeps that tail from being
                // taken as the start of a frame.
                ctx->rx_resync = 1;
            }
            return;
        }
        if (ctx->rx_resync) {
            // The bytes before this delimiter are the tail of the dropped run.
            qn_rx_ring_consumer_consume(ring, k + 1);
            ctx->rx_resync = 0;
            continue;
        }
        // A delimiter at offset 0 is an empty run (a leading delimiter or two in a row) and is
        // skipped on its own.
        if (k == 0) {
            qn_rx_ring_consumer_consume(ring, 1);
            continue;
        }
        // A frame lying contiguously at the read position is decoded in place in the ring; a frame
        // that wraps past the storage end is first copied into rx_frame.
        const qn_rx_span_t front = qn_rx_ring_consumer_peek(ring);
        uint8_t* frame = nullptr;
        bool in_ring = false;
        if (k <= front.len) {
            frame = front.data;
            in_ring = true;
        } else {
            // A wrapped frame larger than rx_frame, or one the copy refuses, is dropped together
            // with its delimiter and counted as an overflow.
            if (k > ctx->storage.rx_frame.size ||
                qn_rx_ring_consumer_copy(ring, 0, ctx->storage.rx_frame.data, k) != QN_OK) {
                bump(ctx->counters.overflows);
                qn_rx_ring_consumer_consume(ring, k + 1);
                continue;
            }
            frame = ctx->storage.rx_frame.data;
        }
        size_t raw_len = 0;
        if (qn_cobs_decode_in_place(frame, k, &raw_len) != QN_OK) {
            bump(ctx->counters.malformed);
            qn_rx_ring_consumer_consume(ring, k + 1);
            continue;
        }
        // The return code is not needed here: unless a data event is left pending, the frame and
        // its delimiter are consumed below whatever the outcome.
        handle_frame(ctx, frame, raw_len);
        if (pending_is_data(ctx)) {
            // A payload decoded inside the ring must stay there, so its k + 1 bytes (frame plus
            // delimiter) are consumed only by qn_event_release; a payload in rx_frame lets the
            // ring bytes go at once.
            if (in_ring) {
                ctx->rx_location = QN_RX_IN_RING;
                ctx->rx_drop_on_release = k + 1;
            } else {
                ctx->rx_location = QN_RX_IN_FRAME;
                qn_rx_ring_consumer_consume(ring, k + 1);
            }
            return;
        }
        qn_rx_ring_consumer_consume(ring, k + 1);
        // Stops after a frame that raised another event or queued an acknowledgement, so poll
        // delivers it or flushes the ack before taking more input.
        if (ctx->event_pending || ctx->ack_pending) return;
    }
}

// Unit framing works the same way, except that each queue slot holds one frame: checked for its
// length prefix under LEN_PREFIX, otherwise taken whole.
void receive_units(qn_ctx* ctx) {
    for (;;) {
        const qn_rx_span_t unit = qn_rx_unit_consumer_peek(ctx);
        if (unit.data == nullptr) return;
        const uint8_t* frame = unit.data;
        size_t len = unit.len;
        if (ctx->config.framing == QN_FRAMING_LEN_PREFIX &&
            !check_len_unit(ctx, unit.data, unit.len, &frame, &len)) {
            bump(ctx->counters.malformed);
            qn_rx_unit_consumer_consume(ctx);
            continue;
        }
        handle_frame(ctx, frame, len);
        if (pending_is_data(ctx)) {
            // The slot holding the payload is consumed only when the event is released.
            ctx->rx_location = QN_RX_IN_UNIT;
            return;
        }
        qn_rx_unit_consumer_consume(ctx);
        if (ctx->event_pending || ctx->ack_pending) return;
    }
}

// Handing the event out clears the pending flag; a data event then becomes outstanding, which
// blocks reception until it is released with its seq.
int deliver(qn_ctx* ctx, qn_event_t* out) {
    *out = ctx->event;
    ctx->event_pending = 0;
    if (out->kind == QN_EVENT_DATA || out->kind == QN_EVENT_RELIABLE_DATA) ctx->rx_outstanding = 1;
    return QN_OK;
}

}  // namespace

extern "C" {

int qn_feed_bytes(qn_ctx* ctx, const void* data, size_t length, size_t* consumed) {
    if (ctx == nullptr || (data == nullptr && length != 0) || consumed == nullptr)
        return QN_ERR_ARG;
    *consumed = 0;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (ctx->config.framing != QN_FRAMING_COBS) return QN_ERR_MODE;
    // Producer-side only: this may run on a device thread while the owner polls.
    const auto* src = static_cast<const uint8_t*>(data);
    size_t taken = 0;
    // A reservation reaches only to the storage end, so free space may come in two pieces;
    // reserving repeats until the input is copied or no space is left.
    while (taken < length) {
        qn_rx_span_t span{};
        int rc = qn_rx_ring_producer_reserve(&ctx->rx_ring, &span);
        if (rc != QN_OK) return rc;
        // A zero-length reservation is still open and must be closed by an empty commit, or every
        // later reserve would be refused.
        if (span.len == 0) {
            qn_rx_ring_producer_commit(&ctx->rx_ring, 0);
            break;
        }
        const size_t n = span.len < length - taken ? span.len : length - taken;
        std::memcpy(span.data, src + taken, n);
        rc = qn_rx_ring_producer_commit(&ctx->rx_ring, n);
        if (rc != QN_OK) return rc;
        // consumed is updated after each commit, so on an error return the caller knows how many
        // bytes were taken.
        taken += n;
        *consumed = taken;
    }
    // The bytes that did not fit are lost; noting an overflow makes the next poll drop what is
    // readable, so the cut frame is not joined to later bytes.
    if (taken < length) {
        qn_rx_ring_producer_note_overflow(&ctx->rx_ring);
        return QN_ERR_NO_ROOM;
    }
    return QN_OK;
}

int qn_feed_unit(qn_ctx* ctx, const void* data, size_t length) {
    if (ctx == nullptr || (data == nullptr && length != 0)) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (ctx->config.framing == QN_FRAMING_COBS) {
        size_t consumed = 0;
        return qn_feed_bytes(ctx, data, length, &consumed);
    }
    // Unit data goes into the single rx_frame buffer, which may still hold an undelivered or
    // unreleased payload, so the call refuses until that event is gone.
    if (ctx->event_pending || ctx->rx_outstanding) return QN_ERR_NO_ROOM;
    if (length > ctx->storage.rx_frame.size) return QN_ERR_TOO_LONG;
    uint8_t* buf = ctx->storage.rx_frame.data;
    // memmove also allows data to lie inside rx_frame itself.
    if (length != 0) std::memmove(buf, data, length);
    int rc = QN_OK;
    if (ctx->config.framing == QN_FRAMING_RAW) {
        if (length == 0) return QN_ERR_ARG;
        rc = handle_frame(ctx, buf, length);
    } else {
        const uint8_t* frame = nullptr;
        size_t flen = 0;
        if (!check_len_unit(ctx, buf, length, &frame, &flen)) {
            bump(ctx->counters.malformed);
            return QN_ERR_MALFORMED;
        }
        rc = handle_frame(ctx, frame, flen);
    }
    // A payload in rx_frame needs no consuming on release; recording its location is enough.
    if (pending_is_data(ctx)) ctx->rx_location = QN_RX_IN_FRAME;
    return rc;
}

int qn_poll(qn_ctx* ctx, uint32_t now, qn_event_t* out) {
    if (ctx == nullptr || out == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    *out = qn_event_t{};
    ctx->now = now;

    // Queued acknowledgements are flushed first; if ack_pending is still set afterwards, reception
    // and the transmit half are skipped on this call.
    ack_flush(ctx);

    // Order of service: a pending event, an owed transmit event, new reception, the transmit half,
    // and finally unreported transmit completions.
    if (ctx->event_pending) return deliver(ctx, out);
    if (ctx->tx_event_owed != 0) {
        // A transmit event that found another event pending when it happened.
        out->kind = ctx->tx_event_owed;
        out->tx_id = ctx->tx_id;
        ctx->tx_event_owed = 0;
        return QN_OK;
    }

    if (!ctx->ack_pending) {
        // No new input is taken while a received event is outstanding, since its payload may still
        // occupy the ring or a unit slot.
        if (!ctx->rx_outstanding) {
            if (ctx->config.framing == QN_FRAMING_COBS) {
                receive_ring(ctx);
            } else if (ctx->rx_units.initialised) {
                receive_units(ctx);
            }
            if (ctx->event_pending) return deliver(ctx, out);
        }
        // Reception may have just queued an acknowledgement; the transmit half then waits until a
        // later poll has flushed it.
        if (!ctx->ack_pending) {
            tx_poll_half(ctx, now);
            if (ctx->event_pending) return deliver(ctx, out);
        }
    }

    // Each remaining count yields one TX_DONE with tx_id 0, one per poll.
    if (ctx->tx_unreported != 0) {
        --ctx->tx_unreported;
        out->kind = QN_EVENT_TX_DONE;
        out->tx_id = 0;
        return QN_OK;
    }
    return QN_ERR_NOTHING;
}

void qn_event_release(qn_ctx* ctx, const qn_event_t* ev) {
    if (ctx == nullptr || ev == nullptr || !ctx->initialised) return;
    if (ev->kind != QN_EVENT_DATA && ev->kind != QN_EVENT_RELIABLE_DATA) return;
    // Only the event whose seq matches the latest delivered one frees its buffer; releasing the
    // same event twice, or an older copy, does nothing.
    if (!ctx->rx_outstanding || ev->seq != ctx->rx_event_seq) return;
    ctx->rx_outstanding = 0;
    // An in-ring payload gives back its frame plus delimiter; a payload in rx_frame has nothing to
    // consume.
    switch (ctx->rx_location) {
        case QN_RX_IN_UNIT: qn_rx_unit_consumer_consume(ctx); break;
        case QN_RX_IN_RING:
            qn_rx_ring_consumer_consume(&ctx->rx_ring, ctx->rx_drop_on_release);
            break;
        default: break;
    }
    ctx->rx_location = QN_RX_IN_NOTHING;
    ctx->rx_drop_on_release = 0;
    ctx->rx_payload = nullptr;
    ctx->rx_payload_len = 0;
}

int qn_rx_get_counters(const qn_ctx* ctx, qn_rx_counters_t* out) {
    if (ctx == nullptr || out == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    *out = ctx->counters;
    return QN_OK;
}

int qn_feed_recover_reset(qn_ctx* ctx) {
    if (ctx == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (ctx->config.framing != QN_FRAMING_COBS) return QN_ERR_MODE;
    // Refused while an event is outstanding, because its payload may lie in the readable bytes
    // this would drop.
    if (ctx->rx_outstanding) return QN_ERR_NO_ROOM;
    drop_readable(ctx);
    return QN_OK;
}

int qn_poll_get_hint(const qn_ctx* ctx, uint32_t now, qn_poll_hint_t* out) {
    // The output is reset before the context is checked, so even a null context leaves it as not
    // ready with no deadline.
    if (out == nullptr) return QN_ERR_ARG;
    out->ready = 0;
    out->timeout_ms = QN_NO_DEADLINE;
    if (ctx == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (ctx->event_pending || ctx->tx_event_owed != 0 || ctx->tx_unreported != 0) out->ready = 1;
    // Received input counts only when poll would take it in now: not while a received event is
    // outstanding, nor while an acknowledgement is pending (poll skips reception then, and a
    // ready flag would only make the owner spin).
    if (!ctx->rx_outstanding && !ctx->ack_pending) {
        if (ctx->config.framing == QN_FRAMING_COBS) {
            size_t k = 0;
            const size_t searched = qn_rx_ring_readable(&ctx->rx_ring);
            // Mirrors what receive_ring would act on: an overflow to drop, a complete frame, or a
            // hopeless run to discard.
            if (qn_rx_ring_consumer_overflow_pending(&ctx->rx_ring) ||
                qn_rx_ring_consumer_find(&ctx->rx_ring, 0x00, &k) == QN_OK ||
                run_hopeless(ctx, searched))
                out->ready = 1;
        } else if (qn_rx_unit_consumer_has_data(ctx)) {
            out->ready = 1;
        }
    }
    if (!ctx->ack_pending && ctx->tx_state == QN_TX_AWAITING_ACK && ctx->tx_awaiting_ack &&
        ctx->config.ack_timeout_ms != 0) {
        const uint32_t timeout = static_cast<uint32_t>(ctx->config.ack_timeout_ms);
        // Unsigned subtraction stays correct when now wraps: a start of 0xFFFFFFF0 and now of 5
        // give 21 ms elapsed.
        const uint32_t e = now - ctx->tx_timer_start;
        // Before the timeout the hint is the time left, e.g. 500 ms timeout with 120 elapsed gives
        // 380; once reached, poll has work immediately.
        if (e < timeout) {
            out->timeout_ms = timeout - e;
        } else {
            out->ready = 1;
            out->timeout_ms = 0;
        }
    }
    return QN_OK;
}

}  // extern "C"
