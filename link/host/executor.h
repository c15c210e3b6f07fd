// Host executor: one worker thread that drives one link.
//
// The worker runs the pump of the link (receive, decode, acknowledge, retransmit, deliver events,
// service the transport adapter), sends the latest-value messages other threads put into its
// outbox, and runs synchronous calls that other threads post. The executor either has a link
// context of its own, configured by `initialize(config, storage, clock)`, or drives an existing
// qn_endpoint through a driver record. It is started once and stopped once.
//
//   Executor ex;
//   ex.initialize(config, storage, {quillnet::host::monotonic_now_ms, nullptr});
//   adapter.attach(ex.context());           // or ex.setSink(...)
//   ex.setHooks(hooks);
//   ex.start();
//   ex.submitLatest(0x6301, bytes, n);      // any thread
//   ex.stop();                              // joins the worker after its shutdown
#ifndef QUILLNET_HOST_EXECUTOR_H
#define QUILLNET_HOST_EXECUTOR_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "link/host/qn_rpc_sync.h"
#include "link/qn_link.h"
#include "link/qn_outbox.h"
#include "link/qn_pump.h"

namespace quillnet::host {

// The steady clock in whole milliseconds, truncated to 32 bits; a qn_clock function.
uint32_t monotonic_now_ms(void* user);

// Callbacks run on the worker thread; any member may be null.
struct ExecutorHooks {
    void* user = nullptr;
    int (*service)(void* user) = nullptr;
    void (*quiesce)(void* user) = nullptr;
    bool (*applicationProgress)(void* user, qn_ctx& ctx, uint32_t now) = nullptr;
    uint32_t (*applicationDeadline)(const void* user, uint32_t now) = nullptr;
    uint32_t (*adapterDeadline)(const void* user, uint32_t now) = nullptr;
    // Non-zero: the callee released the received event, or took the transmission, itself.
    int (*onEvent)(void* user, qn_ctx& ctx, const qn_event_t& event, uint32_t now) = nullptr;
};

struct ExecutorStats {
    uint64_t feedCalls = 0;
    uint64_t bytesFed = 0;
    uint64_t feedOverflows = 0;
    uint64_t eventsDelivered = 0;
    uint64_t stepErrors = 0;
    uint64_t serviceFailures = 0;
    uint64_t latestSubmitted = 0;
    uint64_t latestReplaced = 0;
    uint64_t latestDropped = 0;
    uint64_t outboxSent = 0;
    uint64_t outboxFailed = 0;
    uint64_t outboxDiscarded = 0;
    uint64_t rpcPosted = 0;
    uint64_t rpcFinished = 0;
    uint64_t rpcRefused = 0;
};

class Executor {
public:
    static constexpr uint16_t kOutboxSlots = 8;
    static constexpr uint16_t kOutboxSlotSize = 512;
    static constexpr size_t kStepBudget = 64;
    static constexpr size_t kPendingCalls = 8;

    enum State : uint8_t { kNone = 0, kInitialized = 1, kRunning = 2, kStopRequested = 3, kStopped = 4 };

    Executor();
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Owner thread. Own link context: -33 unless never initialised; -1 for a maximum payload above
    // 512 or a null clock function; otherwise the outbox's and qn_init's results.
    int initialize(const qn_config_t& config, const qn_storage_t& storage, qn_clock clock);
    // Owner thread. Drives an open endpoint (no RPC executor registered yet) through its step and
    // quiesce functions; registers this executor as the endpoint's RPC executor.
    int initialize(qn_endpoint_driver_t driver);
    int initializeOutbox();
    int setHooks(const ExecutorHooks& hooks);
    int setSink(qn_sink_fn sink, void* user);
    int start();
    // Owner thread. Never initialised: nothing. Initialised, never started: quiesces and removes
    // the sink here. Running: asks the worker to stop and joins it (only asks, on the worker).
    // Stopped: joins a worker that is still joinable.
    void stop();

    // The link context in use: the executor's own, or the driven endpoint's. The owner hands it
    // to a transport adapter before start; afterwards only the worker touches it.
    qn_ctx& context() noexcept { return *ctx_; }
    const qn_ctx& context() const noexcept { return *ctx_; }
    State state() const noexcept { return static_cast<State>(state_.load()); }
    // The error that stopped the worker (-38, -2 or a waiter failure), 0 otherwise.
    int fatalError() const noexcept { return fatal_.load(); }

