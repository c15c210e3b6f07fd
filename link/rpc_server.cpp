// RPC server: admission, deduplication and the response cache over caller tables.
#include <cstring>

#include "link/qn_link.h"
#include "link/qn_rpc_server.h"

// Admits incoming RPC requests, detects repeats and conflicts by operation id and session, and
// caches each response so a repeated request gets the stored answer instead of running again. A
// pending slot records an admitted request until its response is stored, and points by index and
// serial at a cache entry whose region of response_data holds the response bytes. An entry moves
// from AWAITING (begin) to READY (complete, reject or commit), to SENDING (acquire), then to
// SUBMITTED and DONE through submitted and on_tx_event, straight to DONE through response_sent, or
// back to READY through defer. DONE entries live for the cache TTL, are handed out again when the
// same request repeats, and are the only ones eviction reclaims; a peer's session change discards
// what its old session left.
static_assert(sizeof(qn_rpc_server_pending_t) == 48, "pending slots are planned at 48 bytes");
static_assert(sizeof(qn_rpc_server_cache_entry_t) == 96, "cache entries are planned at 96 bytes");

namespace {

// Hint value when nothing has a deadline; any real time left replaces it.
constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;

inline bool usable(const qn_rpc_server_t* s) { return s->tag == QN_RPC_SERVER_TAG; }

// Zero in any of the three ids marks an empty key, which reservations and lookups refuse.
inline bool valid_key(const qn_rpc_request_key_t& k) {
    return k.operation_id != 0 && k.request_id != 0 && k.response_id != 0;
}
// Serial 0 is never issued, so a zeroed reservation is never valid.
inline bool valid_reservation(const qn_rpc_server_reservation_t* r) {
    return r != nullptr && valid_key(r->key) && r->cache_serial != 0;
}

// Route compares only the three ids; begin adds the digest to tell a repeat of the same request
// from another request reusing an operation id.
inline bool same_route(const qn_rpc_request_key_t& a, const qn_rpc_request_key_t& b) {
    return a.operation_id == b.operation_id && a.request_id == b.request_id &&
           a.response_id == b.response_id;
}
// Full identity, route plus digest and session, which reservations and handed-out responses must
// match.
inline bool same_key(const qn_rpc_request_key_t& a, const qn_rpc_request_key_t& b) {
    return same_route(a, b) && a.digest == b.digest && a.session == b.session;
}

// Each cache entry owns response_capacity bytes at index × capacity: entry 3 with capacity 64
// starts 192 bytes in.
inline uint8_t* entry_buffer(const qn_rpc_server_t* s, size_t index) {
    return s->response_data + index * s->response_capacity;
}

// Time left of a span that started at `since`, 0 when it has run out (32-bit wrapping).
inline uint32_t remaining(uint32_t since, uint32_t span, uint32_t now) {
    // Example: since 0xFFFFFF00 and now 0x40 give age 320 across the wrap, so a span of 500 leaves
    // 180.
    const uint32_t age = now - since;
    return age >= span ? 0 : span - age;
}

inline bool ttl_expired(const qn_rpc_server_t* s, const qn_rpc_server_cache_entry_t& e,
                        uint32_t now) {
    // Only DONE entries age out, and the age counts from commit_ms, when the response was stored,
    // not from when it was sent: with a TTL of 1000, a response committed at 5000 and sent by 5200
    // expires at 6000.
    return s->cache_ttl_ms != 0 && e.state == QN_RPC_CACHE_DONE &&
           now - e.commit_ms >= s->cache_ttl_ms;
}

void fill_response(const qn_rpc_server_t* s, const qn_rpc_server_cache_entry_t& e,
                   qn_rpc_server_response_t* out) {
    *out = qn_rpc_server_response_t{};
    out->key = e.key;
    out->status = e.status;
    // The data pointer refers into the entry's own buffer, so its bytes belong to this response
    // only while the entry keeps the same serial.
    out->data = entry_buffer(s, static_cast<size_t>(&e - s->cache));
    out->length = e.response_length;
    out->cache_serial = e.cache_serial;
}

// The pending slot of a reservation and its awaiting cache entry.
int32_t lookup_reservation(qn_rpc_server_t* s, const qn_rpc_server_reservation_t& r,
                           qn_rpc_server_pending_t** pending, qn_rpc_server_cache_entry_t** entry) {
    for (uint16_t i = 0; i < s->pending_count; ++i) {
        qn_rpc_server_pending_t& p = s->pending[i];
        // The pending slot is found by serial and full key; if its entry is no longer AWAITING
        // under that serial and key, the reservation is stale and STATE is returned instead of
        // NOT_FOUND.
        if (!p.in_use || p.cache_serial != r.cache_serial || !same_key(p.key, r.key)) continue;
        if (p.cache_index >= s->cache_count) return QN_RPC_ERR_STATE;
        qn_rpc_server_cache_entry_t& e = s->cache[p.cache_index];
        if (!e.in_use || e.state != QN_RPC_CACHE_AWAITING || e.cache_serial != r.cache_serial ||
            !same_key(e.key, r.key)) {
            return QN_RPC_ERR_STATE;
        }
        *pending = &p;
        *entry = &e;
        return QN_RPC_OK;
    }
    return QN_RPC_ERR_NOT_FOUND;
}

// The cache entry a response record was handed out from.
qn_rpc_server_cache_entry_t* lookup_response(qn_rpc_server_t* s,
                                             const qn_rpc_server_response_t& r) {
    for (uint16_t i = 0; i < s->cache_count; ++i) {
        qn_rpc_server_cache_entry_t& e = s->cache[i];
        // A record matches only if serial, key, buffer pointer and length all agree, so a record
        // kept from an entry since reused or rewritten does not match.
        if (e.in_use && e.cache_serial == r.cache_serial && same_key(e.key, r.key) &&
            entry_buffer(s, i) == r.data && e.response_length == r.length) {
            return &e;
        }
    }
    return nullptr;
}

// A response the owner acquired and is sending, by the record it was handed. args_ok carries the
// caller's own argument checks, so that every caller reports in the same order.
int32_t lookup_sending(qn_rpc_server_t* s, const qn_rpc_server_response_t* r, bool args_ok,
                       qn_rpc_server_cache_entry_t** entry) {
    if (s == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(s)) return QN_RPC_ERR_NOT_INIT;
    if (!args_ok || r == nullptr) return QN_RPC_ERR_ARG;
    // An empty key in the record reports NOT_FOUND, the same as a record that matches no entry.
    if (!valid_key(r->key)) return QN_RPC_ERR_NOT_FOUND;
    qn_rpc_server_cache_entry_t* e = lookup_response(s, *r);
    if (e == nullptr) return QN_RPC_ERR_NOT_FOUND;
    // Found but not SENDING means acquire was not called for it or the entry has already moved on.
    if (e->state != QN_RPC_CACHE_SENDING) return QN_RPC_ERR_STATE;
    *entry = e;
    return QN_RPC_OK;
}

// Frees a pending slot and the cache entry still awaiting its response.
void drop_pending(qn_rpc_server_t* s, qn_rpc_server_pending_t& p) {
    // The entry is cleared only while it is still AWAITING under the same serial; if its index is
    // out of range or it was reused, the pending slot is freed alone.
    if (p.cache_index < s->cache_count) {
        qn_rpc_server_cache_entry_t& e = s->cache[p.cache_index];
        if (e.in_use && e.state == QN_RPC_CACHE_AWAITING && e.cache_serial == p.cache_serial) {
            e = qn_rpc_server_cache_entry_t{};
        }
    }
    p = qn_rpc_server_pending_t{};
}

// Stores a response whose bytes are already in the entry's buffer, and frees the pending slot.
void store_response(qn_rpc_server_t* s, qn_rpc_server_pending_t* p, qn_rpc_server_cache_entry_t* e,
                    int32_t status, size_t length, uint32_t now, qn_rpc_server_response_t* out) {
    // The entry stays in the cache as READY for acquire while the pending slot is freed, so a
    // repeat of the request now finds the entry rather than a pending slot.
    e->response_length = length;
    e->status = status;
    e->commit_ms = now;
    e->state = QN_RPC_CACHE_READY;
    e->deferred = 0;
    *p = qn_rpc_server_pending_t{};
    fill_response(s, *e, out);
}

}  // namespace

