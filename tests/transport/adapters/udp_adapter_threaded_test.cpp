// UDP link adapter with real threads: notify() from another thread wakes the owner's wait; an
// owner thread that drives an endpoint the way the host executor does (step, hint, sleep in the
// waiter) receives datagrams and is stopped by a notification; and the host executor itself,
// driving the endpoint, lets go of the adapter's waiter when it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "link/host/executor.h"
#include "tests/support/link_wire.h"
#include "tests/transport/adapters/udp_test_peer.h"
#include "transport/adapters/udp_adapter.h"

namespace {

using quillnet::asio::UdpAdapter;
using quillnet::asio::UdpAdapterStats;
using veltor::test::arm_config;
using veltor::test::Bytes;
using veltor::test::encode_frame;
using veltor::test::LinkEnd;
using veltor::test::LinkStorage;
using veltor::test::RawPeer;
using veltor::test::udp_config;
using namespace std::chrono_literals;

// Every notification wakes the wait it was meant for, and nothing else ends a wait: the notifier
// fires once per round, at whatever moment it gets to run, and each round's wait (long enough
// that neither a lost wake-up nor a timeout can pass unnoticed) must end with activity. A
// notification lands in two steps (its flag, then the interruption of the run); a wait that took
// the flag before the interruption landed must leave nothing behind that ends the next wait at
// once. Several owners at a time, as CI runs tests side by side, for a bounded time.
TEST(UdpAdapterThreaded, NotifyFromAnotherThreadWakesTheWait) {
    constexpr int kOwners = 16;
    constexpr int kRounds = 1000000;
    const auto until = std::chrono::steady_clock::now() + 2s;
    struct Outcome {
        int rounds = 0;
        int early = 0;  // waits that ended without activity
        int failed = 0;
        UdpAdapterStats stats{};
    };
    std::vector<Outcome> outcomes(kOwners);
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; ++o) {
        owners.emplace_back([&, o] {
            Outcome& out = outcomes[o];
            LinkEnd end(arm_config(static_cast<uint32_t>(1 + o)));
            std::error_code code;
            auto udp = UdpAdapter::open(end.ctx, udp_config(AF_INET), code);
            if (udp == nullptr) {
                ++out.failed;
                return;
            }
            std::counting_semaphore<1> round_started(0);
            std::atomic<bool> give_up{false};
            std::thread notifier([&] {
                for (int i = 0;; ++i) {
                    while (!round_started.try_acquire_for(10ms))
                        if (give_up.load()) return;
                    // At once (often before the owner sleeps), after a yield, or after a moment
                    // (usually while it sleeps).
                    if (i % 3 == 1) std::this_thread::yield();
                    if (i % 3 == 2) std::this_thread::sleep_for(50us);
                    udp->notify();
                }
            });
            // An owner that got going only after the others' time was up (its thread started
            // late, its socket opened late) still waits: the time limit bounds the rounds that
            // follow the first, never the first itself.
            do {
                round_started.release();
                const int rc = udp->wait_for_activity(30s);
                ++out.rounds;
                if (rc == QN_ERR_NOTHING) {
                    ++out.early;
                } else if (rc != QN_OK) {
                    ++out.failed;
                    break;
                }
            } while (out.rounds < kRounds && std::chrono::steady_clock::now() < until);
            give_up.store(true);
            notifier.join();
            udp->get_stats(out.stats);
        });
    }
    for (auto& t : owners) t.join();
    for (int o = 0; o < kOwners; ++o) {
        SCOPED_TRACE(o);
        const Outcome& out = outcomes[o];
        EXPECT_GT(out.rounds, 0);
        EXPECT_EQ(out.failed, 0);
        EXPECT_EQ(out.early, 0) << "of " << out.rounds << " waits";
        EXPECT_EQ(out.stats.wait_wakeups, static_cast<uint64_t>(out.rounds - out.early));
        EXPECT_EQ(out.stats.wait_timeouts, static_cast<uint64_t>(out.early));
    }
}

// The executor's worker, in miniature: it owns the endpoint; other threads only send datagrams
// to its socket or call the waiter's notify.
class Owner {
public:
    Owner() : storage_(arm_config(0xB)) {
        const qn_config_t cfg = arm_config(0xB);
        const qn_storage_t st = storage_.storage();
        qn_pump_hooks app{};
        app.app_user = this;
        app.on_event = &Owner::on_event;
        const qn_clock clock{&qn_platform_clock_ms, nullptr};
        init_rc = qn_endpoint_init(&ep, &cfg, &st, &clock, &app);
        udp = UdpAdapter::open(ep, udp_config(AF_INET, true), code);
    }

    ~Owner() {
        if (thread_.joinable()) {
            request_stop();
            join();
        }
    }

    void start() {
        waiter_ = *qn_endpoint_waiter(&ep);
        thread_ = std::thread([this] { run(); });
    }

    // From any thread, as the executor's requestStop does.
    void request_stop() {
        stop_.store(true);
        waiter_.notify(waiter_.user);
    }

    void join() { thread_.join(); }

    bool wait_for_messages(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 60s, [&] { return received_.size() >= n; });
    }

    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    qn_endpoint ep{};
    int init_rc = 0;
    std::error_code code;
    std::unique_ptr<UdpAdapter> udp;
    std::atomic<int> wait_failures{0};

