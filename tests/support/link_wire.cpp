/*
 * Provides the pieces a link test needs: a fixed arm configuration, hand-built frames, a scripted
 * transmit sink, a one-way wire with random faults, and link ends that own their buffers. A
 * LinkPair joins two ends by pointing each end's sink at a Wire toward the other end. step() then
 * delivers whatever the wires hold and polls both contexts. run_until repeats step() and advances
 * the shared fake clock between steps.
 */
#include "tests/support/link_wire.h"

#include <algorithm>
#include <cstring>

namespace veltor::test {

// Starts from a zeroed config, so any field not set here is zero; framing is always COBS and CRC
// always off, whatever the arguments.
qn_config_t arm_config(uint64_t session, uint16_t max_payload, uint16_t max_retransmits,
                       int32_t ack_timeout_ms) {
    qn_config_t c{};
    c.max_payload = max_payload;
    c.framing = QN_FRAMING_COBS;
    c.crc_kind = QN_CRC_NONE;
    c.session_id = session;
    c.max_retransmits = max_retransmits;
    c.ack_timeout_ms = ack_timeout_ms;
    c.max_unit = 0;
    return c;
}

Bytes encode_frame(const qn_config_t& cfg, int32_t kind, uint8_t reliable, uint16_t msg_id,
                   uint64_t session, uint32_t seq, const Bytes& payload) {
    qn_frame_t f{kind, cfg.crc_kind, reliable, msg_id, session, seq,
                 payload.empty() ? nullptr : payload.data(), payload.size()};
    // The output buffer is twice the largest raw frame; any encoding failure yields an empty
    // Bytes.
    Bytes out(QN_MAX_RAW_FRAME * 2);
    size_t n = 0;
    if (qn_frame_encode(&f, cfg.framing, out.data(), out.size(), &n) != QN_OK) return {};
    out.resize(n);
    return out;
}

// Each offer is recorded, refused ones included; only WRITTEN or IN_FLIGHT results reach on_taken,
// so a refused frame never goes onto a wire.
int CaptureSink::sink(void* self, uint32_t token, const uint8_t* frame, size_t len) {
    auto* s = static_cast<CaptureSink*>(self);
    int result = s->default_result;
    if (!s->script.empty()) {
        result = s->script.front();
        s->script.pop_front();
    }
    s->offered.push_back(Record{token, Bytes(frame, frame + len), result});
    if ((result == QN_SINK_WRITTEN || result == QN_SINK_IN_FLIGHT) && s->on_taken)
        s->on_taken(frame, len);
    return result;
}

size_t CaptureSink::taken_count() const {
    return static_cast<size_t>(std::count_if(offered.begin(), offered.end(), [](const Record& r) {
        return r.result == QN_SINK_WRITTEN || r.result == QN_SINK_IN_FLIGHT;
    }));
}

Wire::Wire(WireFaults f) : faults(f), rng_(f.seed) {}

// A probability of zero or less returns without drawing, so faults left at zero do not advance the
// random sequence.
bool Wire::chance(double p) {
    if (p <= 0) return false;
    return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

// A held frame is queued right behind the next frame: push A (held), then push B, and the queue
// gets B, A.
void Wire::enqueue(Bytes b) {
    queue_.push_back(std::move(b));
    if (held_) {
        queue_.push_back(std::move(held_frame_));
        held_ = false;
    }
}

// drop_next is consumed before any random draw. The draws then run in order: drop, flip,
// duplicate, reorder.
void Wire::push(const uint8_t* frame, size_t len) {
    ++pushed;
    if (drop_next > 0) {
        --drop_next;
        ++dropped;
        return;
    }
    if (chance(faults.drop)) {
        ++dropped;
        return;
    }
    Bytes b(frame, frame + len);
    if (!b.empty() && chance(faults.flip)) {
        ++flipped;
        // Keep the COBS delimiter: a flipped frame should be damaged, not split.
        const size_t body = b.back() == 0 && b.size() > 1 ? b.size() - 1 : b.size();
        b[rng_() % body] ^= static_cast<uint8_t>(1u << (rng_() % 8));
    }
    const bool dup = chance(faults.duplicate);
    // Only one frame is held at a time. A duplicate of a held frame is queued at once, so the copy
    // arrives before the next frame and the original after it.
    if (!held_ && chance(faults.reorder)) {
        ++reordered;
        held_frame_ = b;
        held_ = true;
        if (dup) {
            ++duplicated;
            enqueue(b);
        }
        return;
    }
    if (dup) {
        ++duplicated;
        queue_.push_back(b);
    }
    enqueue(std::move(b));
}

void Wire::inject(const Bytes& raw) { queue_.push_back(raw); }

size_t Wire::deliver(qn_ctx* to) {
    size_t handed = 0;
    while (!queue_.empty()) {
        Bytes& front = queue_.front();
        if (to->config.framing == QN_FRAMING_COBS) {
            qn_rx_span_t span{};
            if (qn_rx_reserve(to, &span) != QN_OK) break;
            // A COBS entry may span several reservations; front_offset_ marks how far it got, and
            // each chunk counts as handed.
            const size_t n = std::min(span.len, front.size() - front_offset_);
            if (n != 0) std::memcpy(span.data, front.data() + front_offset_, n);
            qn_rx_commit(to, n);
            // The zero-length commit still runs before stopping, so the reservation is always
            // closed.
            if (n == 0) break;  // ring full: the rest waits
            front_offset_ += n;
            ++handed;
            if (front_offset_ < front.size()) continue;
        } else if (to->rx_units.initialised) {
            qn_rx_unit_slot_t slot{};
            // Empty units are dropped without being counted.
            if (front.empty()) {
                queue_.pop_front();
                continue;
            }
            if (qn_rx_unit_claim(to, std::min(front.size(), to->rx_units.unit_size), &slot) !=
                QN_OK)
                break;
            const size_t n = std::min(front.size(), slot.len);
            std::memcpy(slot.data, front.data(), n);
            qn_rx_unit_commit(to, &slot, n);
            ++handed;
        } else {
            const int rc = qn_feed_unit(to, front.data(), front.size());
            // Any other result, error or not, consumes the frame and counts it.
            if (rc == QN_ERR_NO_ROOM) break;  // an event is pending: try again later
            ++handed;
        }
        queue_.pop_front();
        front_offset_ = 0;
    }
    return handed;
}

LinkStorage::LinkStorage(const qn_config_t& cfg, size_t min_ring) {
    qn_config_requirements(&cfg, &req);
    tx_payload.resize(req.payload_size);
    tx_frame.resize(req.tx_frame_size);
    ack_frame.resize(req.ack_frame_size);
    rx_ring.resize(std::max(req.rx_ring_size, min_ring));
    rx_frame.resize(req.rx_frame_size);
}

qn_storage_t LinkStorage::storage() {
    qn_storage_t st{};
    st.tx_payload = {tx_payload.data(), tx_payload.size()};
    st.tx_frame = {tx_frame.data(), tx_frame.size()};
    st.ack_frame = {ack_frame.data(), ack_frame.size()};
    // An empty ring is passed as a null span rather than a pointer to no data.
    st.rx_ring = {rx_ring.empty() ? nullptr : rx_ring.data(), rx_ring.size()};
    st.rx_frame = {rx_frame.data(), rx_frame.size()};
    return st;
}

LinkEnd::LinkEnd(const qn_config_t& cfg, uint8_t unit_slots) : LinkStorage(cfg), config(cfg) {
    const qn_storage_t st = storage();
    qn_init(&ctx, &config, &st);
    sink.install(&ctx);
    // A unit queue is built only for non-COBS framing with nonzero slots, each slot rx_frame_size
    // bytes; 4 slots of 300 bytes give a 1200-byte buffer.
    if (unit_slots != 0 && config.framing != QN_FRAMING_COBS) {
        const size_t unit = req.rx_frame_size;
        units.resize(unit * unit_slots);
        qn_rx_unit_queue_config_t uq{units.data(), units.size(), unit, unit_slots};
        qn_rx_unit_queue_init(&ctx, &uq);
    }
}

int LinkEnd::poll_all(uint32_t now) {
    int polled = 0;
    for (;;) {
        qn_event_t ev{};
        const int rc = qn_poll(&ctx, now, &ev);
        if (rc != QN_OK) return polled;
        ++polled;
        // The payload is copied before qn_event_release runs; an event with a null payload gets an
        // empty copy.
        Event e{ev, Bytes(ev.payload, ev.payload + (ev.payload ? ev.len : 0))};
        events.push_back(e);
        if (ev.kind == QN_EVENT_DATA || ev.kind == QN_EVENT_RELIABLE_DATA) {
            received.push_back(e);
            if (auto_release) qn_event_release(&ctx, &ev);
        } else if (ev.tx_id != 0 && auto_take) {
            qn_tx_result_t r{};
            if (qn_tx_take(&ctx, ev.tx_id, &r) == QN_OK) taken.push_back(r);
        }
    }
}

qn_rx_counters_t LinkEnd::counters() const {
    qn_rx_counters_t c{};
    qn_rx_get_counters(&ctx, &c);
    return c;
}

LinkPair::LinkPair(const qn_config_t& a_cfg, const qn_config_t& b_cfg, WireFaults ab,
                   WireFaults ba, uint8_t unit_slots)
    : a(a_cfg, unit_slots), b(b_cfg, unit_slots), a_to_b(ab), b_to_a(ba) {
    // The callbacks capture this, so a frame the sink takes is pushed onto the wire during the
    // send or poll that offered it.
    a.sink.on_taken = [this](const uint8_t* f, size_t n) { a_to_b.push(f, n); };
    b.sink.on_taken = [this](const uint8_t* f, size_t n) { b_to_a.push(f, n); };
}

// Delivery happens before polling, so frames sent during these polls arrive on the next step.
void LinkPair::step() {
    a_to_b.deliver(&b.ctx);
    b_to_a.deliver(&a.ctx);
    a.poll_all(clock.now_ms);
    b.poll_all(clock.now_ms);
}

// pred is checked after each step, before the clock moves; the last check runs after the final
// advance without a step.
bool LinkPair::run_until(const std::function<bool()>& pred, int max_steps, uint32_t ms_per_step) {
    for (int i = 0; i < max_steps; ++i) {
        step();
        if (pred()) return true;
        clock.advance(ms_per_step);
    }
    return pred();
}

}  // namespace veltor::test