extern "C" {

int32_t qn_rpc_server_init(qn_rpc_server_t* server, const qn_rpc_server_config_t* config) {
    // Negative times are refused, while 0 for pending_timeout_ms or cache_ttl_ms turns that expiry
    // off; the buffer must hold cache_count × response_capacity bytes.
    if (server == nullptr || config == nullptr || config->pending == nullptr ||
        config->pending_count == 0 || config->cache == nullptr || config->cache_count == 0 ||
        config->response_data == nullptr || config->response_capacity == 0 ||
        config->pending_timeout_ms < 0 || config->cache_ttl_ms < 0 ||
        config->cache_policy > QN_RPC_CACHE_EVICT ||
        config->response_data_size <
            static_cast<size_t>(config->cache_count) * config->response_capacity) {
        return QN_RPC_ERR_ARG;
    }
    std::memset(static_cast<void*>(server), 0, sizeof(*server));
    std::memset(static_cast<void*>(config->pending), 0,
                sizeof(qn_rpc_server_pending_t) * config->pending_count);
    std::memset(static_cast<void*>(config->cache), 0,
                sizeof(qn_rpc_server_cache_entry_t) * config->cache_count);
    server->pending = config->pending;
    server->cache = config->cache;
    server->response_data = config->response_data;
    // Serial 0 is reserved as invalid, so serials start at 1.
    server->cache_serial = 1;
    server->pending_timeout_ms = static_cast<uint32_t>(config->pending_timeout_ms);
    server->cache_ttl_ms = static_cast<uint32_t>(config->cache_ttl_ms);
    server->pending_count = config->pending_count;
    server->cache_count = config->cache_count;
    server->response_capacity = config->response_capacity;
    server->cache_policy = config->cache_policy;
    server->tag = QN_RPC_SERVER_TAG;
    return QN_RPC_OK;
}

int32_t qn_rpc_server_begin(qn_rpc_server_t* server, const qn_rpc_request_key_t* key,
                            uint32_t now_ms, uint32_t* out_outcome,
                            qn_rpc_server_reservation_t* out_reservation,
                            qn_rpc_server_response_t* out_response) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (key == nullptr || !valid_key(*key) || out_outcome == nullptr ||
        out_reservation == nullptr || out_response == nullptr) {
        return QN_RPC_ERR_ARG;
    }
    *out_reservation = qn_rpc_server_reservation_t{};
    *out_response = qn_rpc_server_response_t{};

    // Also notes the first free pending slot, used below only if the request turns out to be new.
    int free_pending = -1;
    for (uint16_t i = 0; i < server->pending_count; ++i) {
        const qn_rpc_server_pending_t& p = server->pending[i];
        if (!p.in_use) {
            if (free_pending < 0) free_pending = i;
            continue;
        }
        // The pending scan runs first: a request already admitted and not yet answered is a
        // DUPLICATE when route and digest match, otherwise a CONFLICT, and either way nothing is
        // reserved.
        if (p.key.operation_id != key->operation_id || p.key.session != key->session) continue;
        *out_outcome = same_route(p.key, *key) && p.key.digest == key->digest
                           ? QN_RPC_BEGIN_DUPLICATE
                           : QN_RPC_BEGIN_CONFLICT;
        return QN_RPC_OK;
    }
    int free_entry = -1;
    for (uint16_t i = 0; i < server->cache_count; ++i) {
        qn_rpc_server_cache_entry_t& e = server->cache[i];
        // TTL expiry is applied during the scan, so an expired entry can be reused and no longer
        // answers a repeat.
        if (e.in_use && ttl_expired(server, e, now_ms)) e = qn_rpc_server_cache_entry_t{};
        if (!e.in_use) {
            if (free_entry < 0) free_entry = i;
            continue;
        }
        if (e.key.operation_id != key->operation_id || e.key.session != key->session) continue;
        // Same operation id and session but another route or digest is a different request reusing
        // the id: CONFLICT, and the cached entry is left as it is.
        if (!same_route(e.key, *key) || e.key.digest != key->digest) {
            *out_outcome = QN_RPC_BEGIN_CONFLICT;
            return QN_RPC_OK;
        }
        // A repeat of a request already answered and sent puts its entry back to READY so the
        // stored response goes out again; an entry in any other state is reported as it is.
        if (e.state == QN_RPC_CACHE_DONE) {
            e.state = QN_RPC_CACHE_READY;
            e.deferred = 0;
        }
        fill_response(server, e, out_response);
        *out_outcome = QN_RPC_BEGIN_CACHED;
        return QN_RPC_OK;
    }
    // A free pending slot is required before any eviction, so a full pending table never costs a
    // cached response.
    if (free_pending < 0) return QN_RPC_ERR_NO_SLOT;

    if (free_entry < 0) {
        if (server->cache_policy != QN_RPC_CACHE_EVICT) return QN_RPC_ERR_CACHE_FULL;
        // Eviction takes the DONE entry with the lowest serial, compared through a signed
        // difference; entries awaiting, ready or in flight are never evicted.
        for (uint16_t i = 0; i < server->cache_count; ++i) {
            const qn_rpc_server_cache_entry_t& e = server->cache[i];
            if (!e.in_use || e.state != QN_RPC_CACHE_DONE) continue;
            if (free_entry < 0 ||
                static_cast<int64_t>(e.cache_serial - server->cache[free_entry].cache_serial) < 0) {
                free_entry = i;
            }
        }
        if (free_entry < 0) return QN_RPC_ERR_CACHE_FULL;
        server->cache[free_entry] = qn_rpc_server_cache_entry_t{};
    }

    // Serial 0 is skipped if the 64-bit counter ever wraps.
    if (server->cache_serial == 0) server->cache_serial = 1;
    const uint64_t serial = server->cache_serial++;
    qn_rpc_server_cache_entry_t& e = server->cache[free_entry];
    e = qn_rpc_server_cache_entry_t{};
    e.key = *key;
    e.cache_serial = serial;
    e.in_use = 1;
    e.state = QN_RPC_CACHE_AWAITING;
    qn_rpc_server_pending_t& p = server->pending[free_pending];
    p = qn_rpc_server_pending_t{};
    p.key = *key;
    p.cache_serial = serial;
    p.admitted_ms = now_ms;
    // The pending slot refers to its entry by index and serial, and lookup_reservation rechecks
    // both every time.
    p.cache_index = static_cast<uint16_t>(free_entry);
    p.in_use = 1;
    out_reservation->key = *key;
    out_reservation->cache_serial = serial;
    *out_outcome = QN_RPC_BEGIN_NEW;
    return QN_RPC_OK;
}

