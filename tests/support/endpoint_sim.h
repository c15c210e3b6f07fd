// The protocol endpoint joined to a threaded simulated controller through the endpoint's byte
// path: the endpoint's transmit sink feeds the controller, the controller's output feeds the
// endpoint. Both run their own executor threads, as a connection and a controller would. The
// endpoint draws a fixed session value, so its operation ids are known in advance.
//
//   EndpointSim f;                          // both started; f.ok() says the set-up worked
//   f.acquire();                            // a 2000 ms lease: Ok once held
//   auto s = f.ep.home(1000);
//   EXPECT_EQ(f.finish(s), Status::Ok);     // waits, takes
//   f.sim.commands();                       // what reached the controller
//   f.sent(0x6209);                         // the lease requests as the endpoint sent them
#ifndef VELTOR_TESTS_SUPPORT_ENDPOINT_SIM_H
#define VELTOR_TESTS_SUPPORT_ENDPOINT_SIM_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link/qn_frame.h"
#include "sdk/okp_endpoint.h"
#include "sdk/okp_endpoint_internal.h"
#include "tests/support/sim_controller.h"

namespace veltor::test {

using namespace std::chrono_literals;
using detail::OkpArmStatusSnapshot;
using detail::OkpControlLease;
using detail::OkpEndpointStatus;
using detail::OkpLeaseState;
using detail::OkpOperationResult;
using detail::OkpOperationState;
using detail::OkpQuillnetEndpoint;
using detail::OkpQuillnetEndpointConfig;
using detail::OkpSubmitResult;

// Generous for a loaded two-core machine: only a failing test ever waits this long.
inline constexpr auto kLong = 30s;

// A random source that always draws the value its user pointer points at.
inline int fixed_random(const void* user, uint64_t* out) {
    *out = *static_cast<const uint64_t*>(user);
    return 0;
}

inline OkpQuillnetEndpointConfig endpoint_config(const uint64_t* drawn, int32_t ack_timeout_ms = 20) {
    OkpQuillnetEndpointConfig c;
    c.random = &fixed_random;
    c.random_user = const_cast<uint64_t*>(drawn);
    c.max_retransmits = 2;
    c.ack_timeout_ms = ack_timeout_ms;
    return c;
}

// Polls pred until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLong) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What the endpoint's callbacks delivered, on its executor thread.
class Telemetry {
public:
    static void on_status(void* self, const OkpArmStatusSnapshot& s) noexcept {
        auto* t = static_cast<Telemetry*>(self);
        std::lock_guard<std::mutex> lock(t->mutex_);
        t->statuses_.push_back(s);
        t->changed_.notify_all();
    }
    static void on_diagnostics(void* self, const ArmDiagnostics& d) noexcept {
        auto* t = static_cast<Telemetry*>(self);
        std::lock_guard<std::mutex> lock(t->mutex_);
        t->diagnostics_.push_back(d);
        t->changed_.notify_all();
    }
    std::vector<OkpArmStatusSnapshot> statuses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    std::vector<ArmDiagnostics> diagnostics() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return diagnostics_;
    }
    bool wait_statuses(size_t n, std::chrono::milliseconds limit = kLong) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return statuses_.size() >= n; });
    }
    bool wait_diagnostics(size_t n, std::chrono::milliseconds limit = kLong) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return diagnostics_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<OkpArmStatusSnapshot> statuses_;
    std::vector<ArmDiagnostics> diagnostics_;
};

inline SimController::Options threaded_sim(SimController::Options o = {}) {
    o.threaded = true;
    return o;
}

// A data frame the endpoint handed to its sink, and when: the endpoint's own millisecond clock,
// read as the sink took it (so never before the executor round that sent it began).
struct SentFrame {
    uint32_t at_ms = 0;
    uint16_t message_id = 0;
    uint32_t seq = 0;  // the link's sequence number (a retransmission repeats it); 0 unreliable
    Bytes payload;
};

// The requests as they were first sent: one sent again under the same operation id (its answer
// was slow to come) is the same bytes, and is left out. For SimMessage and SentFrame.
template <class Message>
std::vector<Message> first_sendings(const std::vector<Message>& all) {
    std::vector<Message> out;
    for (const Message& m : all) {
        if (std::none_of(out.begin(), out.end(),
                         [&](const Message& o) { return o.payload == m.payload; })) {
            out.push_back(m);
        }
    }
    return out;
}

class EndpointSim {
public:
    struct Options {
        SimController::Options sim{};
        uint64_t drawn = 1;          // the endpoint's session value
        int32_t ack_timeout_ms = 20;
        bool start = true;           // start both at construction
    };

    EndpointSim() : EndpointSim(Options{}) {}
    explicit EndpointSim(const Options& o) : drawn_(o.drawn), sim(threaded_sim(o.sim)) {
        sim.set_output([this](const uint8_t* data, size_t length) { to_endpoint(data, length); });
        ok_ = ep.initialize(endpoint_config(&drawn_, o.ack_timeout_ms)) == OkpEndpointStatus::Ok &&
              ep.setSink(&EndpointSim::s_sink, this) == OkpEndpointStatus::Ok &&
              ep.setCallbacks(&Telemetry::on_status, &Telemetry::on_diagnostics, &telemetry) ==
                  OkpEndpointStatus::Ok;
        if (ok_ && o.start) ok_ = start();
    }
    ~EndpointSim() {
        // The controller's thread feeds the endpoint and the endpoint's feeds the controller:
        // stop one, then the other; a stopped side refuses what the other still hands it.
        sim.stop();
        ep.stop();
    }
    EndpointSim(const EndpointSim&) = delete;
    EndpointSim& operator=(const EndpointSim&) = delete;

