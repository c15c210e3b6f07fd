// RPC client: a fixed table of outstanding calls over caller memory.
#include <cstring>

#include "link/qn_errors.h"
#include "link/qn_link.h"
#include "link/qn_rpc.h"

// Tracks outstanding RPC calls in a caller-supplied array of slots, each with its own fixed-size
// region of a caller-supplied response buffer. A call is started with begin or begin_with_id, tied
// to a link transmission with bind_tx (or moved straight to SENT with tx_completed), advanced by
// on_tx_event, ended by on_response, poll, link_failed or cancel, read with get, and freed with
// release once final. Most calls find their slot by operation id; handles add the slot's begin
// serial, so a reused slot is told apart from the call it once held. Nothing here reads a clock:
// every time-based call takes now_ms from the caller, and all time arithmetic wraps at 32 bits.
static_assert(sizeof(qn_rpc_client_slot_t) == 64, "client slots are planned at 64 bytes each");

namespace {

// Reported by the deadline hint when no open call has a timeout; as the largest uint32_t, any real
// remaining time replaces it.
constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;

// Every entry point past init checks this tag before touching the slot table, and only
// qn_rpc_client_init sets it.
inline bool usable(const qn_rpc_client_t* c) { return c->tag == QN_RPC_CLIENT_TAG; }

inline bool in_use(const qn_rpc_client_slot_t& s) { return s.state != QN_RPC_OP_FREE; }
// Open covers the enum range from BEGUN through SENT: calls still waiting on a transmission or a
// response, the only ones poll can time out and the deadline hint counts.
inline bool is_open(const qn_rpc_client_slot_t& s) {
    return s.state >= QN_RPC_OP_BEGUN && s.state <= QN_RPC_OP_SENT;
}
// Final covers the enum range from OK through ERROR; cancel refuses these and release requires
// them.
inline bool is_final(const qn_rpc_client_slot_t& s) {
    return s.state >= QN_RPC_OP_OK && s.state <= QN_RPC_OP_ERROR;
}

// The first slot in use with this operation id, or null.
qn_rpc_client_slot_t* find(const qn_rpc_client_t* c, uint32_t op) {
    // Linear scan; begin_with_id refuses an id already in use, so at most one slot matches.
    for (uint16_t i = 0; i < c->slot_count; ++i) {
        qn_rpc_client_slot_t& s = c->slots[i];
        if (in_use(s) && s.operation_id == op) return &s;
    }
    return nullptr;
}

// The result is zero-initialised first, then filled. The response pointer comes from the slot's
// index: slot 2 with response_capacity 128 points 256 bytes into response_data. It points into the
// client's buffer, so its bytes belong to this call only until the slot is released and reused.
void snapshot(const qn_rpc_client_t* c, const qn_rpc_client_slot_t& s, qn_rpc_client_result* out) {
    *out = qn_rpc_client_result{};
    const auto index = static_cast<size_t>(&s - c->slots);
    out->operation_id = s.operation_id;
    out->request_id = s.request_id;
    out->response_id = s.response_id;
    out->state = s.state;
    out->tx_id = s.tx_id;
    out->error = s.error;
    out->response_status = s.response_status;
    out->local_error = s.local_error;
    out->transmit_confirmed = s.transmit_confirmed;
    out->response = c->response_data + index * c->response_capacity;
    out->response_length = s.response_length;
}

// Handle checks shared by the handle operations, after the client and tag tests.
int32_t check_handle(const qn_rpc_client_t* c, const qn_rpc_client_handle_t* h,
                     qn_rpc_client_slot_t** slot) {
    // A handle matches only while its slot is in use and still carries the begin_serial captured
    // by get_handle; release zeroes the slot and a later begin gives it a new serial, so a stale
    // handle gets NOT_FOUND instead of another call's data.
    if (h == nullptr || h->client != c || h->begin_serial == 0 || h->slot >= c->slot_count) {
        return QN_RPC_ERR_ARG;
    }
    qn_rpc_client_slot_t& s = c->slots[h->slot];
    if (!in_use(s) || s.begin_serial != h->begin_serial) return QN_RPC_ERR_NOT_FOUND;
    *slot = &s;
    return QN_RPC_OK;
}

// Another call than `s` bound to this transmission.
bool bound_elsewhere(const qn_rpc_client_t* c, const qn_rpc_client_slot_t* s, uint32_t tx_id) {
    // Two bound calls on one tx_id would be ambiguous, because on_tx_event settles only the first
    // bound slot it finds for an id; bind refuses the second with CONFLICT.
    for (uint16_t i = 0; i < c->slot_count; ++i) {
        const qn_rpc_client_slot_t& o = c->slots[i];
        if (&o != s && o.state == QN_RPC_OP_BOUND && o.tx_id == tx_id) return true;
    }
    return false;
}

// The link error of a transmission that ended without its acknowledgement.
int32_t tx_error(const qn_event_t& e) {
    // An error carried by the event wins; otherwise a timeout maps to QN_ERR_NO_ACK and any other
    // end to QN_RPC_LINK_TX_FAILED.
    if (e.error != 0) return e.error;
    return e.kind == QN_EVENT_TX_TIMEOUT ? QN_ERR_NO_ACK : QN_RPC_LINK_TX_FAILED;
}

// Binds a call in state `from` (begun: its first transmission; sent: its request sent again) to
// a transmission.
int32_t bind(qn_rpc_client_t* c, uint32_t op, uint32_t tx_id, uint32_t from) {
    if (c == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(c)) return QN_RPC_ERR_NOT_INIT;
    if (op == 0 || tx_id == 0) return QN_RPC_ERR_ARG;
    qn_rpc_client_slot_t* s = find(c, op);
    if (s == nullptr) return QN_RPC_ERR_NOT_FOUND;
    // Checked after the lookup, so an unknown id reports NOT_FOUND and a known one in the wrong
    // state reports STATE.
    if (s->state != from) return QN_RPC_ERR_STATE;
    if (bound_elsewhere(c, s, tx_id)) return QN_RPC_ERR_CONFLICT;
    s->tx_id = tx_id;
    // A new transmission starts unconfirmed even if an earlier send was acknowledged.
    s->transmit_confirmed = 0;
    s->state = QN_RPC_OP_BOUND;
    // sends saturates at 255; binding from BEGUN takes it from 0 to 1 and each rebind raises it,
    // so on_tx_event reads sends > 1 as a request sent again.
    if (s->sends < UINT8_MAX) ++s->sends;
    return QN_RPC_OK;
}

// Time until the slot's timeout, 0 when already due (32-bit wrapping arithmetic).
inline uint32_t remaining(const qn_rpc_client_slot_t& s, uint32_t now) {
    // Example: start_ms 0xFFFFFFF0 and now 0x10 give elapsed 32 across the wrap, so a 100 ms
    // timeout has 68 left.
    const uint32_t elapsed = now - s.start_ms;
    return elapsed >= s.timeout_ms ? 0 : s.timeout_ms - elapsed;
}

}  // namespace