private:
    void run() {
        while (!stop_.load()) {
            qn_endpoint_step(&ep, 64);
            qn_poll_hint_t hint{};
            if (qn_endpoint_get_hint(&ep, &hint) != QN_OK) hint = {0, QN_NO_DEADLINE};
            if (hint.ready || hint.timeout_ms == 0 || stop_.load()) continue;
            const int rc = waiter_.wait(waiter_.user, hint.timeout_ms);
            if (rc != QN_OK && rc != QN_ERR_NOTHING) wait_failures.fetch_add(1);
        }
    }

    static int on_event(void* self, qn_ctx*, const qn_event_t* ev, uint32_t) {
        auto* o = static_cast<Owner*>(self);
        if (ev->kind == QN_EVENT_DATA || ev->kind == QN_EVENT_RELIABLE_DATA) {
            std::lock_guard<std::mutex> lock(o->mutex_);
            o->received_.emplace_back(ev->payload, ev->payload + ev->len);
            o->cv_.notify_all();
        }
        return 0;
    }

    LinkStorage storage_;
    qn_waiter waiter_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Bytes> received_;
};

TEST(UdpAdapterThreaded, AnOwnerSleepingInTheWaiterReceivesAndStops) {
    Owner owner;
    ASSERT_EQ(owner.init_rc, QN_OK);
    ASSERT_NE(owner.udp, nullptr) << owner.code.message();
    const uint16_t port = owner.udp->local_port();
    owner.start();

    RawPeer controller(AF_INET);
    ASSERT_TRUE(controller.ok());
    const qn_config_t peer_cfg = arm_config(0xA);
    constexpr size_t kMessages = 50;
    std::vector<Bytes> sent;
    for (size_t i = 0; i < kMessages; ++i) {
        Bytes payload(1 + i * 5 % 250, static_cast<uint8_t>(i));
        sent.push_back(payload);
        // One at a time, so that each arrives while the owner is likely asleep.
        ASSERT_TRUE(controller.send_to(
            port, encode_frame(peer_cfg, QN_FRAME_DATA, 0, static_cast<uint16_t>(0x100 + i), 0, 0,
                               payload)));
        if (!owner.wait_for_messages(i + 1)) {
            ADD_FAILURE() << "message " << i << " never arrived";
            break;
        }
    }

    owner.request_stop();
    owner.join();
    EXPECT_EQ(owner.received(), sent);
    EXPECT_EQ(owner.wait_failures.load(), 0);

    // Back on one thread: the adapter is quiesced through the endpoint when it goes.
    UdpAdapterStats s;
    owner.udp->get_stats(s);
    EXPECT_EQ(s.rx_datagrams, kMessages);
    EXPECT_EQ(s.peers_learned, 1u);
    EXPECT_GE(s.wait_wakeups, 1u);
    owner.udp.reset();
    EXPECT_EQ(qn_endpoint_link(&owner.ep), nullptr);
}

// The host executor drives an endpoint whose UDP adapter is the endpoint's waiter. Once stop()
// has returned the adapter may go at once, while another thread still notifies the executor,
// submits to it and asks it to stop: none of that may reach the destroyed adapter.
TEST(UdpAdapterThreaded, AdapterMayGoOnceTheDrivingExecutorHasStopped) {
    using quillnet::host::Executor;
    const auto eventually = [](auto pred) {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::yield();
        }
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (int round = 0; round < 100 && std::chrono::steady_clock::now() < until; ++round) {
        SCOPED_TRACE(round);
        const qn_config_t cfg = arm_config(0xC);
        LinkStorage storage(cfg);
        const qn_storage_t st = storage.storage();
        const qn_clock clock{quillnet::host::monotonic_now_ms, nullptr};
        qn_endpoint ep{};
        ASSERT_EQ(qn_endpoint_init(&ep, &cfg, &st, &clock, nullptr), QN_OK);
        std::error_code code;
        auto udp = UdpAdapter::open(ep, udp_config(AF_INET, true), code);
        ASSERT_NE(udp, nullptr) << code.message();

        Executor ex;
        const qn_endpoint_driver_t driver{
            &ep, &ep, [](void* e) { return qn_endpoint_step(static_cast<qn_endpoint*>(e), 64); },
            [](void* e) { qn_endpoint_close(static_cast<qn_endpoint*>(e)); }};
        ASSERT_EQ(ex.initialize(driver), QN_OK);
        ASSERT_EQ(ex.start(), QN_OK);

        std::atomic<bool> done{false}, gone{false};
        std::atomic<uint64_t> calls{0};
        std::thread other([&] {
            const uint8_t value[4] = {1, 2, 3, 4};
            while (!done.load()) {
                ex.notify();
                (void)ex.submitLatest(0x6301, value, sizeof value);
                if (gone.load()) ex.requestStop();
                calls.fetch_add(1);
            }
        });
        // Stop at a different moment of the other thread's progress each round.
        const uint64_t before_stop = static_cast<uint64_t>(round % 8) * 16;
        ASSERT_TRUE(eventually([&] { return calls.load() >= before_stop; }));
        ex.stop();
        udp.reset();
        gone.store(true);
        const uint64_t after = calls.load();
        EXPECT_TRUE(eventually([&] { return calls.load() >= after + 256; }));
        done.store(true);
        other.join();
        EXPECT_EQ(ex.state(), Executor::kStopped);
        EXPECT_EQ(qn_endpoint_link(&ep), nullptr);  // the executor's stop closed the endpoint
    }
}

}  // namespace