    // Set-up (and start, when asked for) succeeded.
    bool ok() const { return ok_; }

    bool start() { return sim.start() == QN_OK && ep.start() == OkpEndpointStatus::Ok; }

    // Waits for a submitted call and takes it.
    OkpEndpointStatus finish(OkpSubmitResult s, OkpOperationResult* out = nullptr,
                             std::chrono::milliseconds wait = kLong) {
        if (s.status != OkpEndpointStatus::Ok) return s.status;
        OkpOperationResult r;
        const OkpEndpointStatus w = ep.waitOperation(s.id, wait, r);
        if (w == OkpEndpointStatus::Busy) {
            if (out != nullptr) *out = r;
            return w;
        }
        const OkpEndpointStatus t = ep.takeOperation(s.id, r);
        if (out != nullptr) *out = r;
        return t;
    }

    // Acquires a lease: Ok once it is held. A short one may be on its way to its renewal by the
    // time this thread looks, and holds the token all the same.
    OkpEndpointStatus acquire(uint32_t lease_ms = 2000) {
        const OkpEndpointStatus s = finish(ep.acquireControlLease(lease_ms, 1000));
        if (s != OkpEndpointStatus::Ok) return s;
        const OkpLeaseState held = ep.controlLease().state;
        return held == OkpLeaseState::Held || held == OkpLeaseState::RenewQueued ||
                       held == OkpLeaseState::Renewing
                   ? s
                   : OkpEndpointStatus::Failed;
    }

    // Acquires a lease (granted as `fault` has it, answered once `behind` has been called while
    // the acquire is with the controller): Ok once granted, and the call `behind` submitted in
    // `call`. The executor starts that call in the round that completes the grant, so it runs
    // before any renewal can fall due, however late the test's thread goes on.
    OkpEndpointStatus acquire_with_a_call_behind(uint32_t lease_ms, SimFault fault,
                                                 const std::function<OkpSubmitResult()>& behind,
                                                 OkpSubmitResult& call) {
        fault.kind = SimFault::kNeverAnswer;
        sim.script(OKP_ARM_RPC_acquire_control_lease, fault);
        const uint64_t before = sim.requests(OKP_ARM_RPC_acquire_control_lease);
        const OkpSubmitResult acquire = ep.acquireControlLease(lease_ms, 20000);
        if (acquire.status != OkpEndpointStatus::Ok) return acquire.status;
        const bool arrived = sim.wait_for(
            [&] { return sim.requests(OKP_ARM_RPC_acquire_control_lease) == before + 1; });
        call = behind();
        sim.release_held();
        const OkpEndpointStatus s = finish(acquire);
        return arrived ? s : OkpEndpointStatus::Failed;
    }

    // The endpoint's frames go to the controller; a `hold` blocks them at the sink (busy) while
    // it lasts, as a wire that cannot take more would.
    std::atomic<bool> hold{false};
    std::atomic<uint64_t> offers{0};          // frames the sink was offered, held ones too
    std::atomic<uint64_t> frames_to_sim{0};

    // The data frames with this message id that the sink took, in order (a retransmission too).
    std::vector<SentFrame> sent(uint16_t message_id) const {
        std::lock_guard<std::mutex> lock(sent_mutex_);
        std::vector<SentFrame> out;
        for (const SentFrame& s : sent_) {
            if (s.message_id == message_id) out.push_back(s);
        }
        return out;
    }

private:
    static int s_sink(void* self, uint32_t, const uint8_t* frame, size_t length) {
        auto* f = static_cast<EndpointSim*>(self);
        f->offers.fetch_add(1);
        if (f->hold.load()) return QN_SINK_BUSY;
        f->frames_to_sim.fetch_add(1);
        f->record(frame, length);
        f->sim.feed(frame, length);
        return QN_SINK_WRITTEN;
    }
    // The sink's frames are COBS-encoded and end in their delimiter; acknowledgements are left out.
    void record(const uint8_t* frame, size_t length) {
        const uint32_t at = detail::s_nowMs();
        if (length < 2) return;
        Bytes raw(frame, frame + length - 1);
        size_t n = 0;
        qn_frame_view_t v{};
        if (qn_cobs_decode_in_place(raw.data(), raw.size(), &n) != 0 ||
            qn_frame_decode(raw.data(), n, QN_CRC_NONE, &v) != 0 || v.kind != QN_FRAME_DATA) {
            return;
        }
        std::lock_guard<std::mutex> lock(sent_mutex_);
        sent_.push_back({at, v.msg_id, v.seq, Bytes(v.payload, v.payload + v.payload_len)});
    }
    // As a connection feeds a byte transport: what the ring cannot take now is dropped.
    void to_endpoint(const uint8_t* data, size_t length) {
        size_t done = 0;
        while (done < length) {
            size_t consumed = 0;
            const OkpEndpointStatus s = ep.feedBytes(data + done, length - done, consumed);
            done += consumed;
            if (s != OkpEndpointStatus::Ok || consumed == 0) return;
        }
    }

    uint64_t drawn_;
    bool ok_ = false;
    mutable std::mutex sent_mutex_;
    std::vector<SentFrame> sent_;

public:
    OkpQuillnetEndpoint ep;
    Telemetry telemetry;
    SimController sim;
};

}  // namespace veltor::test

#endif