extern "C" {

const char* qn_rpc_err_str(int32_t code) {
    // Any code not listed here, whatever its source, falls to the default text.
    switch (code) {
        case QN_RPC_OK: return "ok";
        case QN_RPC_ERR_ARG: return "invalid argument";
        case QN_RPC_ERR_NOT_INIT: return "not initialized";
        case QN_RPC_ERR_NO_SLOT: return "no free slot";
        case QN_RPC_ERR_CONFLICT: return "operation conflict";
        case QN_RPC_ERR_NOT_FOUND: return "not found";
        case QN_RPC_ERR_STATE: return "invalid state";
        case QN_RPC_ERR_MISMATCH: return "response mismatch";
        case QN_RPC_ERR_TOO_LARGE: return "response too large";
        case QN_RPC_ERR_CACHE_FULL: return "response cache full";
        case QN_RPC_ERR_METADATA: return "malformed RPC metadata";
        case QN_RPC_ERR_SESSION: return "RPC session mismatch";
        case QN_RPC_ERR_IDS_EXHAUSTED: return "RPC operation identities exhausted";
        default: return "unknown rpc error";
    }
}

int32_t qn_rpc_client_init(qn_rpc_client_t* client, const qn_rpc_client_config_t* config) {
    // The response buffer must hold slot_count × response_capacity bytes, since each slot owns the
    // region at index × capacity.
    if (client == nullptr || config == nullptr || config->slots == nullptr ||
        config->slot_count == 0 || config->response_data == nullptr ||
        config->response_capacity == 0 ||
        config->response_data_size <
            static_cast<size_t>(config->slot_count) * config->response_capacity) {
        return QN_RPC_ERR_ARG;
    }
    // Both the client and the caller's slot array are zeroed, so init also discards every call an
    // earlier init left in them.
    std::memset(static_cast<void*>(client), 0, sizeof(*client));
    std::memset(static_cast<void*>(config->slots), 0,
                sizeof(qn_rpc_client_slot_t) * config->slot_count);
    client->slots = config->slots;
    client->response_data = config->response_data;
    client->slot_count = config->slot_count;
    client->response_capacity = config->response_capacity;
    // Begin serials start at 1 because a handle with serial 0 is refused as invalid.
    client->begin_serial = 1;
    // Operation id 0 is refused by every call, so a configured first id of 0 is taken as 1.
    client->next_operation_id = config->first_operation_id == 0 ? 1 : config->first_operation_id;
    client->tag = QN_RPC_CLIENT_TAG;
    return QN_RPC_OK;
}

int32_t qn_rpc_client_begin_with_id(qn_rpc_client_t* client, uint32_t operation_id,
                                    uint16_t request_id, uint16_t response_id, int32_t timeout_ms,
                                    uint32_t now_ms) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    // A timeout of 0 is allowed and means no timeout: poll and the deadline hint skip such calls,
    // and on_tx_event fails them instead of letting them wait.
    if (operation_id == 0 || request_id == 0 || response_id == 0 || timeout_ms < 0) {
        return QN_RPC_ERR_ARG;
    }
    // begin_serial reaches 0 only after wrapping, where new handles could not be told from invalid
    // ones; from then on no call can begin.
    if (client->begin_serial == 0) return QN_RPC_ERR_NO_SLOT;
    // Operation ids stay unique among slots in use, which keeps find unambiguous.
    if (find(client, operation_id) != nullptr) return QN_RPC_ERR_CONFLICT;
    for (uint16_t i = 0; i < client->slot_count; ++i) {
        qn_rpc_client_slot_t& s = client->slots[i];
        if (in_use(s)) continue;
        // The slot is value-initialised first so nothing from its last call (tx_id, sends, error,
        // response length) carries over.
        s = qn_rpc_client_slot_t{};
        s.begin_serial = client->begin_serial++;
        s.operation_id = operation_id;
        s.request_id = request_id;
        s.response_id = response_id;
        s.start_ms = now_ms;
        s.timeout_ms = static_cast<uint32_t>(timeout_ms);
        s.state = QN_RPC_OP_BEGUN;
        return QN_RPC_OK;
    }
    return QN_RPC_ERR_NO_SLOT;
}

