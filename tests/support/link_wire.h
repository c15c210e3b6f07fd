// Test wire for link contexts: the arm link's configuration, storage sized for a configuration, a
// fake millisecond clock, a capture sink, a one-way wire that can drop, duplicate, reorder and
// flip bits of frames, a link end that owns its storage and collects its events, and a pair of
// link ends joined back to back.
//
//   veltor::test::LinkPair pair(veltor::test::arm_config(1), veltor::test::arm_config(2));
//   uint32_t id = 0;
//   qn_send_reliable(&pair.a.ctx, 0x10, data, n, pair.clock.now_ms, &id);
//   pair.run_until([&] { return !pair.b.received.empty(); });
#ifndef VELTOR_TESTS_SUPPORT_LINK_WIRE_H
#define VELTOR_TESTS_SUPPORT_LINK_WIRE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "link/quillnet.h"

namespace veltor::test {

using Bytes = std::vector<uint8_t>;

// The arm link's configuration (COBS, no CRC, 256-byte payloads, 2 retransmissions, 20 ms), or
// its framing with payloads and timers of a test's own.
qn_config_t arm_config(uint64_t session, uint16_t max_payload = 256, uint16_t max_retransmits = 2,
                       int32_t ack_timeout_ms = 20);

// Protocol timers on the real clock for tests whose peers run on threads of their own and whose
// timing is not what they check: generous for a loaded two-core machine, where a peer's thread can
// go unscheduled for a long while, so that they run out only for a frame or an answer that really
// never comes. An acknowledgement window, and a call's deadline.
inline constexpr int32_t kThreadedAckTimeoutMs = 5000;
inline constexpr int32_t kThreadedCallTimeoutMs = 30000;

// One frame as it travels under cfg's framing and CRC (a peer's frame for feeding by hand).
Bytes encode_frame(const qn_config_t& cfg, int32_t kind, uint8_t reliable, uint16_t msg_id,
                   uint64_t session, uint32_t seq, const Bytes& payload = {});

class FakeClock {
public:
    uint32_t now_ms = 0;
    qn_clock clock() { return qn_clock{&FakeClock::read, this}; }
    void advance(uint32_t ms) { now_ms += ms; }
    static uint32_t read(void* self) { return static_cast<FakeClock*>(self)->now_ms; }
};

// A transmit sink that records every frame offered and answers from a script.
class CaptureSink {
public:
    struct Record {
        uint32_t token;
        Bytes frame;
        int result;
    };
    std::vector<Record> offered;
    std::deque<int> script;                 // results for the next calls
    int default_result = QN_SINK_WRITTEN;   // once the script is used up
    // Called with every frame the sink took (result 0 or 1), e.g. to put it on a wire.
    std::function<void(const uint8_t*, size_t)> on_taken;

    int install(qn_ctx* ctx) { return qn_set_sink(ctx, &CaptureSink::sink, this); }
    static int sink(void* self, uint32_t token, const uint8_t* frame, size_t len);
    uint32_t last_token() const { return offered.empty() ? 0 : offered.back().token; }
    size_t taken_count() const;
};

struct WireFaults {
    double drop = 0;        // probability that a frame is lost
    double duplicate = 0;   // probability that a frame arrives twice
    double reorder = 0;     // probability that a frame is held back behind the next one
    double flip = 0;        // probability that one bit of a frame is inverted
    uint32_t seed = 1;
};

// One direction of a link. Frames pushed in come out at deliver(), into the receiving context's
// ring (through producer reservations, so nothing is lost when it is full), its unit queue, or
// qn_feed_unit; what does not fit stays queued for the next deliver().
class Wire {
public:
    explicit Wire(WireFaults f = {});
    void push(const uint8_t* frame, size_t len);
    void inject(const Bytes& raw);          // bytes or a unit that bypass the faults
    size_t deliver(qn_ctx* to);             // returns units (or byte chunks) handed over
    bool idle() const { return queue_.empty() && !held_; }

    WireFaults faults;
    int drop_next = 0;                      // lose the next n frames whatever the odds
    uint32_t dropped = 0, duplicated = 0, reordered = 0, flipped = 0, pushed = 0;

private:
    void enqueue(Bytes b);
    std::mt19937 rng_;
    std::deque<Bytes> queue_;
    Bytes held_frame_;
    bool held_ = false;
    size_t front_offset_ = 0;               // bytes of the front entry already in a ring
    bool chance(double p);
};

// The buffers of one link context, sized by qn_config_requirements for cfg; the receive ring gets
// at least min_ring bytes.
class LinkStorage {
public:
    explicit LinkStorage(const qn_config_t& cfg, size_t min_ring = 0);
    // Spans over the buffers; the ring is null when the framing has none.
    qn_storage_t storage();

    qn_requirements_t req{};
    Bytes tx_payload, tx_frame, ack_frame, rx_ring, rx_frame;
};

// A link context with its own storage, a capture sink and the events it reported.
class LinkEnd : public LinkStorage {
public:
    struct Event {
        qn_event_t ev;
        Bytes payload;
    };
    // unit_slots: 0 for no unit queue (raw and length-prefixed framing then use qn_feed_unit).
    explicit LinkEnd(const qn_config_t& cfg, uint8_t unit_slots = 0);
    LinkEnd(const LinkEnd&) = delete;
    LinkEnd& operator=(const LinkEnd&) = delete;

    // Polls until nothing is left; copies received payloads, releases received data and, when
    // auto_take is set, takes finished reliable transmissions into `taken`.
    int poll_all(uint32_t now);
    qn_rx_counters_t counters() const;

    qn_ctx ctx{};
    qn_config_t config{};
    Bytes units;
    CaptureSink sink;
    std::vector<Event> events;      // every event in order
    std::vector<Event> received;    // received data only
    std::vector<qn_tx_result_t> taken;
    bool auto_release = true;
    bool auto_take = true;
};

// Two link ends joined by a wire in each direction, driven by one fake clock.
class LinkPair {
public:
    LinkPair(const qn_config_t& a_cfg, const qn_config_t& b_cfg, WireFaults a_to_b = {},
             WireFaults b_to_a = {}, uint8_t unit_slots = 0);
    void step();                                    // deliver both ways, poll both ends
    // Steps (advancing the clock by ms_per_step after each) until pred holds; false if it never
    // did within max_steps.
    bool run_until(const std::function<bool()>& pred, int max_steps = 1000,
                   uint32_t ms_per_step = 1);

    FakeClock clock;
    LinkEnd a, b;
    Wire a_to_b, b_to_a;
};

}  // namespace veltor::test

#endif
