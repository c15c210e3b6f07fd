// Receive byte ring and receive unit queue.
//
// Ring positions count modulo 2 x capacity, so that "empty" (read == write) and "full" (readable
// == capacity) differ. Both positions live in one 64-bit atomic word: the producer changes only
// the write half and the consumer only the read half, each with a compare-and-swap, so each side
// reads a consistent pair at every moment. The one operation that moves the read position from
// the producer's side, the rewind of an empty ring to the start of the storage before a DMA claim,
// swaps the whole word only if it still shows the empty ring it examined; the consumer can never
// see the new write position with the old read position and count stale bytes as readable.
//
// Unit queue: the producer publishes a slot's length and then the write count (release); the
// consumer reads the write count and then the length (acquire), and publishes the read count after
// it has finished with a slot.
#include <atomic>
#include <cstring>

#include "link/qn_internal.h"

namespace {

// atomic_ref needs at least this alignment; these checks let naturally aligned plain fields be
// wrapped without extra padding.
static_assert(std::atomic_ref<uint64_t>::required_alignment <= alignof(uint64_t));
static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(uint32_t));
static_assert(std::atomic_ref<size_t>::required_alignment <= alignof(size_t));

// Both positions decoded from the shared word, each a count modulo 2 x capacity.
struct Pos {
    uint32_t read;
    uint32_t write;
};

// The read position occupies the high 32 bits and the write position the low 32, matching the
// masks in set_write and set_read.
inline uint64_t pack(uint32_t read, uint32_t write) {
    return (uint64_t{read} << 32) | write;
}
inline Pos unpack(uint64_t w) {
    return Pos{static_cast<uint32_t>(w >> 32), static_cast<uint32_t>(w)};
}

// const_cast lets read-only queries use the same atomic view; they only load through it.
inline std::atomic_ref<uint64_t> word(const qn_rx_ring_t* r) {
    return std::atomic_ref<uint64_t>(const_cast<qn_rx_ring_t*>(r)->positions);
}
inline std::atomic_ref<uint32_t> overflow_ref(const qn_rx_ring_t* r) {
    return std::atomic_ref<uint32_t>(const_cast<qn_rx_ring_t*>(r)->overflow);
}

// Acquire pairs with the acq_rel exchanges of the other side, so bytes stored before a position
// moved are visible once the new position is seen.
inline Pos load(const qn_rx_ring_t* r) { return unpack(word(r).load(std::memory_order_acquire)); }

inline uint64_t span2(const qn_rx_ring_t* r) { return 2 * static_cast<uint64_t>(r->capacity); }

// Distance from a to b going forward, modulo 2 x capacity.
inline uint64_t dist(const qn_rx_ring_t* r, uint32_t a, uint32_t b) {
    // Example with capacity 8 (span 16): from position 14 to position 3 is 3 + 16 - 14 = 5.
    return b >= a ? uint64_t{b} - a : uint64_t{b} + span2(r) - a;
}

inline bool valid(const qn_rx_ring_t* r, Pos p) {
    // readable_of treats a pair failing these bounds as an empty ring, and reserve refuses it with
    // QN_ERR_STATE.
    return p.read < span2(r) && p.write < span2(r) && dist(r, p.read, p.write) <= r->capacity;
}

inline size_t phys(const qn_rx_ring_t* r, uint32_t p) {
    // Positions in the upper half map back onto the same storage: with capacity 8, position 11 is
    // index 3.
    return p >= r->capacity ? p - r->capacity : p;
}

inline uint32_t advance(const qn_rx_ring_t* r, uint32_t p, uint64_t n) {
    uint64_t v = uint64_t{p} + n;
    while (v >= span2(r)) v -= span2(r);
    return static_cast<uint32_t>(v);
}