int32_t qn_rpc_client_begin(qn_rpc_client_t* client, uint16_t request_id, uint16_t response_id,
                            int32_t timeout_ms, uint32_t now_ms, uint32_t* out_operation_id) {
    if (out_operation_id == nullptr) return QN_RPC_ERR_ARG;
    *out_operation_id = 0;
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    // next_operation_id becomes 0 once id 0xFFFFFFFF has been issued, and automatic ids then stop
    // rather than wrap.
    uint32_t candidate = client->next_operation_id;
    if (candidate == 0) return QN_RPC_ERR_IDS_EXHAUSTED;
    uint32_t attempts = 0;
    // Skips ids still held by slots: with next at 5 and ids 5 and 6 in use, the loop settles on 7
    // after two attempts.
    while (find(client, candidate) != nullptr) {
        ++attempts;
        ++candidate;
        if (attempts > client->slot_count) return QN_RPC_ERR_NO_SLOT;
        // Wrapping to 0 while skipping ends automatic ids as well.
        if (candidate == 0) return QN_RPC_ERR_IDS_EXHAUSTED;
    }
    const int32_t rc =
        qn_rpc_client_begin_with_id(client, candidate, request_id, response_id, timeout_ms, now_ms);
    if (rc != QN_RPC_OK) return rc;
    *out_operation_id = candidate;
    // Advanced only after a successful begin, so a failed begin does not use up ids.
    client->next_operation_id = candidate + 1;
    return QN_RPC_OK;
}

