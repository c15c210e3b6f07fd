// Host executor: the worker loop, the wake protocol, the outbox sender, synchronous calls and the
// shutdown order.
#include "link/host/executor.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>

#include "link/qn_rx.h"
#include "link/qn_tx.h"

namespace quillnet::host {

namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;

thread_local Executor* tl_current = nullptr;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "futex words are plain 32-bit atomics");
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                  std::atomic<int32_t>::is_always_lock_free,
              "futex words are plain 32-bit atomics");

// The kernel's relative timeout record for a futex wait on x86-64 (seconds, nanoseconds).
struct FutexTimeout {
    int64_t seconds;
    int64_t nanoseconds;
};
static_assert(sizeof(FutexTimeout) == 16, "two 64-bit words, as the kernel reads them");

// Sleeps while *word holds expected, at most timeout (null: without limit). The kernel compares
// the word before sleeping, so a change made just before the call is never missed.
void futex_wait(const void* word, uint32_t expected, const FutexTimeout* timeout) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futex_wake_all(const void* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline void cpu_relax() { __builtin_ia32_pause(); }

inline void add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

// A posting number as the call function's opaque finish argument, and back.
void* token_of(uint64_t serial) { return reinterpret_cast<void*>(static_cast<uintptr_t>(serial)); }
uint64_t serial_of(void* token) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token)); }

qn_rpc_completion_t completion(uint32_t kind, int32_t code) {
    qn_rpc_completion_t c{};
    c.kind = kind;
    c.code = code;
    return c;
}

}  // namespace

uint32_t monotonic_now_ms(void*) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ns / 1000000));
}

// A synchronous call, on the stack of the thread that waits for it.
struct Executor::CallRecord {
    Executor* executor = nullptr;
    // This posting's number: what the call function is handed to finish the call with. The next
    // call of the same thread may lie at the same address, so the address cannot name a call.
    uint64_t serial = 0;
    qn_rpc_sync_call_t call{};
    uint32_t deadline = 0;
    uint8_t scratch[QN_RPC_SYNC_SCRATCH_SIZE] = {};
    uint8_t started = 0;
    qn_rpc_completion_t completion{};
    uint8_t done = 0;
    std::condition_variable cv;
};

Executor::Executor() : ctx_(&ownCtx_) {
    rpcExecutor_.invoke = &Executor::s_invokeRpc;
    rpcExecutor_.user = this;
}

Executor::~Executor() { stop(); }

int Executor::initializeOutbox() {
    qn_outbox_config_t cfg{};
    cfg.slots = outboxSlots_;
    cfg.slot_count = kOutboxSlots;
    cfg.data = outboxData_;
    cfg.data_size = sizeof outboxData_;
    cfg.slot_size = kOutboxSlotSize;
    cfg.serial_base = 0;
    std::lock_guard<std::mutex> lock(outboxMutex_);
    const int rc = qn_outbox_init(&outbox_, &cfg);
    if (rc == QN_OK) outboxPending_.store(false);
    return rc;
}

int Executor::initialize(const qn_config_t& config, const qn_storage_t& storage, qn_clock clock) {
    if (state_.load() != kNone) return QN_ERR_STATE;
    if (config.max_payload > kOutboxSlotSize || clock.now == nullptr) return QN_ERR_ARG;
    int rc = initializeOutbox();
    if (rc != QN_OK) return rc;
    rc = qn_init(&ownCtx_, &config, &storage);
    if (rc != QN_OK) return rc;
    ctx_ = &ownCtx_;
    clock_ = clock;
    maxLatest_.store(config.max_payload);
    state_.store(kInitialized);
    return QN_OK;
}