// Producer: new write position, keeping whatever read position the consumer has set meanwhile.
void set_write(qn_rx_ring_t* r, uint32_t write) {
    auto w = word(r);
    uint64_t old = w.load(std::memory_order_relaxed);
    // A failed exchange reloads old with the current word, so each retry keeps the consumer's
    // latest read half.
    while (!w.compare_exchange_weak(old, (old & 0xFFFFFFFF00000000ull) | write,
                                    std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}

// Consumer: new read position, keeping whatever write position the producer has set meanwhile.
void set_read(qn_rx_ring_t* r, uint32_t read) {
    auto w = word(r);
    uint64_t old = w.load(std::memory_order_relaxed);
    // Same retry pattern as set_write, here keeping the producer's latest write half.
    while (!w.compare_exchange_weak(old, (uint64_t{read} << 32) | (old & 0xFFFFFFFFull),
                                    std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}

size_t readable_of(const qn_rx_ring_t* r, Pos p) {
    // An inconsistent pair counts as nothing readable instead of a huge distance.
    return valid(r, p) ? static_cast<size_t>(dist(r, p.read, p.write)) : 0;
}

// There are at most two DMA claims; the lookup also returns the other active claim so callers can
// compare which was made first.
qn_rx_dma_claim_t* find_claim(qn_rx_ring_t* r, uint32_t id, qn_rx_dma_claim_t** other) {
    for (int i = 0; i < 2; ++i) {
        if (r->claims[i].active && r->claims[i].id == id) {
            *other = r->claims[1 - i].active ? &r->claims[1 - i] : nullptr;
            return &r->claims[i];
        }
    }
    return nullptr;
}

// ---- unit queue helpers
inline std::atomic_ref<uint32_t> aref(const uint32_t& v) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(v));
}
inline std::atomic_ref<size_t> aref(const size_t& v) {
    return std::atomic_ref<size_t>(const_cast<size_t&>(v));
}

// Unit operations need both the context and the queue set up; the queue exists only for non-COBS
// framing.
bool unit_ready(const qn_ctx* ctx) { return ctx->initialised && ctx->rx_units.initialised; }

// The ring is used only by COBS framing, so every ring forward refuses other modes.
int ring_forward_check(const qn_ctx* ctx) {
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (ctx->config.framing != QN_FRAMING_COBS) return QN_ERR_MODE;
    return QN_OK;
}

}  // namespace

extern "C" {

// The ring is sized to exactly one encoded frame, the storage it needs.
size_t qn_rx_ring_storage_size(size_t encoded_frame_size) { return encoded_frame_size; }

int qn_rx_ring_init(qn_rx_ring_t* r, uint8_t* storage, size_t size) {
    // The signed cast rejects 0 and sizes with the top bit set in one test.
    if (r == nullptr || storage == nullptr || static_cast<ptrdiff_t>(size) <= 0) return QN_ERR_ARG;
    // Positions are 32-bit halves of one atomic word and run up to 2 x capacity.
    if (size > QN_RX_RING_MAX_CAPACITY) return QN_ERR_ARG;
    // Zeroing clears both positions, the overflow count, any reservation and both claims.
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    r->storage = storage;
    r->capacity = size;
    // Claim ids start at 1 and skip zero, so a region with claim_id 0 is always rejected by
    // publish and finish.
    r->next_claim_order = 1;
    r->next_claim_id = 1;
    return QN_OK;
}

int qn_rx_ring_producer_reserve(qn_rx_ring_t* r, qn_rx_span_t* out) {
    if (r == nullptr || out == nullptr) return QN_ERR_ARG;
    if (r->storage == nullptr) return QN_ERR_NOT_INIT;
    // Byte feeding and DMA both write at the write position, so a reservation is refused while
    // either is in use.
    if (r->reserve_open || r->claims[0].active || r->claims[1].active) return QN_ERR_STATE;
    const Pos p = load(r);
    if (!valid(r, p)) return QN_ERR_STATE;
    const size_t free_space = r->capacity - readable_of(r, p);
    const size_t to_end = r->capacity - phys(r, p.write);
    // Limited by free space and the storage end: capacity 8, read 6, write 12 (index 4) gives 6
    // readable, 2 free, 4 to the end, so 2 bytes.
    const size_t len = free_space < to_end ? free_space : to_end;
    out->data = r->storage + phys(r, p.write);
    out->len = len;
    r->reserve_start = p.write;
    r->reserve_len = len;
    r->reserve_open = 1;
    return QN_OK;
}

int qn_rx_ring_producer_commit(qn_rx_ring_t* r, size_t length) {
    if (r == nullptr) return QN_ERR_ARG;
    if (r->storage == nullptr) return QN_ERR_NOT_INIT;
    if (!r->reserve_open) return QN_ERR_STATE;
    if (length > r->reserve_len) return QN_ERR_ARG;
    // A zero commit moves nothing and only closes the reservation.
    if (length != 0) set_write(r, advance(r, r->reserve_start, length));
    r->reserve_open = 0;
    r->reserve_len = 0;
    return QN_OK;
}

void qn_rx_ring_producer_note_overflow(qn_rx_ring_t* r) {
    if (r == nullptr || r->storage == nullptr) return;
    // The consumer reads and clears this count in one exchange in take_overflow.
    overflow_ref(r).fetch_add(1, std::memory_order_acq_rel);
}

int qn_rx_ring_dma_claim(qn_rx_ring_t* r, size_t max_len, qn_rx_dma_region_t* out) {
    if (out == nullptr || max_len == 0 || r == nullptr) return QN_ERR_ARG;
    if (r->storage == nullptr) return QN_ERR_NOT_INIT;
    if (r->reserve_open) return QN_ERR_NO_ROOM;
    if (r->claims[0].active && r->claims[1].active) return QN_ERR_NO_ROOM;
    const int slot = r->claims[0].active ? 1 : 0;
    // A second claim starts at next_claim_pos, where the first one ends, not at the write
    // position, which the first has not yet advanced.
    const bool other_active = r->claims[1 - slot].active != 0;

    for (;;) {
        const uint64_t seen = word(r).load(std::memory_order_acquire);
        const Pos p = unpack(seen);
        uint32_t start = other_active ? r->next_claim_pos : p.write;
        // Example: capacity 8, empty ring at position 6, max_len 4 leaves only 2 tail bytes, so
        // both positions move to home 8 (index 0) and the claim gets all 4.
        if (!other_active && start == p.read && max_len <= r->capacity &&
            r->capacity - phys(r, start) < max_len) {
            // Empty ring whose tail is too short: move both positions to the physical start so
            // the claim can be whole. Only if the consumer has not moved meanwhile.
            const uint32_t home = start >= r->capacity ? 0u : static_cast<uint32_t>(r->capacity);
            uint64_t expected = seen;
            if (!word(r).compare_exchange_strong(expected, pack(home, home),
                                                 std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
                continue;
            start = home;
            r->next_claim_pos = home;
        } else if (dist(r, p.read, start) > r->capacity) {
            return QN_ERR_STATE;
        }
        // Room measured from the claim's start: bytes readable and bytes already claimed by the
        // other region are both taken.
        const size_t used = static_cast<size_t>(dist(r, p.read, start));
        const size_t free_space = r->capacity - used;
        const size_t to_end = r->capacity - phys(r, start);
        size_t len = max_len;
        if (free_space < len) len = free_space;
        if (to_end < len) len = to_end;
        if (len == 0) return QN_ERR_NO_ROOM;

        qn_rx_dma_claim_t& c = r->claims[slot];
        c.start = start;
        c.len = len;
        c.published = 0;
        // The order number decides which of two claims is older; the id wraps past zero to a
        // nonzero value.
        c.order = r->next_claim_order++;
        c.id = r->next_claim_id;
        r->next_claim_id = quillnet::detail::next_nonzero(r->next_claim_id);
        c.active = 1;
        // A following claim begins right after this one.
        r->next_claim_pos = advance(r, start, len);
        out->data = r->storage + phys(r, start);
        out->len = len;
        out->claim_id = c.id;
        return QN_OK;
    }
}

int qn_rx_ring_dma_publish(qn_rx_ring_t* r, const qn_rx_dma_region_t* region, size_t offset,
                           size_t length) {
    if (r == nullptr || region == nullptr || region->claim_id == 0) return QN_ERR_ARG;
    if (r->storage == nullptr) return QN_ERR_NOT_INIT;
    qn_rx_dma_claim_t* other = nullptr;
    qn_rx_dma_claim_t* c = find_claim(r, region->claim_id, &other);
    if (c == nullptr) return QN_ERR_STATE;
    // Only the older of two claims may publish; the write position must pass through the bytes in
    // the order they were claimed.
    if (other != nullptr && other->order < c->order) return QN_ERR_STATE;
    // Publishing must continue exactly where the last publish ended and stay inside the claim:
    // with len 64 and 40 published, offset 40 length 24 is accepted and length 25 refused.
    if (offset != c->published || length > c->len - offset) return QN_ERR_STATE;
    c->published = offset + length;
    // The write position moves to the end of the published part, making those bytes readable.
    set_write(r, advance(r, c->start, c->published));
    return QN_OK;
}

int qn_rx_ring_dma_finish(qn_rx_ring_t* r, const qn_rx_dma_region_t* region) {
    if (r == nullptr || region == nullptr || region->claim_id == 0) return QN_ERR_ARG;
    if (r->storage == nullptr) return QN_ERR_NOT_INIT;
    qn_rx_dma_claim_t* other = nullptr;
    qn_rx_dma_claim_t* c = find_claim(r, region->claim_id, &other);
    if (c == nullptr) return QN_ERR_STATE;
    // With another claim active, this one may finish only if it is the older and fully published,
    // because the other claim's start assumes all its bytes were written.
    if (other != nullptr && (other->order < c->order || c->published != c->len))
        return QN_ERR_STATE;
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    // With no other claim, the next one starts at the current write position, so the unpublished
    // tail of this claim is reused.
    if (other == nullptr) r->next_claim_pos = load(r).write;  // unpublished bytes given back
    return QN_OK;
}

int qn_rx_ring_dma_abort(qn_rx_ring_t* r) {
    if (r == nullptr) return QN_ERR_ARG;
    if (r->storage == nullptr) return QN_ERR_NOT_INIT;
    // An open byte reservation blocks the abort, since it writes at the same position.
    if (r->reserve_open) return QN_ERR_STATE;
    std::memset(static_cast<void*>(r->claims), 0, sizeof r->claims);
    r->next_claim_pos = load(r).write;
    // A frame may have been cut: the consumer throws away what is readable.
    qn_rx_ring_producer_note_overflow(r);
    return QN_OK;
}

size_t qn_rx_ring_readable(const qn_rx_ring_t* r) {
    if (r == nullptr || r->storage == nullptr) return 0;
    return readable_of(r, load(r));
}

bool qn_rx_ring_consumer_overflow_pending(const qn_rx_ring_t* r) {
    if (r == nullptr || r->storage == nullptr) return false;
    return overflow_ref(r).load(std::memory_order_acquire) != 0;
}

// Only the part before the storage end is returned; wrapped bytes need copy or a second peek after
// consuming.
qn_rx_span_t qn_rx_ring_consumer_peek(const qn_rx_ring_t* r) {
    if (r == nullptr || r->storage == nullptr) return qn_rx_span_t{nullptr, 0};
    const Pos p = load(r);
    const size_t n = readable_of(r, p);
    if (n == 0) return qn_rx_span_t{nullptr, 0};
    const size_t to_end = r->capacity - phys(r, p.read);
    return qn_rx_span_t{r->storage + phys(r, p.read), n < to_end ? n : to_end};
}

// Searches the readable bytes in two passes around the wrap; the offset is counted from the read
// position: capacity 8, read index 6, 5 readable, a zero at index 1 gives offset 3.
int qn_rx_ring_consumer_find(const qn_rx_ring_t* r, uint8_t value, size_t* offset) {
    if (r == nullptr || offset == nullptr) return QN_ERR_ARG;
    if (r->storage == nullptr) return QN_ERR_NOT_INIT;
    const Pos p = load(r);
    if (!valid(r, p)) return QN_ERR_NOTHING;
    const size_t n = readable_of(r, p);
    const size_t start = phys(r, p.read);
    const size_t first = n < r->capacity - start ? n : r->capacity - start;
    if (first != 0) {
        const void* hit = std::memchr(r->storage + start, value, first);
        if (hit != nullptr) {
            *offset = static_cast<size_t>(static_cast<const uint8_t*>(hit) - (r->storage + start));
            return QN_OK;
        }
    }
    if (n > first) {
        const void* hit = std::memchr(r->storage, value, n - first);
        if (hit != nullptr) {
            *offset = first + static_cast<size_t>(static_cast<const uint8_t*>(hit) - r->storage);
            return QN_OK;
        }
    }
    return QN_ERR_NOTHING;
}

int qn_rx_ring_consumer_copy(const qn_rx_ring_t* r, size_t offset, void* dst, size_t length) {
    if (r == nullptr || (dst == nullptr && length != 0)) return QN_ERR_ARG;
    if (r->storage == nullptr) return QN_ERR_NOT_INIT;
    const Pos p = load(r);
    const size_t n = readable_of(r, p);
    // Written as length > n - offset so the check cannot overflow on large arguments.
    if (offset > n || length > n - offset) return QN_ERR_NOTHING;
    if (length == 0) return QN_OK;
    const size_t from = phys(r, advance(r, p.read, offset));
    const size_t first = length < r->capacity - from ? length : r->capacity - from;
    std::memcpy(dst, r->storage + from, first);
    if (length > first) std::memcpy(static_cast<uint8_t*>(dst) + first, r->storage, length - first);
    return QN_OK;
}

int qn_rx_ring_consumer_consume(qn_rx_ring_t* r, size_t length) {
    if (r == nullptr) return QN_ERR_ARG;
    if (r->storage == nullptr) return QN_ERR_NOT_INIT;
    const Pos p = load(r);
    // Asking for more than is readable is refused rather than clamped.
    if (length > readable_of(r, p)) return QN_ERR_NOTHING;
    if (length != 0) set_read(r, advance(r, p.read, length));
    return QN_OK;
}

uint32_t qn_rx_ring_consumer_take_overflow(qn_rx_ring_t* r) {
    if (r == nullptr || r->storage == nullptr) return 0;
    // Taking and clearing in one exchange keeps notes added concurrently by the producer from
    // being lost.
    return overflow_ref(r).exchange(0, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------- unit queue

int qn_rx_unit_queue_init(qn_ctx* ctx, const qn_rx_unit_queue_config_t* cfg) {
    // At least two slots are required.
    if (ctx == nullptr || cfg == nullptr || cfg->storage == nullptr || cfg->unit_size == 0 ||
        cfg->slots < 2 || cfg->slots > QN_RX_UNIT_MAX_SLOTS)
        return QN_ERR_ARG;
    // The check rules out overflow in the storage size product below.
    if (cfg->unit_size > SIZE_MAX / cfg->slots) return QN_ERR_ARG;
    if (cfg->storage_size < cfg->unit_size * cfg->slots) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    if (ctx->config.framing == QN_FRAMING_COBS) return QN_ERR_MODE;
    // Each slot must hold a raw frame carrying the largest allowed payload.
    if (cfg->unit_size < qn_frame_raw_size(ctx->config.max_payload, ctx->config.crc_kind))
        return QN_ERR_TOO_SMALL;
    qn_rx_unit_queue_t& q = ctx->rx_units;
    std::memset(static_cast<void*>(&q), 0, sizeof q);
    q.storage = cfg->storage;
    q.unit_size = cfg->unit_size;
    q.slots = cfg->slots;
    q.initialised = 1;
    return QN_OK;
}

int qn_rx_unit_claim(qn_ctx* ctx, size_t max_len, qn_rx_unit_slot_t* out) {
    if (out == nullptr || max_len == 0 || ctx == nullptr) return QN_ERR_ARG;
    *out = qn_rx_unit_slot_t{};
    if (!unit_ready(ctx)) return QN_ERR_NOT_INIT;
    qn_rx_unit_queue_t& q = ctx->rx_units;
    if (q.claim_open) return QN_ERR_BUSY;
    if (max_len > q.unit_size) return QN_ERR_TOO_SMALL;
    const uint32_t read = aref(q.read_count).load(std::memory_order_acquire);
    // write_count minus read_count gives the filled slot count even after the 32-bit counts wrap:
    // read 0xFFFFFFFF and write 1 give 2.
    if (q.write_count - read >= q.slots) return QN_ERR_NO_ROOM;
    // The count at claim time is what commit publishes plus one.
    q.claim_write_count = q.write_count;
    q.claim_id = quillnet::detail::next_nonzero(q.claim_id);
    q.claim_len = max_len;
    q.claim_open = 1;
    out->data = q.storage + q.write_slot * q.unit_size;
    out->len = max_len;
    out->claim_id = q.claim_id;
    return QN_OK;
}

namespace {
// A slot handle must carry the open claim's id and point at the current write slot.
bool unit_claim_matches(const qn_rx_unit_queue_t& q, const qn_rx_unit_slot_t* s) {
    return q.claim_open && s->claim_id == q.claim_id &&
           s->data == q.storage + q.write_slot * q.unit_size;
}
}  // namespace

int qn_rx_unit_commit(qn_ctx* ctx, const qn_rx_unit_slot_t* slot, size_t length) {
    if (ctx == nullptr || slot == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    qn_rx_unit_queue_t& q = ctx->rx_units;
    if (!unit_claim_matches(q, slot)) return QN_ERR_UNKNOWN_ID;
    // The committed length may not exceed what was claimed nor the slot size.
    const size_t limit = q.claim_len < q.unit_size ? q.claim_len : q.unit_size;
    if (length == 0 || length > limit) return QN_ERR_ARG;
    // The length is stored before write_count is released, so a consumer that sees the new count
    // reads the right length.
    aref(q.lengths[q.write_slot]).store(length, std::memory_order_release);
    q.write_slot = static_cast<uint8_t>((q.write_slot + 1) % q.slots);
    q.claim_open = 0;
    aref(q.write_count).store(q.claim_write_count + 1, std::memory_order_release);
    return QN_OK;
}

int qn_rx_unit_abort(qn_ctx* ctx, const qn_rx_unit_slot_t* slot) {
    if (ctx == nullptr || slot == nullptr) return QN_ERR_ARG;
    if (!ctx->initialised) return QN_ERR_NOT_INIT;
    qn_rx_unit_queue_t& q = ctx->rx_units;
    if (!unit_claim_matches(q, slot)) return QN_ERR_UNKNOWN_ID;
    q.claim_open = 0;
    return QN_OK;
}

// write_count is loaded with acquire before the slot length, pairing with commit's release order.
qn_rx_span_t qn_rx_unit_consumer_peek(const qn_ctx* ctx) {
    if (ctx == nullptr || !unit_ready(ctx)) return qn_rx_span_t{nullptr, 0};
    const qn_rx_unit_queue_t& q = ctx->rx_units;
    if (aref(q.write_count).load(std::memory_order_acquire) == q.read_count)
        return qn_rx_span_t{nullptr, 0};
    const size_t len = aref(q.lengths[q.read_slot]).load(std::memory_order_acquire);
    return qn_rx_span_t{q.storage + q.read_slot * q.unit_size, len};
}

bool qn_rx_unit_consumer_has_data(const qn_ctx* ctx) {
    if (ctx == nullptr || !unit_ready(ctx)) return false;
    return aref(ctx->rx_units.write_count).load(std::memory_order_acquire) !=
           ctx->rx_units.read_count;
}

int qn_rx_unit_consumer_consume(qn_ctx* ctx) {
    if (ctx == nullptr || !unit_ready(ctx)) return QN_ERR_NOT_INIT;
    qn_rx_unit_queue_t& q = ctx->rx_units;
    if (aref(q.write_count).load(std::memory_order_acquire) == q.read_count) return QN_ERR_NOTHING;
    // The length is cleared with relaxed order because the read_count release below publishes it.
    aref(q.lengths[q.read_slot]).store(0, std::memory_order_relaxed);
    q.read_slot = static_cast<uint8_t>((q.read_slot + 1) % q.slots);
    // The read count is published last, so the producer reuses the slot only after the consumer is
    // done with it.
    aref(q.read_count).store(q.read_count + 1, std::memory_order_release);
    return QN_OK;
}

// ---------------------------------------------------------------- context forwards

int qn_rx_reserve(qn_ctx* ctx, qn_rx_span_t* out) {
    if (ctx == nullptr || out == nullptr) return QN_ERR_ARG;
    // These forwards add the context and COBS-mode checks, then call the ring operation.
    if (int rc = ring_forward_check(ctx); rc != QN_OK) return rc;
    return qn_rx_ring_producer_reserve(&ctx->rx_ring, out);
}

int qn_rx_commit(qn_ctx* ctx, size_t length) {
    if (ctx == nullptr) return QN_ERR_ARG;
    if (int rc = ring_forward_check(ctx); rc != QN_OK) return rc;
    return qn_rx_ring_producer_commit(&ctx->rx_ring, length);
}

int qn_rx_dma_claim(qn_ctx* ctx, size_t max_len, qn_rx_dma_region_t* out) {
    if (ctx == nullptr || out == nullptr) return QN_ERR_ARG;
    if (int rc = ring_forward_check(ctx); rc != QN_OK) return rc;
    return qn_rx_ring_dma_claim(&ctx->rx_ring, max_len, out);
}

int qn_rx_dma_publish(qn_ctx* ctx, const qn_rx_dma_region_t* region, size_t offset,
                      size_t length) {
    if (ctx == nullptr || region == nullptr) return QN_ERR_ARG;
    if (int rc = ring_forward_check(ctx); rc != QN_OK) return rc;
    return qn_rx_ring_dma_publish(&ctx->rx_ring, region, offset, length);
}

int qn_rx_dma_finish(qn_ctx* ctx, const qn_rx_dma_region_t* region) {
    if (ctx == nullptr || region == nullptr) return QN_ERR_ARG;
    if (int rc = ring_forward_check(ctx); rc != QN_OK) return rc;
    return qn_rx_ring_dma_finish(&ctx->rx_ring, region);
}

int qn_rx_dma_abort(qn_ctx* ctx) {
    if (ctx == nullptr) return QN_ERR_ARG;
    if (int rc = ring_forward_check(ctx); rc != QN_OK) return rc;
    return qn_rx_ring_dma_abort(&ctx->rx_ring);
}

void qn_rx_note_overflow(qn_ctx* ctx) {
    // Ignored silently for a null, uninitialised or non-COBS context.
    if (ctx == nullptr || ring_forward_check(ctx) != QN_OK) return;
    qn_rx_ring_producer_note_overflow(&ctx->rx_ring);
}

void qn_rx_note_malformed(qn_ctx* ctx) {
    if (ctx == nullptr || !ctx->initialised) return;
    // Lets a driver count a unit it rejected itself in the same malformed counter the receive path
    // uses.
    quillnet::detail::bump(ctx->counters.malformed);
}

}  // extern "C"