int32_t qn_rpc_server_response_prepare(qn_rpc_server_t* server,
                                       const qn_rpc_server_reservation_t* reservation,
                                       qn_rpc_server_response_buffer_t* out) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (!valid_reservation(reservation) || out == nullptr) return QN_RPC_ERR_ARG;
    *out = qn_rpc_server_response_buffer_t{};
    qn_rpc_server_pending_t* p = nullptr;
    qn_rpc_server_cache_entry_t* e = nullptr;
    const int32_t rc = lookup_reservation(server, *reservation, &p, &e);
    if (rc != QN_RPC_OK) return rc;
    // The buffer is the entry's own region, so the handler can write the response in place and
    // pass the same record to commit without a copy.
    out->reservation = *reservation;
    out->data = entry_buffer(server, static_cast<size_t>(e - server->cache));
    out->capacity = server->response_capacity;
    return QN_RPC_OK;
}

int32_t qn_rpc_server_response_commit(qn_rpc_server_t* server,
                                      const qn_rpc_server_response_buffer_t* buffer,
                                      int32_t status, size_t length, uint32_t now_ms,
                                      qn_rpc_server_response_t* out) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (buffer == nullptr || !valid_reservation(&buffer->reservation) || out == nullptr) {
        return QN_RPC_ERR_ARG;
    }
    // Size is checked before the lookup, so an oversized commit leaves the reservation open for
    // another try.
    if (length > server->response_capacity) return QN_RPC_ERR_TOO_LARGE;
    qn_rpc_server_pending_t* p = nullptr;
    qn_rpc_server_cache_entry_t* e = nullptr;
    const int32_t rc = lookup_reservation(server, buffer->reservation, &p, &e);
    if (rc != QN_RPC_OK) return rc;
    // The buffer must be the one prepare gave for this entry; one from another reservation is
    // refused with MISMATCH.
    if (buffer->data != entry_buffer(server, static_cast<size_t>(e - server->cache)) ||
        buffer->capacity != server->response_capacity) {
        return QN_RPC_ERR_MISMATCH;
    }
    store_response(server, p, e, status, length, now_ms, out);
    return QN_RPC_OK;
}