int32_t qn_rpc_client_bind_tx(qn_rpc_client_t* client, uint32_t operation_id, uint32_t tx_id) {
    // First binding: only a BEGUN call can be tied to a transmission, which moves it to BOUND.
    return bind(client, operation_id, tx_id, QN_RPC_OP_BEGUN);
}

int32_t qn_rpc_client_rebind_tx(qn_rpc_client_t* client, uint32_t operation_id, uint32_t tx_id) {
    // Sending a request again: only a SENT call can be rebound, and the new tx_id replaces the old
    // one.
    return bind(client, operation_id, tx_id, QN_RPC_OP_SENT);
}

int32_t qn_rpc_client_tx_completed(qn_rpc_client_t* client, uint32_t operation_id) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    if (operation_id == 0) return QN_RPC_ERR_ARG;
    qn_rpc_client_slot_t* s = find(client, operation_id);
    if (s == nullptr) return QN_RPC_ERR_NOT_FOUND;
    if (s->state != QN_RPC_OP_BEGUN) return QN_RPC_ERR_STATE;
    // Moves a begun call straight to SENT with no transmission id, so on_tx_event never matches
    // it; sends is set to 1 so a later rebind counts as a repeat.
    s->transmit_confirmed = 0;
    s->state = QN_RPC_OP_SENT;
    s->sends = 1;
    return QN_RPC_OK;
}

int32_t qn_rpc_client_link_failed(qn_rpc_client_t* client, uint32_t operation_id, int32_t error) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    // error must be nonzero so that the failed call keeps a reason.
    if (operation_id == 0 || error == 0) return QN_RPC_ERR_ARG;
    qn_rpc_client_slot_t* s = find(client, operation_id);
    if (s == nullptr) return QN_RPC_ERR_NOT_FOUND;
    // Only calls not yet sent can fail this way; a SENT call is refused with STATE.
    if (s->state != QN_RPC_OP_BEGUN && s->state != QN_RPC_OP_BOUND) return QN_RPC_ERR_STATE;
    s->error = error;
    s->state = QN_RPC_OP_FAILED;
    return QN_RPC_OK;
}

int32_t qn_rpc_client_on_tx_event(qn_rpc_client_t* client, const qn_event_t* event) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    // tx_id 0 is refused because bind never stores it, so it could match no slot.
    if (event == nullptr || event->tx_id == 0 ||
        (event->kind != QN_EVENT_TX_DONE && event->kind != QN_EVENT_TX_TIMEOUT &&
         event->kind != QN_EVENT_TX_FAILED)) {
        return QN_RPC_ERR_ARG;
    }
    for (uint16_t i = 0; i < client->slot_count; ++i) {
        qn_rpc_client_slot_t& s = client->slots[i];
        // Only BOUND slots match, so a call that already got its response, or was cancelled or
        // timed out, ignores a late event and the caller sees NOT_FOUND.
        if (s.state != QN_RPC_OP_BOUND || s.tx_id != event->tx_id) continue;
        if (event->kind == QN_EVENT_TX_DONE) {
            // A completed transmission confirms the call; the event's error is still copied and
            // may be 0.
            s.error = event->error;
            s.transmit_confirmed = 1;
            s.state = QN_RPC_OP_SENT;
        } else if (s.timeout_ms != 0 && (event->kind == QN_EVENT_TX_TIMEOUT || s.sends > 1)) {
            // No acknowledgement is no proof that the request was lost: the peer may have
            // executed it, with its acknowledgements or they and its response slow or lost on
            // the way back. The call waits on for the response until its own timeout, and a
            // response that does come is its outcome; the link error stays as the reason why
            // the call was never confirmed. The same holds for any end of a request sent
            // again: an earlier copy may have reached the peer. A call without a timeout has
            // nothing to end that wait, so it fails here.
            s.error = tx_error(*event);
            s.transmit_confirmed = 0;
            s.state = QN_RPC_OP_SENT;
        } else {
            // Reached when the call has no timeout, or when a first send ended with TX_FAILED.
            s.error = tx_error(*event);
            s.state = QN_RPC_OP_FAILED;
        }
        return QN_RPC_OK;
    }
    return QN_RPC_ERR_NOT_FOUND;
}

