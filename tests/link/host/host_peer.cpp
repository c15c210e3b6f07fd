/*
 * A test peer built on a quillnet host executor that carries an RPC client and an RPC server over
 * the link's reliable messages. Outgoing frames pass through a sink that can drop them by count
 * before handing them to a queue or straight to a target peer. A synchronous call() enters through
 * s_call, which claims an Active slot and sends the request; each progress round retries unsent
 * requests, completes finished ones and sends one queued server response. Incoming reliable
 * messages with even ids are requests and are answered with the body reversed; odd ids are
 * responses. A test can also freeze the executor inside a progress round with
 * hold/wait_held/release.
 */
#include "host_peer.h"

#include <algorithm>
#include <cstring>

namespace veltor::test {

namespace {

using quillnet::host::Executor;

// Writes v big-endian into p[0..3], e.g. 0x01020304 becomes bytes 01 02 03 04.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Inverse of put32: rebuilds the value from four big-endian bytes.
uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// 64-bit FNV-1a over the request body, so two requests with the same ids but different bodies get
// different server keys.
uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace

// State for one call(). It lives on call()'s stack and reaches s_call through the user pointer;
// out points at the caller's RpcOutcome, which s_progress fills on completion.
struct HostPeer::CallContext {
    HostPeer* peer;
    uint16_t request_id;
    const uint8_t* body;
    size_t length;
    RpcOutcome* out;
};

namespace {

// Used twice, once for the storage and once for the executor, so both see the same session
// settings.
qn_config_t peer_config(const HostPeer::Options& o) {
    return arm_config(o.session, o.max_payload, o.max_retransmits, o.ack_timeout_ms);
}

}  // namespace

HostPeer::HostPeer(const Options& o) : storage_(peer_config(o), o.rx_ring_size) {
    const qn_config_t cfg = peer_config(o);
    const qn_storage_t st = storage_.storage();

    // Eight client slots and eight server pending and cache entries; request payloads never exceed
    // 256 bytes here.
    qn_rpc_client_config_t cc{client_slots_, 8, client_data_, sizeof client_data_, 256, 1};
    qn_rpc_client_init(&client_, &cc);
    qn_rpc_server_config_t sc{server_pending_, 8, server_cache_, 8, server_data_,
                              sizeof server_data_, 256, 0, 0, QN_RPC_CACHE_EVICT};
    qn_rpc_server_init(&server_, &sc);

    exec.initialize(cfg, st, o.clock);
    exec.setSink(&HostPeer::s_sink, this);
    quillnet::host::ExecutorHooks h;
    h.user = this;
    // Clears every Active slot without running its finish callback.
    h.quiesce = [](void* self) {
        for (Active& a : static_cast<HostPeer*>(self)->active_) a = Active{};
    };
    h.applicationProgress = &HostPeer::s_progress;
    h.applicationDeadline = &HostPeer::s_deadline;
    h.onEvent = &HostPeer::s_on_event;
    exec.setHooks(h);
    log_.reserve(4096);
}

HostPeer::~HostPeer() {
    // Releasing first wakes any progress round parked in a hold, so the executor is not left
    // blocked while stopping.
    release();
    exec.stop();
}

int HostPeer::start() { return exec.start(); }

std::vector<ReceivedMessage> HostPeer::log() const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
}

// Linear scan of the fixed counts_ table; an id never seen, or one dropped because the table was
// full, yields 0.
uint64_t HostPeer::received(uint16_t msg_id) const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    for (const Count& c : counts_) {
        if (c.id == msg_id) return c.n;
    }
    return 0;
}

void HostPeer::hold() {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    hold_ = true;
}

// Returns once a progress round has parked after hold(); calling it without hold() blocks until
// some later hold is reached.
void HostPeer::wait_held() {
    std::unique_lock<std::mutex> lock(hold_mutex_);
    hold_cv_.wait(lock, [&] { return holding_; });
}

void HostPeer::release() {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    hold_ = false;
    hold_cv_.notify_all();
}