int32_t qn_rpc_server_complete(qn_rpc_server_t* server,
                               const qn_rpc_server_reservation_t* reservation, int32_t status,
                               const uint8_t* bytes, size_t length, uint32_t now_ms,
                               qn_rpc_server_response_t* out) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (!valid_reservation(reservation) || out == nullptr || (bytes == nullptr && length != 0)) {
        return QN_RPC_ERR_ARG;
    }
    if (length > server->response_capacity) return QN_RPC_ERR_TOO_LARGE;
    qn_rpc_server_pending_t* p = nullptr;
    qn_rpc_server_cache_entry_t* e = nullptr;
    const int32_t rc = lookup_reservation(server, *reservation, &p, &e);
    if (rc != QN_RPC_OK) return rc;
    uint8_t* dst = entry_buffer(server, static_cast<size_t>(e - server->cache));
    // bytes may already be the entry's region, which skips the copy, or overlap it, which memmove
    // tolerates.
    if (length != 0 && bytes != dst) std::memmove(dst, bytes, length);
    store_response(server, p, e, status, length, now_ms, out);
    return QN_RPC_OK;
}

int32_t qn_rpc_server_reject(qn_rpc_server_t* server,
                             const qn_rpc_server_reservation_t* reservation, int32_t status,
                             const uint8_t* bytes, size_t length, uint32_t now_ms,
                             qn_rpc_server_response_t* out) {
    // A reject is a completion with a nonzero status, stored and cached like any other response.
    if (status == 0) return QN_RPC_ERR_ARG;
    return qn_rpc_server_complete(server, reservation, status, bytes, length, now_ms, out);
}

