// Host executor: one worker thread that drives one link.
//
// The worker runs the pump of the link (receive, decode, acknowledge, retransmit, deliver events,
// service the transport adapter), sends the latest-value messages other threads put into its
// outbox, and runs synchronous calls that other threads post. The executor either has a link
// context of its own, configured by `initialize(config, storage, clock)`, or drives an existing
// qn_endpoint through a driver record. It is started once and stopped once.
//
// Between rounds the worker sleeps in one wait: poll() on its own wake-up descriptor (an eventfd
// that notify() writes only while the worker sleeps) and, when the owner gave it one, the
// transport's descriptor (a UDP socket), with the link's, the application's and the adapter's
// nearest deadline as the timeout. Nothing wakes it that has nothing for it to do.
//
// The link lock. The link context has one owner at a time: whoever holds the link lock. The
// worker holds it for each round (dispatch, pump step, outbox, hint) and never while it sleeps;
// sendLatest() takes it (without waiting) to put a streamed message on the wire from the
// caller's own thread when the transmit slot is free and nothing waits in the outbox, so that a
// command leaves without a hand-off to the worker. Hooks and the transport's sink therefore run
// with the link lock held, on whichever thread holds it; they must not call sendLatest.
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

#include <pthread.h>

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

// The link lock's mutex: one that spins briefly before it sleeps, since a thread sending a
// streamed message holds it for one send only, and a worker that slept on it every time the two
// met would pay two system calls for a wait of a few microseconds.
class LinkLock {
public:
    LinkLock() noexcept = default;
    ~LinkLock() { pthread_mutex_destroy(&mutex_); }
    LinkLock(const LinkLock&) = delete;
    LinkLock& operator=(const LinkLock&) = delete;
    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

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

// A descriptor the worker waits on beside its own wake-up (the transport's socket), and what it
// calls, on the worker, when its wait found the descriptor readable (or in error).
struct ExecutorWaitDescriptor {
    int fd = -1;
    void (*readable)(void* user) = nullptr;
    void* user = nullptr;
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
    uint64_t latestSentDirect = 0;  // sendLatest calls that sent on the caller's thread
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
    // Owner thread, before start: -33 unless initialised; -1 for a negative descriptor or no
    // readable function.
    int setWaitDescriptor(const ExecutorWaitDescriptor& descriptor);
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
    // As submitLatest, but sent at once on this thread when the link lock is free, the transmit
    // slot idle and the outbox empty (so nothing queued earlier is overtaken); otherwise queued
    // in the outbox, replacing a pending message of the same id. A send the link refuses (other
    // than busy) is dropped and counted as an outbox failure, as the worker does with the outbox.
    // On the worker thread (from a hook) it only queues.
    int sendLatest(uint16_t message_id, const uint8_t* data, size_t length) noexcept;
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
            rpcFinished{0}, rpcRefused{0}, latestSentDirect{0};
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
    void sleep(uint32_t timeout_ms) noexcept;
    int validLatest(uint16_t message_id, const uint8_t* data, size_t length) const noexcept;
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
    // The wake protocol without a waiter: notify() sets wake_ and, only when it finds the worker
    // asleep (it clears sleeping_ itself), writes wakeFd_. The worker sets sleeping_ and then
    // looks at wake_ before it waits, so one of the two always sees the other.
    std::atomic<bool> wake_{false};
    std::atomic<bool> sleeping_{false};
    int wakeFd_ = -1;
    ExecutorWaitDescriptor waitDescriptor_{};
    // The link lock (see the top of this file).
    LinkLock linkMutex_;
    std::atomic<int32_t> feeders_{0};
    Counters counters_;
};

}  // namespace quillnet::host

#endif