// Blocks inside s_invokeRpc until the call completes or times out; the stack-held CallContext
// stays valid for that whole time.
RpcOutcome HostPeer::call(uint16_t request_id, const uint8_t* body, size_t length,
                          uint32_t timeout_ms) {
    RpcOutcome out;
    CallContext cc{this, request_id, body, length, &out};
    qn_rpc_sync_call_t call{&cc, &HostPeer::s_call};
    out.completion = Executor::s_invokeRpc(&exec, &call, timeout_ms);
    return out;
}

int HostPeer::s_call(void* user, uint32_t deadline, qn_rpc_finish_fn finish, void* finish_user,
                     uint8_t*) {
    auto* cc = static_cast<CallContext*>(user);
    HostPeer* p = cc->peer;
    const uint32_t now = p->exec.nowMs();
    // The signed difference tolerates clock wraparound: deadline 5 with now 0xFFFFFFF0 gives 21 ms
    // left.
    const auto left = static_cast<int32_t>(deadline - now);
    if (left <= 0) return QN_ERR_NO_ACK;
    // 248 bytes of body plus the 4-byte operation id fit the 256-byte send buffer.
    if (cc->length > 248) return QN_ERR_ARG;
    uint32_t op = 0;
    // The response id is request_id + 1, and s_on_event routes odd ids as responses.
    const int32_t rc = qn_rpc_client_begin(&p->client_, cc->request_id,
                                           static_cast<uint16_t>(cc->request_id + 1), left, now,
                                           &op);
    if (rc != QN_RPC_OK) return rc;
    for (Active& a : p->active_) {
        if (a.in_use) continue;
        a = Active{true, false, op, cc, finish, finish_user};
        p->send_request(p->exec.context(), a, now);
        p->open_calls.fetch_add(1);
        return QN_OK;
    }
    // No free Active slot, so the client operation is undone before reporting busy.
    qn_rpc_client_cancel(&p->client_, op);
    qn_rpc_client_release(&p->client_, op);
    return QN_ERR_BUSY;
}

// Sends the operation id followed by the body. It returns false only on QN_ERR_BUSY, leaving sent
// false so s_progress retries. Any other failure is handed to the client as a link failure and
// counts as done.
bool HostPeer::send_request(qn_ctx& ctx, Active& a, uint32_t now) {
    uint8_t buf[256];
    put32(buf, a.op);
    if (a.ctx->length != 0) std::memcpy(buf + 4, a.ctx->body, a.ctx->length);
    uint32_t tx = 0;
    const int rc = qn_send_reliable(&ctx, a.ctx->request_id, buf, 4 + a.ctx->length, now, &tx);
    if (rc == QN_ERR_BUSY) return false;  // the slot frees with the next transmit event
    a.sent = true;
    if (rc == QN_OK) {
        qn_rpc_client_bind_tx(&client_, a.op, tx);
    } else {
        qn_rpc_client_link_failed(&client_, a.op, rc);
    }
    return true;
}

void HostPeer::finish(Active& a, const qn_rpc_completion_t& c) {
    // The callback and its user are copied out before the slot is cleared, so the slot is already
    // free and open_calls already decremented when the callback runs.
    const qn_rpc_finish_fn fn = a.finish;
    void* user = a.finish_user;
    a = Active{};
    open_calls.fetch_sub(1);
    fn(user, &c);
}

int HostPeer::s_sink(void* user, uint32_t, const uint8_t* frame, size_t length) {
    auto* p = static_cast<HostPeer*>(user);
    // Frames are numbered from 1; with drop_first 2 and drop_every 5, frames 1, 2, 5, 10 and so on
    // are dropped.
    const uint64_t n = p->frames_out.fetch_add(1) + 1;
    const uint32_t every = p->drop_every.load();
    if (n <= p->drop_first.load() || (every != 0 && n % every == 0)) {
        p->frames_dropped.fetch_add(1);
        return QN_SINK_WRITTEN;  // lost on the wire
    }
    // A queue, when set, takes precedence over direct delivery to target_.
    if (p->queue_ != nullptr) {
        p->queue_->push(frame, length);
    } else if (p->target_ != nullptr) {
        size_t consumed = 0;
        p->target_->feedBytes(frame, length, consumed);
    }
    return QN_SINK_WRITTEN;
}