int32_t qn_rpc_client_on_response(qn_rpc_client_t* client, uint16_t response_id,
                                  uint32_t operation_id, int32_t status, const uint8_t* bytes,
                                  size_t length) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    if (operation_id == 0 || response_id == 0 || (length != 0 && bytes == nullptr)) {
        return QN_RPC_ERR_ARG;
    }
    qn_rpc_client_slot_t* s = find(client, operation_id);
    if (s == nullptr) return QN_RPC_ERR_NOT_FOUND;
    // The response id is checked before the state, so a response with the wrong id never changes
    // the slot.
    if (s->response_id != response_id) return QN_RPC_ERR_MISMATCH;
    // BOUND is accepted as well as SENT because a response can arrive before its transmission's
    // own completion event; that later event then finds no bound slot.
    if (s->state != QN_RPC_OP_BOUND && s->state != QN_RPC_OP_SENT) return QN_RPC_ERR_STATE;
    // An oversized response still ends the call, in ERROR with local_error TOO_LARGE and no bytes
    // stored, and the caller also gets TOO_LARGE.
    if (length > client->response_capacity) {
        s->local_error = QN_RPC_ERR_TOO_LARGE;
        s->state = QN_RPC_OP_ERROR;
        return QN_RPC_ERR_TOO_LARGE;
    }
    const auto index = static_cast<size_t>(s - client->slots);
    uint8_t* dst = client->response_data + index * client->response_capacity;
    // memmove tolerates a source that overlaps the slot's region, and the copy is skipped when the
    // bytes already sit there.
    if (length != 0 && dst != bytes) std::memmove(dst, bytes, length);
    s->response_length = length;
    s->response_status = status;
    // Status 0 is the only success; any other status ends in ERROR with response_status set and
    // local_error left 0.
    s->state = status == 0 ? QN_RPC_OP_OK : QN_RPC_OP_ERROR;
    return QN_RPC_OK;
}

int32_t qn_rpc_client_poll(qn_rpc_client_t* client, uint32_t now_ms, uint16_t* out_expired) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    if (out_expired == nullptr) return QN_RPC_ERR_ARG;
    uint16_t expired = 0;
    for (uint16_t i = 0; i < client->slot_count; ++i) {
        qn_rpc_client_slot_t& s = client->slots[i];
        // Calls without a timeout never expire here; they end only by response, failure or cancel.
        if (!is_open(s) || s.timeout_ms == 0) continue;
        // remaining is 0 once elapsed reaches the timeout, so a call expires at start_ms +
        // timeout_ms exactly.
        if (remaining(s, now_ms) == 0) {
            s.state = QN_RPC_OP_TIMED_OUT;
            ++expired;
        }
    }
    *out_expired = expired;
    return QN_RPC_OK;
}

int32_t qn_rpc_client_get_deadline_hint(const qn_rpc_client_t* client, uint32_t now_ms,
                                        uint32_t* out_ms) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    if (out_ms == nullptr) return QN_RPC_ERR_ARG;
    // The result is the smallest time left over open calls with a timeout; 0 means at least one is
    // already due and the next poll will expire it.
    uint32_t best = kNoDeadline;
    for (uint16_t i = 0; i < client->slot_count; ++i) {
        const qn_rpc_client_slot_t& s = client->slots[i];
        if (!is_open(s) || s.timeout_ms == 0) continue;
        const uint32_t r = remaining(s, now_ms);
        if (r < best) best = r;
    }
    *out_ms = best;
    return QN_RPC_OK;
}

