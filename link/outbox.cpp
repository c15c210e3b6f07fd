// Outbox of latest-wins messages over a caller slot table and data area.
#include <cstring>

#include "link/qn_outbox.h"

namespace {

inline bool tagged(const qn_outbox_t* o) { return o->tag == QN_OUTBOX_TAG; }

// Slot i's bytes start at i × slot_size in the data area: with slot_size 512, slot 3 starts at
// byte 1536.
inline uint8_t* slot_bytes(const qn_outbox_t* o, uint16_t index) {
    return o->data + static_cast<size_t>(index) * o->slot_size;
}

// Serials skip 0 on wrap, so every stored message has a non-zero serial and a cleared slot (serial
// 0) never matches an in-flight item.
inline uint64_t next_serial(qn_outbox_t* o) {
    ++o->serial;
    if (o->serial == 0) o->serial = 1;
    return o->serial;
}

}  // namespace

extern "C" {

int qn_outbox_init(qn_outbox_t* outbox, const qn_outbox_config_t* config) {
    if (outbox == nullptr || config == nullptr || config->slots == nullptr ||
        config->slot_count == 0 || config->data == nullptr || config->slot_size == 0 ||
        config->data_size < static_cast<size_t>(config->slot_count) * config->slot_size) {
        return QN_ERR_ARG;
    }
    std::memset(static_cast<void*>(outbox), 0, sizeof(*outbox));
    std::memset(static_cast<void*>(config->slots), 0,
                sizeof(qn_outbox_slot_t) * config->slot_count);
    outbox->slots = config->slots;
    outbox->data = config->data;
    outbox->serial = config->serial_base;
    outbox->slot_count = config->slot_count;
    outbox->slot_size = config->slot_size;
    outbox->tag = QN_OUTBOX_TAG;
    return QN_OK;
}

int qn_outbox_submit_latest(qn_outbox_t* outbox, uint16_t msg_id, const void* data, size_t length,
                            bool* replaced) {
    if (replaced != nullptr) *replaced = false;
    if (outbox == nullptr) return QN_ERR_ARG;
    if (!tagged(outbox)) return QN_ERR_NOT_INIT;
    if (msg_id == 0 || length > outbox->slot_size || (data == nullptr && length != 0)) {
        return QN_ERR_ARG;
    }
    int target = -1;
    int first_free = -1;
    // A pending slot with the same id is overwritten in place (latest wins, its position kept);
    // otherwise the first free slot met on the way is used.
    for (uint16_t i = 0; i < outbox->slot_count; ++i) {
        const qn_outbox_slot_t& s = outbox->slots[i];
        if (s.pending) {
            if (s.msg_id == msg_id) {
                target = i;
                break;
            }
        } else if (first_free < 0) {
            first_free = i;
        }
    }
    const bool replacing = target >= 0;
    if (!replacing) {
        if (first_free < 0) {
            // Every slot is pending under other ids: the message is refused and counted as full.
            ++outbox->full;
            return QN_ERR_OCCUPIED;
        }
        target = first_free;
    }
    const auto index = static_cast<uint16_t>(target);
    qn_outbox_slot_t& s = outbox->slots[index];
    // A new serial on every write, a replace included, lets qn_outbox_complete tell whether the
    // slot changed while its copy was in flight.
    s.serial = next_serial(outbox);
    if (length != 0) std::memcpy(slot_bytes(outbox, index), data, length);
    s.length = length;
    s.msg_id = msg_id;
    s.pending = 1;
    ++outbox->submitted;
    if (replacing) {
        ++outbox->replaced;
        if (replaced != nullptr) *replaced = true;
    } else {
        // A replace leaves the pending count alone, since that slot was already pending.
        ++outbox->pending;
    }
    return QN_OK;
}

int qn_outbox_acquire_copy(qn_outbox_t* outbox, void* destination, size_t capacity,
                           qn_outbox_item_t* out) {
    if (outbox == nullptr) return QN_ERR_ARG;
    if (!tagged(outbox)) return QN_ERR_NOT_INIT;
    if (destination == nullptr || out == nullptr) return QN_ERR_ARG;
    // Only one item may be in flight until qn_outbox_complete ends it.
    if (outbox->inflight) return QN_ERR_BUSY;
    if (outbox->slot_count == 0) return QN_ERR_NOTHING;
    // The scan starts at the cursor and wraps, so after a completion the next pending slot after
    // it goes first rather than always the lowest one.
    uint16_t index = outbox->cursor < outbox->slot_count ? outbox->cursor : 0;
    for (uint16_t n = 0; n < outbox->slot_count; ++n) {
        const qn_outbox_slot_t& s = outbox->slots[index];
        if (s.pending) {
            // A pending message longer than the destination ends the scan without taking anything
            // in flight; the slot stays pending.
            if (s.length > capacity) return QN_ERR_DEST_SMALL;
            // The bytes are copied out, so a submit may replace the slot while the copy is being
            // sent.
            if (s.length != 0) std::memcpy(destination, slot_bytes(outbox, index), s.length);
            out->serial = s.serial;
            out->slot = index;
            out->msg_id = s.msg_id;
            out->length = s.length;
            ++outbox->acquired;
            outbox->inflight = 1;
            outbox->inflight_slot = index;
            outbox->inflight_serial = s.serial;
            return QN_OK;
        }
        index = static_cast<uint16_t>(index + 1 == outbox->slot_count ? 0 : index + 1);
    }
    return QN_ERR_NOTHING;
}

int qn_outbox_complete(qn_outbox_t* outbox, const qn_outbox_item_t* item, uint32_t outcome) {
    if (outbox == nullptr) return QN_ERR_ARG;
    if (!tagged(outbox)) return QN_ERR_NOT_INIT;
    if (item == nullptr || item->slot >= outbox->slot_count || outcome > QN_OUTBOX_DROPPED) {
        return QN_ERR_ARG;
    }
    // The item must be the one in flight: same slot and same serial.
    if (!outbox->inflight || item->slot != outbox->inflight_slot ||
        item->serial != outbox->inflight_serial) {
        return QN_ERR_STATE;
    }
    outbox->inflight = 0;
    // A retry keeps the slot pending and the cursor unchanged, so the next acquire scans from the
    // same place and can offer it again.
    if (outcome == QN_OUTBOX_RETRY) {
        ++outbox->retried;
        return QN_OK;
    }
    qn_outbox_slot_t& s = outbox->slots[item->slot];
    // If the slot was replaced after it was acquired (its serial differs), the newer message stays
    // pending and the completion counts as stale.
    if (s.pending && s.serial == item->serial) {
        s = qn_outbox_slot_t{};
        --outbox->pending;
    } else {
        ++outbox->stale;
    }
    // The cursor moves past the completed slot: completing slot 7 of 8 sets it to 0.
    outbox->cursor =
        static_cast<uint16_t>(item->slot + 1 == outbox->slot_count ? 0 : item->slot + 1);
    if (outcome == QN_OUTBOX_SENT) {
        ++outbox->sent;
    } else {
        ++outbox->dropped;
    }
    return QN_OK;
}

int qn_outbox_reset(qn_outbox_t* outbox, uint16_t* discarded) {
    if (outbox == nullptr) return QN_ERR_ARG;
    if (!tagged(outbox)) return QN_ERR_NOT_INIT;
    // Refused while an item is in flight; the reset clears only the slots, cursor and pending
    // count, leaving the serial and the totals as they are.
    if (outbox->inflight) return QN_ERR_BUSY;
    // The messages still pending are the ones this reset throws away.
    if (discarded != nullptr) *discarded = outbox->pending;
    std::memset(static_cast<void*>(outbox->slots), 0,
                sizeof(qn_outbox_slot_t) * outbox->slot_count);
    outbox->cursor = 0;
    outbox->pending = 0;
    ++outbox->resets;
    return QN_OK;
}

int qn_outbox_get_stats(const qn_outbox_t* outbox, qn_outbox_stats_t* out) {
    if (outbox == nullptr) return QN_ERR_ARG;
    if (!tagged(outbox)) return QN_ERR_NOT_INIT;
    if (out == nullptr) return QN_ERR_ARG;
    out->submitted = outbox->submitted;
    out->replaced = outbox->replaced;
    out->full = outbox->full;
    out->acquired = outbox->acquired;
    out->sent = outbox->sent;
    out->retried = outbox->retried;
    out->dropped = outbox->dropped;
    out->stale = outbox->stale;
    out->resets = outbox->resets;
    out->pending = outbox->pending;
    return QN_OK;
}

}  // extern "C"