int Executor::initialize(qn_endpoint_driver_t driver) {
    if (state_.load() != kNone) return QN_ERR_STATE;
    qn_endpoint* ep = driver.endpoint;
    if (ep == nullptr || driver.step == nullptr || driver.quiesce == nullptr ||
        qn_endpoint_link(ep) == nullptr || qn_endpoint_rpc_executor(ep) != nullptr) {
        return QN_ERR_ARG;
    }
    int rc = initializeOutbox();
    if (rc != QN_OK) return rc;
    qn_clock clock{};
    if (qn_endpoint_get_clock(ep, &clock) != QN_OK || clock.now == nullptr) return QN_ERR_ARG;
    qn_waiter waiter{};
    if (const qn_waiter* w = qn_endpoint_waiter(ep)) {
        if (w->notify == nullptr) return QN_ERR_MODE;
        waiter = *w;
    }
    rc = qn_endpoint_set_rpc_executor(ep, &rpcExecutor_);
    if (rc != QN_OK) return rc;
    qn_config_t config{};
    qn_get_config(qn_endpoint_link(ep), &config);
    waiter_ = waiter;
    waiterLive_.store(waiter.wait != nullptr);
    driver_ = driver;
    ctx_ = qn_endpoint_link(ep);
    clock_ = clock;
    maxLatest_.store(config.max_payload < kOutboxSlotSize ? config.max_payload : kOutboxSlotSize);
    state_.store(kInitialized);
    return QN_OK;
}

int Executor::setHooks(const ExecutorHooks& hooks) {
    if (state_.load() != kInitialized) return QN_ERR_STATE;
    if (driver_.endpoint != nullptr) return QN_ERR_MODE;
    hooks_ = hooks;
    return QN_OK;
}

int Executor::setSink(qn_sink_fn sink, void* user) {
    if (state_.load() != kInitialized) return QN_ERR_STATE;
    return qn_set_sink(ctx_, sink, user);
}

int Executor::start() {
    uint8_t expected = kInitialized;
    if (!state_.compare_exchange_strong(expected, kRunning)) return QN_ERR_STATE;
    stop_.store(false);
    running_.store(true);
    try {
        worker_ = std::thread(&Executor::s_run, this);
    } catch (const std::system_error&) {
        running_.store(false);
        state_.store(kInitialized);
        return QN_ERR_LINK;
    }
    notify();
    return QN_OK;
}

bool Executor::onWorker() const noexcept { return tl_current == this; }

void Executor::stop() {
    switch (state_.load()) {
        case kNone:
            return;
        case kInitialized: {
            // Never started: the shutdown's link half runs here, without a worker.
            running_.store(false);
            retireWaiter();
            quiesceLink(pumpHooks());
            qn_set_sink(ctx_, nullptr, nullptr);
            state_.store(kStopped);
            return;
        }
        case kRunning:
        case kStopRequested:
            requestStop();
            break;
        default:
            break;
    }
    // A stop requested from the worker itself (or by its own fatal error) still leaves a thread to
    // join; only the worker may not join itself.
    if (!onWorker() && worker_.joinable()) worker_.join();
}

void Executor::quiesceLink(const qn_pump_hooks& hooks) {
    if (driver_.endpoint != nullptr) {
        driver_.quiesce(driver_.user);
    } else {
        qn_pump_quiesce(&hooks);
    }
}

void Executor::notify() noexcept {
    notifyCount_.fetch_add(1);
    if (waiter_.wait != nullptr) {
        // Enter, then look: the shutdown clears the flag first and then waits for the count, so
        // either it sees this notifier or this notifier sees the waiter retired.
        waiterNotifiers_.fetch_add(1);
        if (waiterLive_.load()) waiter_.notify(waiter_.user);
        if (waiterNotifiers_.fetch_sub(1) == 1) futex_wake_all(&waiterNotifiers_);
        return;
    }
    if (!wake_.exchange(true)) {
        wakeCount_.fetch_add(1);
        if (wakeSleepers_.load() != 0) futex_wake_all(&wakeCount_);
    }
}

void Executor::requestStop() noexcept {
    running_.store(false);
    stop_.store(true);
    uint8_t expected = kRunning;
    state_.compare_exchange_strong(expected, kStopRequested);
    notify();
}

bool Executor::takeWake() noexcept {
    uint32_t c = wakeCount_.load();
    while (c != 0) {
        if (wakeCount_.compare_exchange_weak(c, c - 1)) return true;
    }
    return false;
}