int32_t qn_rpc_server_response_acquire(qn_rpc_server_t* server, qn_rpc_server_response_t* out) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (out == nullptr) return QN_RPC_ERR_ARG;
    *out = qn_rpc_server_response_t{};
    qn_rpc_server_cache_entry_t* oldest = nullptr;
    for (uint16_t i = 0; i < server->cache_count; ++i) {
        qn_rpc_server_cache_entry_t& e = server->cache[i];
        if (!e.in_use || e.state != QN_RPC_CACHE_READY) continue;
        // The oldest READY entry by serial goes first, so responses leave in admission order, and
        // the signed difference keeps that order across serial wraps.
        if (oldest == nullptr || static_cast<int64_t>(e.cache_serial - oldest->cache_serial) < 0) {
            oldest = &e;
        }
    }
    if (oldest == nullptr) return QN_RPC_ERR_NOT_FOUND;
    // SENDING keeps acquire from handing the entry out again until defer, submitted or sent moves
    // it on.
    oldest->state = QN_RPC_CACHE_SENDING;
    oldest->deferred = 0;
    fill_response(server, *oldest, out);
    return QN_RPC_OK;
}

int32_t qn_rpc_server_response_defer(qn_rpc_server_t* server,
                                     const qn_rpc_server_response_t* response) {
    qn_rpc_server_cache_entry_t* e = nullptr;
    const int32_t rc = lookup_sending(server, response, true, &e);
    if (rc != QN_RPC_OK) return rc;
    // Ready again, but the link just refused it: it is retried at the next service round, and
    // is left out of the deadline hint until a transmission ends, so that a busy link does not
    // make the owner spin on a hint of 0.
    e->state = QN_RPC_CACHE_READY;
    e->deferred = 1;
    return QN_RPC_OK;
}

int32_t qn_rpc_server_response_submitted(qn_rpc_server_t* server,
                                         const qn_rpc_server_response_t* response, uint32_t tx_id) {
    qn_rpc_server_cache_entry_t* e = nullptr;
    // tx_id 0 counts as a bad argument, passed in through args_ok.
    const int32_t rc = lookup_sending(server, response, tx_id != 0, &e);
    if (rc != QN_RPC_OK) return rc;
    // A tx_id already held by another SUBMITTED entry is refused, since on_tx_event settles only
    // the first entry it finds for an id.
    for (uint16_t i = 0; i < server->cache_count; ++i) {
        const qn_rpc_server_cache_entry_t& o = server->cache[i];
        if (&o != e && o.in_use && o.state == QN_RPC_CACHE_SUBMITTED && o.tx_id == tx_id) {
            return QN_RPC_ERR_CONFLICT;
        }
    }
    e->tx_id = tx_id;
    e->state = QN_RPC_CACHE_SUBMITTED;
    return QN_RPC_OK;
}