int HostPeer::s_on_event(void* user, qn_ctx& ctx, const qn_event_t& ev, uint32_t now) {
    auto* p = static_cast<HostPeer*>(user);
    switch (ev.kind) {
        case QN_EVENT_DATA: {
            {
                std::lock_guard<std::mutex> lock(p->log_mutex_);
                // The first slot matching the id or still empty is claimed; if every slot holds
                // another id, the message goes uncounted.
                for (Count& c : p->counts_) {
                    if (c.id == ev.msg_id || c.id == 0) {
                        c.id = ev.msg_id;
                        ++c.n;
                        break;
                    }
                }
                // The log is capped at 100000 entries, and each payload is cut to the size of
                // m.data.
                if (p->record.load() && p->log_.size() < 100000) {
                    ReceivedMessage m;
                    m.msg_id = ev.msg_id;
                    m.length = static_cast<uint16_t>(std::min<size_t>(ev.len, sizeof m.data));
                    std::memcpy(m.data, ev.payload, m.length);
                    p->log_.push_back(m);
                }
            }
            // Signalled after the log lock is released.
            p->signal.changed();
            return 0;
        }
        case QN_EVENT_RELIABLE_DATA:
            if ((ev.msg_id & 1) == 0) {
                p->on_request(ctx, ev, now);
            } else {
                p->on_response(ev);
            }
            return 0;
        default: {
            // Transmit events go to the server first, then the client. Returning 1 means an RPC
            // layer owned the transmission and its result was taken here.
            int32_t rc = qn_rpc_server_on_tx_event(&p->server_, &ev);
            if (rc != QN_RPC_OK) rc = qn_rpc_client_on_tx_event(&p->client_, &ev);
            if (rc != QN_RPC_OK) return 0;  // not an RPC transmission: the pump takes it
            qn_tx_result_t res{};
            qn_tx_take(&ctx, ev.tx_id, &res);
            return 1;
        }
    }
}

void HostPeer::s_cancel_tx(void* user, uint32_t tx_id) {
    qn_tx_cancel(static_cast<qn_ctx*>(user), tx_id);
}

void HostPeer::on_request(qn_ctx& ctx, const qn_event_t& ev, uint32_t now) {
    // A request needs the 4-byte operation id, and its body may be at most 248 bytes.
    if (ev.len < 4 || ev.len > 4 + 248) return;
    const uint8_t* body = ev.payload + 4;
    const size_t blen = ev.len - 4;
    // A change of peer session is reported to the server, which may cancel transmissions through
    // s_cancel_tx.
    if (ev.peer_session != peer_session_) {
        qn_rpc_peer_observation_t obs{};
        qn_rpc_peer_observe(&server_, &peer_session_, ev.peer_session, &HostPeer::s_cancel_tx,
                            &ctx, &obs);
    }
    const qn_rpc_request_key_t key{get32(ev.payload), ev.msg_id,
                                   static_cast<uint16_t>(ev.msg_id + 1), fnv1a(body, blen),
                                   ev.peer_session};
    uint32_t outcome = 0;
    qn_rpc_server_reservation_t res{};
    qn_rpc_server_response_t cached{};
    if (qn_rpc_server_begin(&server_, &key, now, &outcome, &res, &cached) != QN_RPC_OK) return;
    if (outcome != QN_RPC_BEGIN_NEW) return;  // duplicates wait, cached answers go out again
    handled.fetch_add(1);
    uint8_t buf[256];
    // The reply is the operation id, a status and the reversed body: body 01 02 03 gives status 0
    // and 03 02 01, while a body starting with 0xEE gives status 7.
    const int32_t status = (blen != 0 && body[0] == 0xEE) ? 7 : 0;
    put32(buf, key.operation_id);
    put32(buf + 4, static_cast<uint32_t>(status));
    for (size_t i = 0; i < blen; ++i) buf[8 + i] = body[blen - 1 - i];
    qn_rpc_server_response_t resp{};
    // The response is only queued here; s_progress sends it.
    qn_rpc_server_complete(&server_, &res, status, buf, 8 + blen, now, &resp);
}

