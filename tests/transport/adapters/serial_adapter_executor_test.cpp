// The serial link adapter driven as the SDK drives it: attached to an endpoint whose host executor
// runs the pump on its worker thread (service first in every step, the deadline hint before every
// sleep, quiesce at stop), against a plain link context on the pty's master.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "link/host/executor.h"
#include "tests/transport/adapters/serial_adapter_fixture.h"

namespace {

using namespace sa_test;
using quillnet::host::Executor;
using serial_test::DeviceLink;

// An endpoint with a serial adapter and an executor. Test threads queue sends and read what the
// worker recorded; everything the worker touches is guarded.
class ExecutorSide {
public:
    struct Received {
        uint32_t kind;
        uint16_t msg_id;
        Bytes payload;
    };

    explicit ExecutorSide(const qn_config_t& cfg) : storage_(cfg) {
        const qn_storage_t st = storage_.storage();
        qn_pump_hooks app{};
        app.app_user = this;
        app.progress = &ExecutorSide::s_progress;
        app.on_event = &ExecutorSide::s_on_event;
        const qn_clock clock{quillnet::host::monotonic_now_ms, nullptr};
        EXPECT_EQ(qn_endpoint_init(&ep_, &cfg, &st, &clock, &app), QN_OK);
        EXPECT_EQ(exec.initialize(qn_endpoint_driver_t{&ep_, this, &s_step, &s_quiesce}), QN_OK);
    }
    ExecutorSide(const ExecutorSide&) = delete;
    ExecutorSide& operator=(const ExecutorSide&) = delete;

    ~ExecutorSide() {
        release();
        exec.stop();
        qn_endpoint_close(&ep_);  // quiesces its adapter too: before the adapter goes
        adapter_.reset();
    }

    // Without an interval, the port is never reopened (see ManualSide::config).
    std::error_code open(const std::string& path, std::chrono::milliseconds reconnect = kNoReconnect) {
        SerialConfig c;
        c.port = path;
        c.reconnect_interval = reconnect;
        c.wake = &ExecutorSide::s_wake;
        c.wake_user = this;
        auto r = SerialAdapter::open(ep_.link, c);
        if (!r) return r.error();
        adapter_ = std::move(*r);
        const qn_adapter_ops ops{adapter_.get(), &s_service, &s_adapter_quiesce, &s_deadline};
        EXPECT_EQ(qn_endpoint_attach(&ep_, &ops), QN_OK);
        EXPECT_EQ(exec.start(), QN_OK);
        return {};
    }