int32_t qn_rpc_server_response_sent(qn_rpc_server_t* server,
                                    const qn_rpc_server_response_t* response) {
    qn_rpc_server_cache_entry_t* e = nullptr;
    const int32_t rc = lookup_sending(server, response, true, &e);
    if (rc != QN_RPC_OK) return rc;
    // Marks the response DONE at once, without waiting for a transmission event.
    e->state = QN_RPC_CACHE_DONE;
    return QN_RPC_OK;
}

int32_t qn_rpc_server_on_tx_event(qn_rpc_server_t* server, const qn_event_t* event) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (event == nullptr || (event->kind != QN_EVENT_TX_DONE && event->kind != QN_EVENT_TX_TIMEOUT &&
                             event->kind != QN_EVENT_TX_FAILED)) {
        return QN_RPC_ERR_ARG;
    }
    // A transmission has ended, so the link's transmit slot frees up: deferred responses count
    // as due work again.
    for (uint16_t i = 0; i < server->cache_count; ++i) server->cache[i].deferred = 0;
    // The deferred flags are cleared before the tx_id check, so even an event without an id makes
    // deferred responses due again.
    if (event->tx_id == 0) return QN_RPC_ERR_NOT_FOUND;
    for (uint16_t i = 0; i < server->cache_count; ++i) {
        qn_rpc_server_cache_entry_t& e = server->cache[i];
        // Every end of the transmission, done, timeout or failure, makes the entry DONE; if the
        // response was lost, a repeat of the request finds it in begin and sends it again.
        if (e.in_use && e.state == QN_RPC_CACHE_SUBMITTED && e.tx_id == event->tx_id) {
            e.tx_id = 0;
            e.state = QN_RPC_CACHE_DONE;
            return QN_RPC_OK;
        }
    }
    return QN_RPC_ERR_NOT_FOUND;
}

int32_t qn_rpc_server_discard_session(qn_rpc_server_t* server, uint64_t session,
                                      qn_rpc_tx_cancel_fn cancel, void* cancel_user,
                                      qn_rpc_server_discard_counts_t* out) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (session == 0 || out == nullptr) return QN_RPC_ERR_ARG;
    *out = qn_rpc_server_discard_counts_t{};
    // Pending slots go first and take their AWAITING entries with them, so cache_dropped counts
    // only the entries left after that.
    for (uint16_t i = 0; i < server->pending_count; ++i) {
        qn_rpc_server_pending_t& p = server->pending[i];
        if (!p.in_use || p.key.session != session) continue;
        drop_pending(server, p);
        ++out->pending_dropped;
    }
    for (uint16_t i = 0; i < server->cache_count; ++i) {
        qn_rpc_server_cache_entry_t& e = server->cache[i];
        if (!e.in_use || e.key.session != session) continue;
        // A response already with the link is cancelled through the callback when one is given;
        // tx_cancelled counts it either way.
        if (e.state == QN_RPC_CACHE_SUBMITTED && e.tx_id != 0) {
            if (cancel != nullptr) cancel(cancel_user, e.tx_id);
            ++out->tx_cancelled;
        }
        // Entries of the session are dropped in every state, including READY and SENDING.
        e = qn_rpc_server_cache_entry_t{};
        ++out->cache_dropped;
    }
    return QN_RPC_OK;
}

int32_t qn_rpc_peer_observe(qn_rpc_server_t* server, uint64_t* stored_session,
                            uint64_t observed_session, qn_rpc_tx_cancel_fn cancel,
                            void* cancel_user, qn_rpc_peer_observation_t* out) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (observed_session == 0 || out == nullptr || stored_session == nullptr) {
        return QN_RPC_ERR_ARG;
    }
    *out = qn_rpc_peer_observation_t{};
    out->previous_session = *stored_session;
    out->observed_session = observed_session;
    // Seeing the same session again changes nothing and reports changed as 0.
    if (*stored_session == observed_session) return QN_RPC_OK;
    // A stored 0 means no session seen yet, so the first observation records it without discarding
    // anything.
    if (*stored_session != 0) {
        const int32_t rc = qn_rpc_server_discard_session(server, *stored_session, cancel,
                                                         cancel_user, &out->discarded);
        if (rc != QN_RPC_OK) return rc;
    }
    *stored_session = observed_session;
    out->changed = 1;
    return QN_RPC_OK;
}