// Takes one count, waiting at most timeout_ms on the steady clock (kForever: without limit).
bool Executor::waitWake(uint32_t timeout_ms) noexcept {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (takeWake()) return true;
        FutexTimeout ts{};
        const FutexTimeout* limit = nullptr;
        if (timeout_ms != kForever) {
            const auto left = deadline - clock::now();
            if (left <= clock::duration::zero()) return false;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.seconds = static_cast<int64_t>(ns / 1000000000);
            ts.nanoseconds = static_cast<int64_t>(ns % 1000000000);
            limit = &ts;
        }
        // Counting ourselves before the last look at the count pairs with notify, which adds to
        // the count before it looks at the sleepers: one of the two always sees the other.
        wakeSleepers_.fetch_add(1);
        if (wakeCount_.load() == 0) futex_wait(&wakeCount_, 0, limit);
        wakeSleepers_.fetch_sub(1);
    }
}

// Once the worker has left its loop (or never ran) nobody sleeps in the waiter any more; from here
// on the executor never calls it, so the adapter that provides it may go once stop() has
// returned.
void Executor::retireWaiter() noexcept {
    if (waiter_.wait == nullptr) return;
    waiterLive_.store(false);
    for (int32_t n = waiterNotifiers_.load(); n != 0; n = waiterNotifiers_.load()) {
        futex_wait(&waiterNotifiers_, static_cast<uint32_t>(n), nullptr);
    }
}

void Executor::leaveFeed() noexcept {
    if (feeders_.fetch_sub(1) == 1) futex_wake_all(&feeders_);
}

int Executor::feedBytes(const uint8_t* data, size_t length, size_t& consumed) noexcept {
    consumed = 0;
    if (!running_.load()) return QN_ERR_CANCELLED;
    // Enter, then look again: the shutdown clears the flag first and then waits for the count,
    // so either it sees this feeder or this feeder sees it.
    feeders_.fetch_add(1);
    if (!running_.load()) {
        leaveFeed();
        return QN_ERR_CANCELLED;
    }
    add(counters_.feedCalls);
    const int rc = qn_feed_bytes(ctx_, data, length, &consumed);
    add(counters_.bytesFed, consumed);
    if (rc == QN_ERR_NO_ROOM || rc == QN_ERR_DEST_SMALL) add(counters_.feedOverflows);
    // Still inside: once this feeder has left, the shutdown may finish and the owner free us.
    notify();
    leaveFeed();
    return rc;
}

int Executor::submitLatest(uint16_t message_id, const uint8_t* data, size_t length) noexcept {
    // Beyond the outbox's slot size, an item longer than the link's payload limit could never be
    // sent; it is refused here rather than accepted and dropped later.
    if (message_id == 0 || length > kOutboxSlotSize || length > maxLatest_.load() ||
        (data == nullptr && length != 0)) {
        return QN_ERR_ARG;
    }
    if (!running_.load()) return QN_ERR_CANCELLED;
    {
        std::lock_guard<std::mutex> lock(outboxMutex_);
        if (!running_.load()) return QN_ERR_CANCELLED;
        bool replaced = false;
        const int rc = qn_outbox_submit_latest(&outbox_, message_id, data, length, &replaced);
        if (rc == QN_ERR_OCCUPIED) {
            add(counters_.latestDropped);
            return rc;
        }
        if (rc != QN_OK) return rc;
        outboxPending_.store(true);
        if (replaced) add(counters_.latestReplaced);
    }
    add(counters_.latestSubmitted);
    notify();
    return QN_OK;
}

uint32_t Executor::nowMs() const noexcept {
    return clock_.now != nullptr ? clockNow() : 0;
}

ExecutorStats Executor::stats() const noexcept {
    const auto r = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    ExecutorStats s;
    s.feedCalls = r(counters_.feedCalls);
    s.bytesFed = r(counters_.bytesFed);
    s.feedOverflows = r(counters_.feedOverflows);
    s.eventsDelivered = r(counters_.eventsDelivered);
    s.stepErrors = r(counters_.stepErrors);
    s.serviceFailures = r(counters_.serviceFailures);
    s.latestSubmitted = r(counters_.latestSubmitted);
    s.latestReplaced = r(counters_.latestReplaced);
    s.latestDropped = r(counters_.latestDropped);
    s.outboxSent = r(counters_.outboxSent);
    s.outboxFailed = r(counters_.outboxFailed);
    s.outboxDiscarded = r(counters_.outboxDiscarded);
    s.rpcPosted = r(counters_.rpcPosted);
    s.rpcFinished = r(counters_.rpcFinished);
    s.rpcRefused = r(counters_.rpcRefused);
    return s;
}