void HostPeer::on_response(const qn_event_t& ev) {
    // A response carries the operation id, a signed status and then the payload from byte 8.
    if (ev.len < 8) return;
    qn_rpc_client_on_response(&client_, ev.msg_id, get32(ev.payload),
                              static_cast<int32_t>(get32(ev.payload + 4)), ev.payload + 8,
                              ev.len - 8);
}

bool HostPeer::s_progress(void* user, qn_ctx& ctx, uint32_t now) {
    auto* p = static_cast<HostPeer*>(user);
    {
        std::unique_lock<std::mutex> lock(p->hold_mutex_);
        // Parks the executor thread here until release(), telling wait_held once it is parked.
        if (p->hold_) {
            p->holding_ = true;
            p->hold_cv_.notify_all();
            p->hold_cv_.wait(lock, [&] { return !p->hold_; });
            p->holding_ = false;
        }
    }
    p->progress_rounds.fetch_add(1);
    bool work = false;
    uint16_t expired = 0;
    qn_rpc_client_poll(&p->client_, now, &expired);
    work = expired != 0;

    for (Active& a : p->active_) {
        if (!a.in_use) continue;
        if (!a.sent) work |= p->send_request(ctx, a, now);
        qn_rpc_client_result r{};
        // States ordered below QN_RPC_OP_OK are treated as still in flight.
        if (qn_rpc_client_get(&p->client_, a.op, &r) != QN_RPC_OK || r.state < QN_RPC_OP_OK) {
            continue;
        }
        RpcOutcome* out = a.ctx->out;
        out->status = r.response_status;
        // A response longer than out->response is truncated.
        out->length = std::min(r.response_length, sizeof out->response);
        if (out->length != 0) std::memcpy(out->response, r.response, out->length);
        qn_rpc_completion_t c{};
        switch (r.state) {
            case QN_RPC_OP_OK: c.kind = 0; break;
            case QN_RPC_OP_ERROR:
                c.kind = 1;
                // A local error takes precedence over the server's status as the error code.
                c.code = r.local_error != 0 ? r.local_error : r.response_status;
                break;
            case QN_RPC_OP_TIMED_OUT: c.kind = QN_RPC_COMPLETION_TIMED_OUT; break;
            case QN_RPC_OP_CANCELLED:
                c.kind = QN_RPC_COMPLETION_CANCELLED;
                c.code = QN_ERR_CANCELLED;
                break;
            default:
                c.kind = QN_RPC_COMPLETION_FAILED;
                c.code = r.error;
                break;
        }
        qn_rpc_client_release(&p->client_, a.op);
        p->finish(a, c);
        work = true;
    }

    qn_rpc_server_response_t resp{};
    // At most one server response is sent per round; one that cannot be sent is deferred to a
    // later round.
    if (qn_rpc_server_response_acquire(&p->server_, &resp) == QN_RPC_OK) {
        uint32_t tx = 0;
        if (qn_send_reliable(&ctx, resp.key.response_id, resp.data, resp.length, now, &tx) ==
            QN_OK) {
            qn_rpc_server_response_submitted(&p->server_, &resp, tx);
            work = true;
        } else {
            qn_rpc_server_response_defer(&p->server_, &resp);
        }
    }
    p->last_round_now.store(now);
    return work;
}

// Returns the earlier of the client and server deadline hints; each starts at QN_NO_DEADLINE.
uint32_t HostPeer::s_deadline(const void* user, uint32_t now) {
    const auto* p = static_cast<const HostPeer*>(user);
    uint32_t c = QN_NO_DEADLINE, s = QN_NO_DEADLINE;
    qn_rpc_client_get_deadline_hint(&p->client_, now, &c);
    qn_rpc_server_get_deadline_hint(&p->server_, now, &s);
    return std::min(c, s);
}

}  // namespace veltor::test