    // Any thread.
    void notify() noexcept;
    void requestStop() noexcept;
    // One feeding thread at a time (the transport's): received COBS bytes into the link's ring.
    int feedBytes(const uint8_t* data, size_t length, size_t& consumed) noexcept;
    // A newest-value message for the outbox: -1 for id 0, a length above 512 or above the link's
    // maximum payload, or null data with a length; -39 unless running; -35 outbox full.
    int submitLatest(uint16_t message_id, const uint8_t* data, size_t length) noexcept;
    uint32_t nowMs() const noexcept;
    ExecutorStats stats() const noexcept;

    // A synchronous call from any thread but the worker; blocks until the call is finished.
    static qn_rpc_completion_t s_invokeRpc(void* executor, const qn_rpc_sync_call_t* call,
                                           uint32_t timeout_ms);
    // The finish function handed to call functions, with the call's posting number as its
    // opaque argument; on the worker thread. A call that is no longer pending (already finished,
    // or cancelled at shutdown) is ignored.
    static void s_finishRpc(void* token, const qn_rpc_completion_t* completion);

private:
    struct CallRecord;
    struct Counters {
        std::atomic<uint64_t> feedCalls{0}, bytesFed{0}, feedOverflows{0}, eventsDelivered{0},
            stepErrors{0}, serviceFailures{0}, latestSubmitted{0}, latestReplaced{0},
            latestDropped{0}, outboxSent{0}, outboxFailed{0}, outboxDiscarded{0}, rpcPosted{0},
            rpcFinished{0}, rpcRefused{0};
    };

    static void s_run(Executor* self);
    static int s_serviceBridge(void* self);
    static void s_quiesceBridge(void* self);
    static bool s_applicationProgressBridge(void* self, qn_ctx* ctx, uint32_t now);
    static uint32_t s_applicationDeadlineBridge(void* self, uint32_t now);
    static uint32_t s_adapterDeadlineBridge(void* self, uint32_t now);
    static int s_eventBridge(void* self, qn_ctx* ctx, const qn_event_t* event, uint32_t now);

    qn_pump_hooks pumpHooks();
    bool onWorker() const noexcept;
    void run();
    void shutdownOnOwner();
    void quiesceLink(const qn_pump_hooks& hooks);
    void s_dispatchRpc();
    bool s_dispatchOne();
    void s_cancelQueuedRpc();
    void finishLocked(CallRecord* record, const qn_rpc_completion_t& completion);
    bool takeWake() noexcept;
    bool waitWake(uint32_t timeout_ms) noexcept;
    void leaveFeed() noexcept;
    void retireWaiter() noexcept;
    uint32_t clockNow() const noexcept { return clock_.now(clock_.user); }

    qn_ctx ownCtx_{};
    qn_ctx* ctx_;
    qn_endpoint_driver_t driver_{};
    qn_waiter waiter_{};
    // The waiter belongs to the endpoint's adapter, which may be destroyed once the executor has
    // stopped. The shutdown clears the flag and then waits for the notifiers still calling it.
    std::atomic<bool> waiterLive_{false};
    std::atomic<int32_t> waiterNotifiers_{0};
    std::atomic<int32_t> fatal_{0};
    qn_rpc_executor_t rpcExecutor_{};
    std::mutex rpcMutex_;
    CallRecord* pending_[kPendingCalls] = {};
    uint64_t lastSerial_ = 0;  // under rpcMutex_; numbers every posted call from 1
    std::atomic<bool> posted_{false};
    qn_clock clock_{};
    ExecutorHooks hooks_{};
    std::atomic<uint8_t> state_{kNone};
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread worker_;
    std::mutex outboxMutex_;
    std::atomic<bool> outboxPending_{false};
    std::atomic<uint16_t> maxLatest_{kOutboxSlotSize};
    qn_outbox_t outbox_{};
    qn_outbox_slot_t outboxSlots_[kOutboxSlots] = {};
    uint8_t outboxData_[kOutboxSlots * kOutboxSlotSize] = {};
    std::atomic<uint64_t> notifyCount_{0};
    std::atomic<bool> wake_{false};
    // Wake semaphore: a count with a futex, and the number of sleepers (so that a release only
    // enters the kernel when someone sleeps).
    std::atomic<uint32_t> wakeCount_{0};
    std::atomic<uint32_t> wakeSleepers_{0};
    std::atomic<int32_t> feeders_{0};
    Counters counters_;
};

}  // namespace quillnet::host

#endif