// ---------------------------------------------------------------- hooks

int Executor::s_serviceBridge(void* self) {
    const auto* ex = static_cast<Executor*>(self);
    return ex->hooks_.service(ex->hooks_.user);
}

void Executor::s_quiesceBridge(void* self) {
    const auto* ex = static_cast<Executor*>(self);
    ex->hooks_.quiesce(ex->hooks_.user);
}

bool Executor::s_applicationProgressBridge(void* self, qn_ctx* ctx, uint32_t now) {
    const auto* ex = static_cast<Executor*>(self);
    return ex->hooks_.applicationProgress(ex->hooks_.user, *ctx, now);
}

uint32_t Executor::s_applicationDeadlineBridge(void* self, uint32_t now) {
    const auto* ex = static_cast<Executor*>(self);
    return ex->hooks_.applicationDeadline(ex->hooks_.user, now);
}

uint32_t Executor::s_adapterDeadlineBridge(void* self, uint32_t now) {
    const auto* ex = static_cast<Executor*>(self);
    return ex->hooks_.adapterDeadline(ex->hooks_.user, now);
}

int Executor::s_eventBridge(void* self, qn_ctx* ctx, const qn_event_t* event, uint32_t now) {
    const auto* ex = static_cast<Executor*>(self);
    return ex->hooks_.onEvent(ex->hooks_.user, *ctx, *event, now);
}

qn_pump_hooks Executor::pumpHooks() {
    qn_pump_hooks h{};
    h.adapter_user = this;
    h.app_user = this;
    if (hooks_.service) h.service = &s_serviceBridge;
    if (hooks_.quiesce) h.quiesce = &s_quiesceBridge;
    if (hooks_.adapterDeadline) h.adapter_deadline = &s_adapterDeadlineBridge;
    if (hooks_.applicationProgress) h.progress = &s_applicationProgressBridge;
    if (hooks_.applicationDeadline) h.app_deadline = &s_applicationDeadlineBridge;
    if (hooks_.onEvent) h.on_event = &s_eventBridge;
    return h;
}

// ---------------------------------------------------------------- worker

void Executor::s_run(Executor* self) { self->run(); }

void Executor::run() {
    tl_current = this;
    const qn_pump_hooks hooks = pumpHooks();
    const bool driven = driver_.endpoint != nullptr;

    while (!stop_.load()) {
        // A notification that arrived while busy is taken here, after a short spin, so that the
        // next sleep does not return at once for it.
        bool taken = false;
        for (int i = 0; i < 12 && !taken; ++i) {
            taken = takeWake();
            if (!taken) cpu_relax();
        }
        for (int i = 0; i < 4 && !taken; ++i) {
            taken = takeWake();
            if (!taken) std::this_thread::yield();
        }
        if (taken) wake_.store(false);
        const uint64_t seen = notifyCount_.load();

        s_dispatchRpc();

        qn_pump_stats st{};
        int rc;
        if (driven) {
            rc = driver_.step(driver_.user);
            if (const qn_pump_stats* last = qn_endpoint_last_step(driver_.endpoint)) st = *last;
        } else {
            rc = qn_pump_step(ctx_, clockNow(), kStepBudget, &hooks, &st);
        }
        if (rc != QN_OK) {
            add(counters_.stepErrors);
            if (rc == QN_ERR_LINK || rc == QN_ERR_NOT_INIT) {
                fatal_.store(rc);
                requestStop();
            }
        }
        add(counters_.eventsDelivered, st.data_events);
        add(counters_.stepErrors, st.poll_failed);
        add(counters_.serviceFailures, st.service_failed);
        if (stop_.load()) break;

        const bool sent = s_dispatchOne();
        if (st.did_work || sent) continue;

        uint32_t wait_ms = kForever;
        qn_poll_hint_t hint{};
        const int hr = driven ? qn_endpoint_get_hint(driver_.endpoint, &hint)
                              : qn_pump_get_hint(ctx_, clockNow(), &hooks, &hint);
        if (hr != QN_OK) {
            add(counters_.stepErrors);
        } else {
            if (hint.ready || hint.timeout_ms == 0) continue;
            wait_ms = hint.timeout_ms;
        }
        if (stop_.load() || notifyCount_.load() != seen) continue;

        if (waiter_.wait != nullptr) {
            const int w = waiter_.wait(waiter_.user, wait_ms);
            if (w != QN_OK && w != QN_ERR_NOTHING) {
                add(counters_.serviceFailures);
                if (w != QN_ERR_CANCELLED) fatal_.store(w);
                requestStop();
            }
        } else if (waitWake(wait_ms)) {
            wake_.store(false);
        }
    }

    shutdownOnOwner();
    tl_current = nullptr;
    state_.store(kStopped);
}