int32_t qn_rpc_client_cancel(qn_rpc_client_t* client, uint32_t operation_id) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    if (operation_id == 0) return QN_RPC_ERR_ARG;
    qn_rpc_client_slot_t* s = find(client, operation_id);
    if (s == nullptr) return QN_RPC_ERR_NOT_FOUND;
    // Any call outside the final range can be cancelled, including a BOUND one; its transmission
    // is not touched here, and a later event for it finds no bound slot.
    if (is_final(*s)) return QN_RPC_ERR_STATE;
    s->state = QN_RPC_OP_CANCELLED;
    return QN_RPC_OK;
}

int32_t qn_rpc_client_get(const qn_rpc_client_t* client, uint32_t operation_id,
                          qn_rpc_client_result* out) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    if (operation_id == 0 || out == nullptr) return QN_RPC_ERR_ARG;
    const qn_rpc_client_slot_t* s = find(client, operation_id);
    if (s == nullptr) return QN_RPC_ERR_NOT_FOUND;
    snapshot(client, *s, out);
    return QN_RPC_OK;
}

int32_t qn_rpc_client_get_handle(const qn_rpc_client_t* client, uint32_t operation_id,
                                 qn_rpc_client_handle_t* out) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    if (operation_id == 0 || out == nullptr) return QN_RPC_ERR_ARG;
    const qn_rpc_client_slot_t* s = find(client, operation_id);
    if (s == nullptr) return QN_RPC_ERR_NOT_FOUND;
    *out = qn_rpc_client_handle_t{};
    out->client = client;
    out->begin_serial = s->begin_serial;
    // The slot index and begin_serial are captured so that handle calls skip the id search and
    // detect a slot that was released and reused.
    out->slot = static_cast<uint16_t>(s - client->slots);
    out->reserved = 0;
    return QN_RPC_OK;
}

int32_t qn_rpc_client_get_by_handle(const qn_rpc_client_t* client,
                                    const qn_rpc_client_handle_t* handle,
                                    qn_rpc_client_result* out) {
    if (out == nullptr || client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    qn_rpc_client_slot_t* s = nullptr;
    const int32_t rc = check_handle(client, handle, &s);
    if (rc != QN_RPC_OK) return rc;
    snapshot(client, *s, out);
    return QN_RPC_OK;
}

int32_t qn_rpc_client_cancel_handle(qn_rpc_client_t* client, const qn_rpc_client_handle_t* handle) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    qn_rpc_client_slot_t* s = nullptr;
    const int32_t rc = check_handle(client, handle, &s);
    if (rc != QN_RPC_OK) return rc;
    if (is_final(*s)) return QN_RPC_ERR_STATE;
    s->state = QN_RPC_OP_CANCELLED;
    return QN_RPC_OK;
}

int32_t qn_rpc_client_release_handle(qn_rpc_client_t* client,
                                     const qn_rpc_client_handle_t* handle) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    qn_rpc_client_slot_t* s = nullptr;
    const int32_t rc = check_handle(client, handle, &s);
    if (rc != QN_RPC_OK) return rc;
    // Only calls in the final range can be freed; zeroing the slot also clears begin_serial, so
    // every handle to this call stops matching.
    if (!is_final(*s)) return QN_RPC_ERR_STATE;
    *s = qn_rpc_client_slot_t{};
    return QN_RPC_OK;
}

int32_t qn_rpc_client_release(qn_rpc_client_t* client, uint32_t operation_id) {
    if (client == nullptr) return QN_RPC_ERR_ARG;
    if (!usable(client)) return QN_RPC_ERR_NOT_INIT;
    if (operation_id == 0) return QN_RPC_ERR_ARG;
    qn_rpc_client_slot_t* s = find(client, operation_id);
    if (s == nullptr) return QN_RPC_ERR_NOT_FOUND;
    // Same rule as release_handle, with the slot found by operation id.
    if (!is_final(*s)) return QN_RPC_ERR_STATE;
    *s = qn_rpc_client_slot_t{};
    return QN_RPC_OK;
}

}  // extern "C"
