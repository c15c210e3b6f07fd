// The simulated controller on its own worker thread and a client runtime on a host executor's
// worker, joined by their byte interfaces: telemetry published by the host's worker is read
// from the test thread through the latest-value slots, and RPCs run while it streams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "link/host/executor.h"
#include "protocol/okp_arm_rpc_stubs.h"
#include "protocol/okp_arm_runtime.h"
#include "tests/support/link_wire.h"
#include "tests/support/sim_controller.h"

using veltor::test::SimController;

namespace {

// A host: an executor driving a link whose events go to an arm runtime with the client role.
class ThreadedHost {
public:
    ThreadedHost() : storage_(veltor::test::arm_config(kSession), 16384) {
        const qn_config_t cfg = veltor::test::arm_config(kSession);
        const qn_storage_t storage = storage_.storage();
        EXPECT_EQ(exec.initialize(cfg, storage, {quillnet::host::monotonic_now_ms, nullptr}), 0);

        okp_arm_runtime_config c;
        okp_arm_runtime_config_defaults(&c);
        c.rpc_client_slot_count = 8;
        c.rpc_client_response_capacity = 256;
        okp_arm_runtime_config_enable_client(&c);
        okp_arm_runtime_storage_requirements need{};
        okp_arm_runtime_requirements(&c, &need);
        const okp_arm_runtime_storage s{block_, need.size};
        EXPECT_LE(need.size, sizeof block_);
        EXPECT_EQ(okp_arm_runtime_init(runtime.get(), &c, &s), 0);

        quillnet::host::ExecutorHooks h{};
        h.user = this;
        h.onEvent = [](void* self, qn_ctx& ctx, const qn_event_t& ev, uint32_t now) {
            auto* host = static_cast<ThreadedHost*>(self);
            return static_cast<int>(
                okp_arm_runtime_dispatch_event(&ctx, &ev, host->runtime.get(), now).consumed);
        };
        h.applicationProgress = [](void* self, qn_ctx& ctx, uint32_t now) {
            auto* host = static_cast<ThreadedHost*>(self);
            okp_arm_runtime_service_result s{};
            okp_arm_runtime_service(&ctx, host->runtime.get(), now, &s);
            host->progress(ctx, now);
            return false;
        };
        h.applicationDeadline = [](const void* self, uint32_t now) {
            auto* host = static_cast<const ThreadedHost*>(self);
            uint32_t ms = 0xFFFFFFFFu;
            okp_arm_runtime_get_deadline_hint(host->runtime.get(), now, &ms);
            return host->call_wanted.load() ? 0u : std::min(ms, 5u);
        };
        exec.setHooks(h);
    }

    // Runs on the worker: starts the wanted get_device_info call, and collects its outcome. The
    // call waits for the controller's answer however late the controller's worker gets to it:
    // what is checked is the answer, not how soon it came.
    void progress(qn_ctx& ctx, uint32_t now) {
        if (call_wanted.load() && op_ == 0) {
            const get_device_info_request_view q{};
            const okp_arm_runtime_result r = okp_arm_get_device_info_client_start(
                &ctx, runtime.get(), &q, veltor::test::kThreadedCallTimeoutMs, now);
            if (r.kind == OKP_ARM_RUNTIME_OK) op_ = r.operation_id;
        }
        if (op_ != 0) {
            qn_rpc_client_result call{};
            if (okp_arm_get_device_info_client_inspect(runtime.get(), op_, &call) == 0 &&
                call.state >= QN_RPC_OP_OK) {
                get_device_info_response_view v{};
                const okp_arm_runtime_result d = okp_arm_get_device_info_client_decode(&call, &v);
                serial_ok.store(d.kind == OKP_ARM_RUNTIME_OK && v.has_device_info &&
                                v.device_info.serial_number.len == 10);
                okp_arm_get_device_info_client_release(runtime.get(), op_);
                op_ = 0;
                // Counted before the wish is cleared: a reader that sees no wish sees the count.
                calls_done.fetch_add(1);
                call_wanted.store(false);
            }
        }
    }