    void send(bool reliable, uint16_t msg_id, const Bytes& payload) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            outgoing_.push_back(Outgoing{reliable, msg_id, payload});
        }
        exec.notify();
    }

    template <typename P>
    bool wait(P pred, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return pred(); });
    }
    // Read under the lock (inside wait predicates the lock is already held).
    std::vector<Received>& received() { return received_; }
    std::vector<qn_tx_result_t>& results() { return results_; }
    std::vector<int>& send_codes() { return send_codes_; }
    qn_rx_counters_t& counters() { return counters_; }
    uint64_t& rounds() { return rounds_; }
    std::mutex& mutex() { return mutex_; }

    // Parks the worker inside its next progress round until release.
    void hold() {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        hold_ = true;
    }
    bool wait_held() {
        exec.notify();
        std::unique_lock<std::mutex> lock(hold_mutex_);
        return hold_cv_.wait_for(lock, kWait, [&] { return holding_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        hold_ = false;
        hold_cv_.notify_all();
    }

    // A progress round after this call: the worker is alive and has handled every step before.
    bool another_round() {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = rounds_;
        }
        exec.notify();
        return wait([&] { return rounds_ > seen; });
    }

    SerialAdapterStats stats() const {
        SerialAdapterStats s{};
        adapter_->get_stats(s);
        return s;
    }
    void common(qn_adapter_stats& out) const { adapter_->get_common_stats(out); }
    SerialState port_state() const { return detail::SerialAccess::state(adapter_->serial()); }
    size_t ring_size() const { return storage_.rx_ring.size(); }

    Executor exec;

private:
    struct Outgoing {
        bool reliable;
        uint16_t msg_id;
        Bytes payload;
    };

    static void s_wake(void* self) noexcept { static_cast<ExecutorSide*>(self)->exec.notify(); }
    static int s_step(void* self) {
        return qn_endpoint_step(&static_cast<ExecutorSide*>(self)->ep_, Executor::kStepBudget);
    }
    static void s_quiesce(void* self) { qn_pump_quiesce(&static_cast<ExecutorSide*>(self)->ep_.hooks); }
    static int s_service(void* a) { return static_cast<SerialAdapter*>(a)->service(); }
    static void s_adapter_quiesce(void* a) { static_cast<SerialAdapter*>(a)->quiesce(); }
    static uint32_t s_deadline(void* a, uint32_t now) {
        return static_cast<SerialAdapter*>(a)->deadline_hint(now);
    }

    static int s_on_event(void* user, qn_ctx* ctx, const qn_event_t* ev, uint32_t) {
        auto* self = static_cast<ExecutorSide*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (ev->kind == QN_EVENT_DATA || ev->kind == QN_EVENT_RELIABLE_DATA) {
            self->received_.push_back(
                Received{ev->kind, ev->msg_id, Bytes(ev->payload, ev->payload + ev->len)});
            self->cv_.notify_all();
            return 0;
        }
        qn_tx_result_t r{};
        if (qn_tx_take(ctx, ev->tx_id, &r) == QN_OK) self->results_.push_back(r);
        self->cv_.notify_all();
        return 1;
    }

    static bool s_progress(void* user, qn_ctx* ctx, uint32_t now) {
        auto* self = static_cast<ExecutorSide*>(user);
        {
            std::unique_lock<std::mutex> lock(self->hold_mutex_);
            if (self->hold_) {
                self->holding_ = true;
                self->hold_cv_.notify_all();
                self->hold_cv_.wait(lock, [&] { return !self->hold_; });
                self->holding_ = false;
            }
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->rounds_;
        qn_rx_get_counters(ctx, &self->counters_);
        bool sent = false;
        if (!self->outgoing_.empty()) {
            const Outgoing& o = self->outgoing_.front();
            uint32_t id = 0;
            const int rc = o.reliable ? qn_send_reliable(ctx, o.msg_id, o.payload.data(),
                                                         o.payload.size(), now, &id)
                                      : qn_send_unreliable(ctx, o.msg_id, o.payload.data(),
                                                           o.payload.size());
            if (rc != QN_ERR_BUSY) {  // busy: offered again after the slot frees
                self->send_codes_.push_back(rc);
                self->outgoing_.pop_front();
                sent = true;
            }
        }
        self->cv_.notify_all();
        return sent;
    }

    veltor::test::LinkStorage storage_;
    qn_endpoint ep_{};
    std::unique_ptr<SerialAdapter> adapter_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Outgoing> outgoing_;
    std::vector<Received> received_;
    std::vector<qn_tx_result_t> results_;
    std::vector<int> send_codes_;
    qn_rx_counters_t counters_{};
    uint64_t rounds_ = 0;

    std::mutex hold_mutex_;
    std::condition_variable hold_cv_;
    bool hold_ = false, holding_ = false;
};

// Generous timers on the executor's real clock: a slow machine must not make it retransmit.
qn_config_t executor_config(uint64_t session, uint16_t max_payload = 64) {
    return link_config(session, max_payload, 3, 2000);
}

// The peer keeps one frame in its slot at a time; this sends the next once the slot is free.
struct PeerQueue {
    std::deque<std::pair<bool, Bytes>> frames;  // reliable?, payload
    uint16_t next_id = 0x6000;
    void offer(MasterPeer& peer) {
        if (frames.empty()) return;
        uint32_t id = 0;
        const auto& [reliable, payload] = frames.front();
        const int rc = reliable ? peer.send_reliable(next_id, payload, &id)
                                : peer.send_unreliable(next_id, payload);
        if (rc == QN_ERR_BUSY) return;
        ASSERT_EQ(rc, QN_OK);
        ++next_id;
        frames.pop_front();
    }
};

TEST(SerialAdapterExecutor, CarriesReliableAndUnreliableFramesBothWaysAtOnce) {
    ExecutorSide side(executor_config(1));
    MasterPeer peer(link_config(2));
    Pty pty;
    peer.attach(pty);
    ASSERT_FALSE(side.open(pty.slave_path()));

    constexpr int kFrames = 60;
    PeerQueue queue;
    for (int i = 0; i < kFrames; ++i) {
        const bool reliable = i % 2 == 0;
        const Bytes payload = pattern(static_cast<size_t>(1 + i % 64), static_cast<uint8_t>(i));
        side.send(reliable, static_cast<uint16_t>(0x5000 + i), payload);
        queue.frames.emplace_back(reliable, payload);
    }
    ASSERT_TRUE(peer.pump_until([&] {
        queue.offer(peer);
        std::lock_guard<std::mutex> lock(side.mutex());
        return peer.end.received.size() == kFrames && side.received().size() == kFrames &&
               side.results().size() == kFrames / 2 && peer.end.taken.size() == kFrames / 2;
    })) << "peer received " << peer.end.received.size() << ", acknowledged " << peer.end.taken.size()
        << "; side received " << side.received().size() << ", acknowledged " << side.results().size();

    std::lock_guard<std::mutex> lock(side.mutex());
    for (int i = 0; i < kFrames; ++i) {
        const bool reliable = i % 2 == 0;
        const Bytes payload = pattern(static_cast<size_t>(1 + i % 64), static_cast<uint8_t>(i));
        SCOPED_TRACE(i);
        EXPECT_EQ(peer.end.received[i].ev.msg_id, 0x5000 + i);
        EXPECT_EQ(peer.end.received[i].ev.kind, reliable ? QN_EVENT_RELIABLE_DATA : QN_EVENT_DATA);
        EXPECT_EQ(peer.end.received[i].payload, payload);
        EXPECT_EQ(side.received()[i].msg_id, 0x6000 + i);
        EXPECT_EQ(side.received()[i].kind, reliable ? QN_EVENT_RELIABLE_DATA : QN_EVENT_DATA);
        EXPECT_EQ(side.received()[i].payload, payload);
    }
    for (const qn_tx_result_t& r : side.results()) EXPECT_EQ(r.state, QN_TX_DONE);
    for (const qn_tx_result_t& r : peer.end.taken) EXPECT_EQ(r.state, QN_TX_DONE);
    for (int rc : side.send_codes()) EXPECT_EQ(rc, QN_OK);
    EXPECT_EQ(side.exec.fatalError(), 0);
    const SerialAdapterStats s = side.stats();
    EXPECT_EQ(s.errors, 0u);
    // Every frame once, every acknowledgement of the peer's 30 reliable frames once, and any
    // retransmission: a pty can hand the peer's acknowledgement in before the write is reported,
    // and the link core then waits for the timer and sends again (a serial line cannot: its
    // write ends in the kernel's buffer long before the peer has the last byte).
    uint64_t retransmits = 0;
    for (const qn_tx_result_t& r : side.results()) retransmits += r.retransmits;
    EXPECT_EQ(s.tx_submitted, static_cast<uint64_t>(kFrames + kFrames / 2) + retransmits);
    // A retransmission the peer took after its first acknowledgement had completed the frame is
    // acknowledged again; that last acknowledgement may still be on its way to the reader.
    uint64_t peer_wrote = 0;
    for (const auto& o : peer.end.sink.offered) peer_wrote += o.frame.size();
    EXPECT_TRUE(eventually([&] { return side.stats().rx_bytes == peer_wrote; }))
        << side.stats().rx_bytes << " of " << peer_wrote << " bytes read";
    EXPECT_TRUE(eventually([&] {
        qn_adapter_stats c{};
        side.common(c);
        return c.tx_bytes == peer.raw.size();
    }));
}

// Boot text, noise or a wrong baud rate: a ring's worth of bytes without a delimiter, and more.
// The link drops the run, reading resumes, and the frame after the noise arrives.
TEST(SerialAdapterExecutor, NoiseWithoutDelimiterThenAGoodFrame) {
    ExecutorSide side(executor_config(1, 16));
    MasterPeer peer(link_config(2, 16));
    Pty pty;
    peer.attach(pty);
    ASSERT_FALSE(side.open(pty.slave_path()));

    Bytes noise(10 * side.ring_size());
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(1 + i % 255);
    noise.push_back(0);  // the noise ends where a frame may begin
    pty.write_all(std::span(noise.data(), noise.size()));

    uint32_t id = 0;
    const Bytes a = pattern(16, 13);
    ASSERT_EQ(peer.send_reliable(0x6310, a, &id), QN_OK);
    ASSERT_TRUE(peer.pump_until([&] { return !peer.end.taken.empty(); }));
    EXPECT_EQ(peer.end.taken[0].state, QN_TX_DONE);
    ASSERT_TRUE(side.wait([&] { return side.received().size() == 1; }));
    ASSERT_TRUE(side.another_round());
    {
        std::lock_guard<std::mutex> lock(side.mutex());
        EXPECT_EQ(side.received()[0].payload, a);
        EXPECT_GE(side.counters().overflows, 1u);
        EXPECT_EQ(side.counters().malformed, 0u);
    }
    EXPECT_EQ(side.stats().rx_bytes, noise.size() + peer.end.sink.offered[0].frame.size());
    // The last read may have found the ring full again. Reading then resumes in the service after
    // the deadline hint asked for it, which can come after the round waited for above.
    EXPECT_TRUE(eventually([&] { return !side.stats().rx_stalled; }));
    EXPECT_EQ(side.exec.fatalError(), 0);
}

// The device goes while the peer's reliable frame waits in the ring; its acknowledgement meets a
// closed port. The executor treats a -38 from the service step as fatal, so the adapter must keep
// that failure to the link core; the link then survives the outage and carries on on the
// replugged device.
TEST(SerialAdapterExecutor, SurvivesADeviceLossDuringAnAcknowledgementAndCarriesOnAfterReplug) {
    // The device outlives the adapter: its port closes before the pty goes.
    DeviceLink link;
    auto device = std::make_unique<Pty>();
    ExecutorSide side(executor_config(1));
    MasterPeer peer(link_config(2, 64, 5, 20));
    link.point_to(device->slave_path());
    peer.attach(*device);
    ASSERT_FALSE(side.open(link.path(), 10ms));

    // Traffic first, so the failure comes in the middle of a working link.
    side.send(true, 0x5001, pattern(10, 1));
    ASSERT_TRUE(peer.pump_until([&] {
        std::lock_guard<std::mutex> lock(side.mutex());
        return side.results().size() == 1;
    }));

    side.hold();
    ASSERT_TRUE(side.wait_held());
    const uint64_t rx_before = side.stats().rx_bytes;
    const uint64_t completed_before = side.stats().tx_completed;
    uint32_t id = 0;
    const Bytes a = pattern(20, 2);
    ASSERT_EQ(peer.send_reliable(0x6311, a, &id), QN_OK);
    const size_t frame_len = peer.end.sink.offered.back().frame.size();
    ASSERT_TRUE(eventually([&] { return side.stats().rx_bytes == rx_before + frame_len; }));
    peer.detach();
    // The link goes with the device, as a udev link does: no attempt may open the next pty that
    // the kernel gives the lost one's number, in this process or another.
    link.point_nowhere();
    device->close_master();
    ASSERT_TRUE(eventually([&] { return side.port_state() != SerialState::Connected; }));
    const uint64_t errors_before = side.stats().errors;
    side.release();

    ASSERT_TRUE(side.wait([&] { return side.received().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return side.stats().tx_completed == completed_before + 1; }));
    ASSERT_TRUE(side.another_round());
    EXPECT_EQ(side.exec.fatalError(), 0);
    EXPECT_EQ(side.exec.state(), Executor::kRunning);
    EXPECT_EQ(side.stats().errors, errors_before + 1);
    EXPECT_FALSE(side.stats().tx_busy);

    // Replug: the reconnection resumes reading by itself.
    device = std::make_unique<Pty>();
    link.point_to(device->slave_path());
    ASSERT_TRUE(eventually([&] { return side.port_state() == SerialState::Connected; }));
    peer.attach(*device);
    peer.clock.advance(20);  // the peer repeats the frame that was never acknowledged
    ASSERT_TRUE(peer.pump_until([&] { return !peer.end.taken.empty(); }));
    EXPECT_EQ(peer.end.taken[0].state, QN_TX_DONE);

    side.send(true, 0x5002, pattern(30, 3));
    side.send(false, 0x5003, pattern(5, 4));
    ASSERT_TRUE(peer.pump_until([&] {
        std::lock_guard<std::mutex> lock(side.mutex());
        return side.results().size() == 2 && peer.end.received.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(side.mutex());
    EXPECT_EQ(side.results()[1].state, QN_TX_DONE);
    EXPECT_EQ(peer.end.received[1].payload, pattern(30, 3));
    EXPECT_EQ(peer.end.received[2].payload, pattern(5, 4));
    EXPECT_EQ(side.received().size(), 1u);  // the repeated frame was not delivered twice
    EXPECT_EQ(side.counters().duplicates, 1u);
}

TEST(SerialAdapterExecutor, StoppingTheExecutorQuiescesTheAdapter) {
    ExecutorSide side(executor_config(1));
    MasterPeer peer(link_config(2));
    Pty pty;
    peer.attach(pty);
    ASSERT_FALSE(side.open(pty.slave_path()));
    side.send(true, 0x5004, pattern(8, 5));
    ASSERT_TRUE(peer.pump_until([&] {
        std::lock_guard<std::mutex> lock(side.mutex());
        return side.results().size() == 1;
    }));

    side.exec.stop();
    EXPECT_EQ(side.exec.state(), Executor::kStopped);
    EXPECT_FALSE(side.stats().started);
    EXPECT_TRUE(eventually([&] { return pty.slave_closed(); }));
    EXPECT_EQ(side.stats().errors, 0u);
}

}  // namespace