void Executor::shutdownOnOwner() {
    running_.store(false);
    retireWaiter();
    quiesceLink(pumpHooks());
    // No call can be posted any more (posting checks the running flag under the same mutex), so
    // every call still pending is finished here: its caller must not wait for ever.
    s_cancelQueuedRpc();
    for (int32_t n = feeders_.load(); n != 0; n = feeders_.load()) {
        futex_wait(&feeders_, static_cast<uint32_t>(n), nullptr);
    }
    if (hooks_.service != nullptr) {
        const int r = hooks_.service(hooks_.user);
        if (r != QN_OK && r != QN_ERR_NOTHING && r != QN_ERR_NO_ROOM) {
            add(counters_.serviceFailures);
        }
    }
    {
        std::lock_guard<std::mutex> lock(outboxMutex_);
        uint16_t discarded = 0;
        if (qn_outbox_reset(&outbox_, &discarded) == QN_OK) add(counters_.outboxDiscarded, discarded);
        outboxPending_.store(false);
    }
    qn_set_sink(ctx_, nullptr, nullptr);
}

bool Executor::s_dispatchOne() {
    if (!outboxPending_.load()) return false;
    uint8_t buffer[kOutboxSlotSize];
    qn_outbox_item_t item{};
    {
        std::lock_guard<std::mutex> lock(outboxMutex_);
        const int rc = qn_outbox_acquire_copy(&outbox_, buffer, sizeof buffer, &item);
        if (rc == QN_ERR_NOTHING) {
            outboxPending_.store(outbox_.pending != 0);
            return false;
        }
        if (rc != QN_OK) {
            add(counters_.outboxFailed);
            return false;
        }
    }
    const int sent = qn_send_unreliable(ctx_, item.msg_id, buffer, item.length);
    uint32_t outcome;
    if (sent == QN_ERR_NO_ROOM || sent == QN_ERR_BUSY || sent == QN_ERR_DEST_SMALL) {
        outcome = QN_OUTBOX_RETRY;
    } else if (sent == QN_OK) {
        outcome = QN_OUTBOX_SENT;
    } else {
        outcome = QN_OUTBOX_DROPPED;
    }
    {
        std::lock_guard<std::mutex> lock(outboxMutex_);
        qn_outbox_complete(&outbox_, &item, outcome);
        outboxPending_.store(outbox_.pending != 0);
    }
    if (outcome == QN_OUTBOX_RETRY) return false;
    add(outcome == QN_OUTBOX_SENT ? counters_.outboxSent : counters_.outboxFailed);
    return true;
}

// ---------------------------------------------------------------- synchronous calls