    quillnet::host::Executor exec;
    std::unique_ptr<okp_arm_runtime> runtime = std::make_unique<okp_arm_runtime>();
    std::atomic<bool> call_wanted{false};
    std::atomic<bool> serial_ok{false};
    std::atomic<int> calls_done{0};

private:
    static constexpr uint64_t kSession = 0x7A11000000000001ull;
    veltor::test::LinkStorage storage_;
    alignas(16) uint8_t block_[4096];
    uint32_t op_ = 0;
};

void feed_all(quillnet::host::Executor& exec, const uint8_t* p, size_t n) {
    size_t done = 0;
    for (int i = 0; i < 100000 && done < n; ++i) {
        size_t consumed = 0;
        const int rc = exec.feedBytes(p + done, n - done, consumed);
        done += consumed;
        if (rc == QN_ERR_CANCELLED) return;
        if (done < n) std::this_thread::yield();
    }
}

}  // namespace

TEST(SimControllerThreads, TelemetryIsReadFromAnotherThreadWhileCallsRun) {
    SimController::Options o;
    o.threaded = true;
    o.status_period_ms = 1;
    o.diagnostics_period_ms = 10;
    SimController sim(o);
    ThreadedHost host;
    // The controller's frames are fed by its worker, the host's by the host's worker.
    sim.set_output([&](const uint8_t* p, size_t n) { feed_all(host.exec, p, n); });
    host.exec.setSink(
        [](void* user, uint32_t, const uint8_t* frame, size_t length) {
            static_cast<SimController*>(user)->feed(frame, length);
            return static_cast<int>(QN_SINK_WRITTEN);
        },
        &sim);
    ASSERT_EQ(host.exec.start(), 0);
    ASSERT_EQ(sim.start(), 0);

    uint32_t last_stamp = 0, last_seq = 0, reads = 0, diagnostics = 0;
    bool torn = false, backwards = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((reads < 200 || host.calls_done.load() < 3) && std::chrono::steady_clock::now() < end) {
        if (!host.call_wanted.load() && host.calls_done.load() < 3) {
            host.call_wanted.store(true);
            host.exec.notify();
        }
        okp_arm_latest_read h{};
        if (okp_arm_arm_status_latest_acquire(host.runtime.get(), &h) == 0) {
            const auto* st = static_cast<const arm_status_view*>(h.value);
            // Every field of one value belongs to the same status.
            for (int j = 0; j < 6; ++j) {
                const float want = static_cast<float>(st->seq % 100000) + 0.25f * static_cast<float>(j);
                if (st->q[j] != want || st->dq[j] != -want) torn = true;
            }
            if (h.sequence <= last_stamp || st->seq <= last_seq) backwards = true;
            last_stamp = h.sequence;
            last_seq = st->seq;
            ++reads;
            EXPECT_EQ(okp_arm_arm_status_latest_release(host.runtime.get(), &h), 0);
        }
        if (okp_arm_arm_diagnostics_latest_acquire(host.runtime.get(), &h) == 0) {
            ++diagnostics;
            EXPECT_EQ(okp_arm_arm_diagnostics_latest_release(host.runtime.get(), &h), 0);
        }
        std::this_thread::yield();
    }
    host.exec.stop();
    sim.stop();
    EXPECT_GE(reads, 200u);
    EXPECT_GE(diagnostics, 1u);
    EXPECT_FALSE(torn);
    EXPECT_FALSE(backwards);
    EXPECT_EQ(host.calls_done.load(), 3);
    EXPECT_TRUE(host.serial_ok.load());
    EXPECT_EQ(sim.requests(OKP_ARM_RPC_get_device_info), 3u);
    EXPECT_GE(sim.statuses_sent(), reads);
}
