// Latest-value slots over three buffers in caller storage.
#include <cstring>

#include "link/qn_latest.h"

namespace {

// Acquire loads pair with the release store of the tag in qn_latest_init, so a caller that sees
// the tag also sees the fields written before it.
inline uint32_t load_acquire(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline uint32_t load_relaxed(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// Adds one unless the counter already reads 0xFFFFFFFF. For a counter only one side changes, a
// plain atomic load and store is enough and avoids a locked instruction on every call.
inline void bump_own(uint32_t* p) {
    const uint32_t cur = __atomic_load_n(p, __ATOMIC_RELAXED);
    if (cur != 0xFFFFFFFFu) __atomic_store_n(p, cur + 1, __ATOMIC_RELAXED);
}

// The same for a counter both sides change.
inline void bump(uint32_t* p) {
    // A failed exchange reloads cur with the counter's current value, so the loop retries from it
    // and stops once the counter saturates at 0xFFFFFFFF.
    uint32_t cur = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (cur != 0xFFFFFFFFu &&
           !__atomic_compare_exchange_n(p, &cur, cur + 1, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
}

inline bool tagged(const qn_latest_t* s) { return load_acquire(&s->tag) == QN_LATEST_TAG; }

inline uint8_t* buffer(const qn_latest_t* s, uint32_t index) {
    return s->storage + static_cast<size_t>(index) * s->stride;
}

// Ids skip 0, so a zeroed handle (claim_id or read_id 0) never matches an open claim; 0xFFFFFFFF
// is followed by 1.
inline uint32_t next_id(uint32_t id) {
    ++id;
    return id == 0 ? 1 : id;
}

// Half-open ranges: a at 100 with 8 bytes and b at 104 with 4 bytes overlap, since 100 < 108 and
// 104 < 108; b at 108 would not.
bool overlaps(const void* a, size_t alen, const void* b, size_t blen) {
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + blen && pb < pa + alen;
}

// Of the three buffers, the reader holds 0 and the writer 2; the ready word holds the third (1),
// which the callers store beside this.
void arrange_initial(qn_latest_t* s) {
    s->reader_index = 0;
    s->writer_index = 2;
}

}  // namespace

extern "C" {

int qn_latest_requirements(const qn_latest_layout_t* layout, qn_latest_requirements_t* out) {
    if (out == nullptr) return QN_ERR_ARG;
    *out = qn_latest_requirements_t{};
    // The alignment must be a non-zero power of two; x & (x - 1) is 0 only then, e.g. 8 & 7 = 0
    // but 12 & 11 = 8.
    if (layout == nullptr || layout->value_size == 0 || layout->alignment == 0 ||
        (layout->alignment & (layout->alignment - 1)) != 0) {
        return QN_ERR_ARG;
    }
    const size_t mask = layout->alignment - 1;
    if (layout->value_size > SIZE_MAX - mask) return QN_ERR_ARG;
    // Rounds value_size up to the alignment: size 10 at alignment 8 gives (10 + 7) & ~7 = 16, so
    // 48 bytes of storage; the two checks around it keep the sum and the tripled stride from
    // wrapping.
    const size_t stride = (layout->value_size + mask) & ~mask;
    if (stride > SIZE_MAX / 3) return QN_ERR_ARG;
    out->storage_size = 3 * stride;
    out->stride = stride;
    out->buffer_count = 3;
    return QN_OK;
}

int qn_latest_init(qn_latest_t* slot, const qn_latest_layout_t* layout,
                   const qn_latest_storage_t* storage) {
    if (layout == nullptr || storage == nullptr || slot == nullptr) return QN_ERR_ARG;
    if (storage->data == nullptr) return QN_ERR_ARG;
    qn_latest_requirements_t req;
    const int rc = qn_latest_requirements(layout, &req);
    if (rc != QN_OK) return rc;
    if (storage->size < req.storage_size) return QN_ERR_TOO_SMALL;
    if ((reinterpret_cast<uintptr_t>(storage->data) & (layout->alignment - 1)) != 0) {
        return QN_ERR_ARG;
    }
    // The slot is zeroed below and the buffers are written later, so storage sharing the slot's
    // bytes would corrupt one or the other.
    if (overlaps(slot, sizeof(*slot), storage->data, req.storage_size)) return QN_ERR_ARG;

    std::memset(static_cast<void*>(slot), 0, sizeof(*slot));
    slot->storage = storage->data;
    slot->value_size = layout->value_size;
    slot->stride = req.stride;
    arrange_initial(slot);
    // Buffer 1 starts as the spare without the fresh bit, so a read before the first publish gets
    // QN_ERR_NOTHING; the first publish stamps sequence_base + 1.
    slot->ready = 1;
    slot->sequence = layout->sequence_base;
    // The tag goes last, with release, so a thread whose tagged() check sees it also sees every
    // field set above.
    __atomic_store_n(&slot->tag, QN_LATEST_TAG, __ATOMIC_RELEASE);
    return QN_OK;
}

int qn_latest_write_claim(qn_latest_t* slot, qn_latest_write_t* out) {
    if (out == nullptr) return QN_ERR_ARG;
    *out = qn_latest_write_t{};
    if (slot == nullptr) return QN_ERR_ARG;
    if (!tagged(slot)) return QN_ERR_NOT_INIT;
    // Only one claim may be open; a second claimant is refused and counted until the first
    // publishes or aborts.
    if (slot->write_open) {
        bump(&slot->refused);
        return QN_ERR_BUSY;
    }
    slot->write_claim_id = next_id(slot->write_claim_id);
    slot->write_open = 1;
    out->data = buffer(slot, slot->writer_index);
    out->size = slot->value_size;
    out->claim_id = slot->write_claim_id;
    out->index = slot->writer_index;
    return QN_OK;
}

namespace {

// Every field must match the open claim, so a handle from an earlier claim (its id differs) is
// refused with QN_ERR_STATE.
bool write_handle_matches(const qn_latest_t* s, const qn_latest_write_t* h) {
    return h != nullptr && s->write_open && h->claim_id != 0 && h->claim_id == s->write_claim_id &&
           h->index == s->writer_index && h->data == buffer(s, s->writer_index) &&
           h->size == s->value_size;
}

bool read_handle_matches(const qn_latest_t* s, const qn_latest_read_t* h) {
    // As for writes, and the stamp recorded at acquire must still be the stamp of the buffer the
    // reader holds.
    return h != nullptr && s->read_open && h->read_id != 0 && h->read_id == s->read_id &&
           h->index == s->reader_index && h->data == buffer(s, s->reader_index) &&
           h->size == s->value_size && h->sequence == s->stamps[s->reader_index];
}

}  // namespace

int qn_latest_write_publish(qn_latest_t* slot, const qn_latest_write_t* handle) {
    if (slot == nullptr) return QN_ERR_ARG;
    if (!tagged(slot)) return QN_ERR_NOT_INIT;
    if (!write_handle_matches(slot, handle)) {
        bump(&slot->refused);
        return QN_ERR_STATE;
    }
    const uint32_t seq = __atomic_add_fetch(&slot->sequence, 1, __ATOMIC_RELAXED);
    slot->stamps[slot->writer_index] = seq;
    // The exchange releases the value and its stamp to the reader, and acquires the buffer the
    // reader gave back through an earlier acquire (so the writer's next writes follow its reads).
    const uint32_t old = __atomic_exchange_n(&slot->ready, slot->writer_index | QN_LATEST_FRESH,
                                             __ATOMIC_ACQ_REL);
    slot->write_open = 0;
    // The buffer that was in the ready word becomes the writer's next buffer; its index sits in
    // the low two bits, apart from the fresh bit.
    slot->writer_index = old & 3u;
    bump_own(&slot->published);
    // A fresh bit in the old word means the previous value was never read and has now been
    // replaced.
    if (old & QN_LATEST_FRESH) bump_own(&slot->overwritten);
    return QN_OK;
}

int qn_latest_write_abort(qn_latest_t* slot, const qn_latest_write_t* handle) {
    if (slot == nullptr) return QN_ERR_ARG;
    if (!tagged(slot)) return QN_ERR_NOT_INIT;
    if (!write_handle_matches(slot, handle)) {
        bump(&slot->refused);
        return QN_ERR_STATE;
    }
    slot->write_open = 0;
    return QN_OK;
}

int qn_latest_read_acquire(qn_latest_t* slot, qn_latest_read_t* out) {
    if (out == nullptr) return QN_ERR_ARG;
    *out = qn_latest_read_t{};
    if (slot == nullptr) return QN_ERR_ARG;
    if (!tagged(slot)) return QN_ERR_NOT_INIT;
    if (slot->read_open) {
        bump(&slot->refused);
        return QN_ERR_BUSY;
    }
    // A relaxed peek suffices for the empty case; when a value is there, the exchange below does
    // the acquiring.
    if ((load_relaxed(&slot->ready) & QN_LATEST_FRESH) == 0) {
        bump_own(&slot->empty);
        return QN_ERR_NOTHING;
    }
    // Only the reader clears the fresh bit, so the word stays fresh until this exchange; the
    // writer may swap in a newer value meanwhile, which the exchange then takes.
    const uint32_t old = __atomic_exchange_n(&slot->ready, slot->reader_index, __ATOMIC_ACQ_REL);
    // The reader hands its old buffer back through the ready word, without the fresh bit, and
    // takes the newest published one.
    slot->reader_index = old & 3u;
    slot->read_id = next_id(slot->read_id);
    slot->read_open = 1;
    out->data = buffer(slot, slot->reader_index);
    out->size = slot->value_size;
    out->sequence = slot->stamps[slot->reader_index];
    out->read_id = slot->read_id;
    out->index = slot->reader_index;
    bump_own(&slot->acquired);
    return QN_OK;
}

int qn_latest_read_release(qn_latest_t* slot, const qn_latest_read_t* handle) {
    if (slot == nullptr) return QN_ERR_ARG;
    if (!tagged(slot)) return QN_ERR_NOT_INIT;
    if (!read_handle_matches(slot, handle)) {
        bump(&slot->refused);
        return QN_ERR_STATE;
    }
    slot->read_open = 0;
    return QN_OK;
}

int qn_latest_reset(qn_latest_t* slot) {
    if (slot == nullptr) return QN_ERR_ARG;
    if (!tagged(slot)) return QN_ERR_NOT_INIT;
    // Reset rearranges both sides' buffers, so it is refused while either side holds a handle.
    if (slot->write_open || slot->read_open) {
        bump(&slot->refused);
        return QN_ERR_BUSY;
    }
    arrange_initial(slot);
    // Storing 1 without the fresh bit discards any unread value; stamps and the sequence are kept,
    // so later publishes keep numbering on.
    __atomic_exchange_n(&slot->ready, 1u, __ATOMIC_ACQ_REL);
    bump_own(&slot->resets);
    return QN_OK;
}

int qn_latest_get_stats(const qn_latest_t* slot, qn_latest_stats_t* out) {
    if (out == nullptr) return QN_ERR_ARG;
    *out = qn_latest_stats_t{};
    if (slot == nullptr) return QN_ERR_ARG;
    if (!tagged(slot)) return QN_ERR_NOT_INIT;
    // Each counter is loaded on its own, so the figures need not come from one instant.
    out->sequence = load_relaxed(&slot->sequence);
    out->published = load_relaxed(&slot->published);
    out->acquired = load_relaxed(&slot->acquired);
    out->overwritten = load_relaxed(&slot->overwritten);
    out->empty = load_relaxed(&slot->empty);
    out->resets = load_relaxed(&slot->resets);
    out->refused = load_relaxed(&slot->refused);
    return QN_OK;
}

}  // extern "C"