int32_t qn_rpc_server_abandon(qn_rpc_server_t* server,
                              const qn_rpc_server_reservation_t* reservation) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (!valid_reservation(reservation)) return QN_RPC_ERR_ARG;
    // Dropping the pending slot also clears its awaiting entry, so no response can be stored and a
    // repeat of the request is admitted as new.
    for (uint16_t i = 0; i < server->pending_count; ++i) {
        qn_rpc_server_pending_t& p = server->pending[i];
        if (!p.in_use || p.cache_serial != reservation->cache_serial ||
            !same_key(p.key, reservation->key)) {
            continue;
        }
        drop_pending(server, p);
        return QN_RPC_OK;
    }
    return QN_RPC_ERR_NOT_FOUND;
}

int32_t qn_rpc_server_expired_acquire(qn_rpc_server_t* server, uint32_t now_ms,
                                      qn_rpc_server_reservation_t* out) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (out == nullptr) return QN_RPC_ERR_ARG;
    *out = qn_rpc_server_reservation_t{};
    // A pending timeout of 0 disables expiry.
    if (server->pending_timeout_ms == 0) return QN_RPC_ERR_NOT_FOUND;
    for (uint16_t i = 0; i < server->pending_count; ++i) {
        qn_rpc_server_pending_t& p = server->pending[i];
        // Each expired slot is reported once; it stays admitted, so its reservation still works
        // with complete, reject or abandon.
        if (!p.in_use || p.expiry_reported) continue;
        if (remaining(p.admitted_ms, server->pending_timeout_ms, now_ms) != 0) continue;
        p.expiry_reported = 1;
        out->key = p.key;
        out->cache_serial = p.cache_serial;
        return QN_RPC_OK;
    }
    return QN_RPC_ERR_NOT_FOUND;
}

int32_t qn_rpc_server_poll(qn_rpc_server_t* server, uint32_t now_ms,
                           qn_rpc_server_poll_result_t* out) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (out == nullptr) return QN_RPC_ERR_ARG;
    *out = qn_rpc_server_poll_result_t{};
    // With no TTL nothing expires, so the sweep is skipped.
    if (server->cache_ttl_ms == 0) return QN_RPC_OK;
    for (uint16_t i = 0; i < server->cache_count; ++i) {
        qn_rpc_server_cache_entry_t& e = server->cache[i];
        if (e.in_use && ttl_expired(server, e, now_ms)) {
            e = qn_rpc_server_cache_entry_t{};
            ++out->cache_expired;
        }
    }
    return QN_RPC_OK;
}

int32_t qn_rpc_server_get_deadline_hint(const qn_rpc_server_t* server, uint32_t now_ms,
                                        uint32_t* out_ms) {
    if (server == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(server)) return QN_RPC_ERR_NOT_INIT;
    if (out_ms == nullptr) return QN_RPC_ERR_ARG;
    uint32_t best = kNoDeadline;
    for (uint16_t i = 0; i < server->cache_count; ++i) {
        const qn_rpc_server_cache_entry_t& e = server->cache[i];
        if (!e.in_use) continue;
        // Work due now, a READY entry not deferred, ends the scan with 0.
        if (e.state == QN_RPC_CACHE_READY && !e.deferred) {
            *out_ms = 0;
            return QN_RPC_OK;
        }
        // Otherwise the hint is the nearest TTL expiry of a DONE entry or timeout of an unreported
        // pending slot; SENDING and SUBMITTED entries add nothing, as they wait on the owner or
        // the link.
        if (server->cache_ttl_ms != 0 && e.state == QN_RPC_CACHE_DONE) {
            const uint32_t r = remaining(e.commit_ms, server->cache_ttl_ms, now_ms);
            if (r < best) best = r;
        }
    }
    if (server->pending_timeout_ms != 0) {
        for (uint16_t i = 0; i < server->pending_count; ++i) {
            const qn_rpc_server_pending_t& p = server->pending[i];
            if (!p.in_use || p.expiry_reported) continue;
            const uint32_t r = remaining(p.admitted_ms, server->pending_timeout_ms, now_ms);
            if (r < best) best = r;
        }
    }
    *out_ms = best;
    return QN_RPC_OK;
}

}  // extern "C"