qn_rpc_completion_t Executor::s_invokeRpc(void* executor, const qn_rpc_sync_call_t* call,
                                          uint32_t timeout_ms) {
    auto* ex = static_cast<Executor*>(executor);
    if (ex != nullptr && ex->onWorker()) {
        return completion(QN_RPC_COMPLETION_FAILED, QN_ERR_REENTERED);
    }
    if (ex == nullptr || call == nullptr || call->call == nullptr || timeout_ms == 0 ||
        timeout_ms > 0x7FFFFFFFu) {
        return completion(QN_RPC_COMPLETION_FAILED, QN_ERR_ARG);
    }
    CallRecord record;
    record.executor = ex;
    record.call = *call;
    std::unique_lock<std::mutex> lock(ex->rpcMutex_);
    if (!ex->running_.load()) return completion(QN_RPC_COMPLETION_CANCELLED, QN_ERR_CANCELLED);
    size_t slot = kPendingCalls;
    for (size_t i = 0; i < kPendingCalls; ++i) {
        if (ex->pending_[i] == nullptr) {
            slot = i;
            break;
        }
    }
    if (slot == kPendingCalls) {
        add(ex->counters_.rpcRefused);
        return completion(QN_RPC_COMPLETION_FAILED, QN_ERR_BUSY);
    }
    record.deadline = ex->clockNow() + timeout_ms;
    record.serial = ++ex->lastSerial_;
    ex->pending_[slot] = &record;
    ex->posted_.store(true);
    add(ex->counters_.rpcPosted);
    lock.unlock();
    ex->notify();
    lock.lock();
    record.cv.wait(lock, [&] { return record.done != 0; });
    return record.completion;
}

void Executor::s_dispatchRpc() {
    if (!posted_.exchange(false)) return;
    struct Started {
        CallRecord* record;
        uint64_t serial;
    } batch[kPendingCalls];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(rpcMutex_);
        for (CallRecord* r : pending_) {
            if (r != nullptr && !r->started) {
                r->started = 1;
                batch[n++] = {r, r->serial};
            }
        }
    }
    // A record stays alive until it is finished, and only this thread finishes it, so it may be
    // used here without the mutex.
    for (size_t i = 0; i < n; ++i) {
        CallRecord* r = batch[i].record;
        void* token = token_of(batch[i].serial);
        const int rc = r->call.call(r->call.user, r->deadline, &Executor::s_finishRpc, token,
                                    r->scratch);
        if (rc == QN_OK) continue;
        qn_rpc_completion_t c;
        if (rc == QN_ERR_CANCELLED) {
            c = completion(QN_RPC_COMPLETION_CANCELLED, QN_ERR_CANCELLED);
        } else if (rc == QN_ERR_NO_ACK) {
            c = completion(QN_RPC_COMPLETION_TIMED_OUT, 0);
        } else {
            c = completion(QN_RPC_COMPLETION_FAILED, rc);
        }
        // The call function may have finished the call itself before failing; then r is gone
        // and this finish is ignored.
        s_finishRpc(token, &c);
    }
}

void Executor::finishLocked(CallRecord* record, const qn_rpc_completion_t& done) {
    record->completion = done;
    const int32_t fatal = fatal_.load();
    if (done.kind == QN_RPC_COMPLETION_CANCELLED && fatal != 0) {
        record->completion.kind = QN_RPC_COMPLETION_FAILED;
        record->completion.code = fatal;
    }
    record->done = 1;
    add(counters_.rpcFinished);
    // Under the mutex: the caller cannot leave (and free the record) before this returns.
    record->cv.notify_one();
}

void Executor::s_finishRpc(void* token, const qn_rpc_completion_t* done) {
    // The call is named by its posting number, never by its record's address: a second finish,
    // or one after the shutdown cancelled the call, names a call that has ended, and its caller
    // may already be waiting in a new call whose record lies at the same address.
    Executor* ex = tl_current;
    if (ex == nullptr || token == nullptr || done == nullptr) return;
    const uint64_t serial = serial_of(token);
    std::lock_guard<std::mutex> lock(ex->rpcMutex_);
    for (CallRecord*& slot : ex->pending_) {
        if (slot != nullptr && slot->serial == serial && slot->started) {
            CallRecord* record = slot;
            slot = nullptr;
            ex->finishLocked(record, *done);
            return;
        }
    }
}

void Executor::s_cancelQueuedRpc() {
    std::lock_guard<std::mutex> lock(rpcMutex_);
    for (CallRecord*& slot : pending_) {
        if (slot == nullptr) continue;
        CallRecord* r = slot;
        slot = nullptr;
        finishLocked(r, completion(QN_RPC_COMPLETION_CANCELLED, QN_ERR_CANCELLED));
    }
}

}  // namespace quillnet::host
