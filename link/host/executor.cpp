// Host executor: the worker loop, the wake protocol, the outbox sender, synchronous calls and the
// shutdown order.
#include "link/host/executor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>

#include "link/host/futex.h"
#include "link/qn_rx.h"
#include "link/qn_tx.h"

namespace quillnet::host {

namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;

thread_local Executor* tl_current = nullptr;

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

Executor::~Executor() {
    stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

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

int Executor::setWaitDescriptor(const ExecutorWaitDescriptor& descriptor) {
    if (state_.load() != kInitialized) return QN_ERR_STATE;
    if (descriptor.fd < 0 || descriptor.readable == nullptr) return QN_ERR_ARG;
    waitDescriptor_ = descriptor;
    return QN_OK;
}

int Executor::setSink(qn_sink_fn sink, void* user) {
    if (state_.load() != kInitialized) return QN_ERR_STATE;
    return qn_set_sink(ctx_, sink, user);
}

int Executor::start() {
    uint8_t expected = kInitialized;
    if (!state_.compare_exchange_strong(expected, kRunning)) return QN_ERR_STATE;
    if (wakeFd_ < 0 && waiter_.wait == nullptr) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            state_.store(kInitialized);
            return QN_ERR_LINK;
        }
    }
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
        if (waiterNotifiers_.fetch_sub(1) == 1) futexWakeAll(&waiterNotifiers_);
        return;
    }
    wake_.store(true);
    if (sleeping_.exchange(false)) {
        const uint64_t one = 1;
        // A full counter (never reached) or an interrupted write leave the descriptor readable
        // all the same.
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void Executor::requestStop() noexcept {
    running_.store(false);
    stop_.store(true);
    uint8_t expected = kRunning;
    state_.compare_exchange_strong(expected, kStopRequested);
    notify();
}

// One wait of the worker without a waiter: its wake-up descriptor and the transport's, at most
// timeout_ms (kForever: without limit).
void Executor::sleep(uint32_t timeout_ms) noexcept {
    sleeping_.store(true);
    if (wake_.load() || stop_.load()) {
        sleeping_.store(false);
        return;
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {waitDescriptor_.fd, POLLIN, 0}};
    const nfds_t count = waitDescriptor_.fd >= 0 ? 2 : 1;
    const int limit = timeout_ms >= static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(timeout_ms);
    const int n = ::poll(fds, count, limit);
    sleeping_.store(false);
    if (n <= 0) return;
    if (fds[0].revents != 0) {
        uint64_t drained = 0;
        while (::read(wakeFd_, &drained, sizeof drained) < 0 && errno == EINTR) {
        }
    }
    if (count == 2 && fds[1].revents != 0) waitDescriptor_.readable(waitDescriptor_.user);
}

// Once the worker has left its loop (or never ran) nobody sleeps in the waiter any more; from here
// on the executor never calls it, so the adapter that provides it may go once stop() has
// returned.
void Executor::retireWaiter() noexcept {
    if (waiter_.wait == nullptr) return;
    waiterLive_.store(false);
    for (int32_t n = waiterNotifiers_.load(); n != 0; n = waiterNotifiers_.load()) {
        futexWaitUntil(&waiterNotifiers_, static_cast<uint32_t>(n));
    }
}

void Executor::leaveFeed() noexcept {
    if (feeders_.fetch_sub(1) == 1) futexWakeAll(&feeders_);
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

int Executor::validLatest(uint16_t message_id, const uint8_t* data, size_t length) const noexcept {
    // Beyond the outbox's slot size, an item longer than the link's payload limit could never be
    // sent; it is refused here rather than accepted and dropped later.
    if (message_id == 0 || length > kOutboxSlotSize || length > maxLatest_.load() ||
        (data == nullptr && length != 0)) {
        return QN_ERR_ARG;
    }
    return running_.load() ? QN_OK : QN_ERR_CANCELLED;
}

int Executor::sendLatest(uint16_t message_id, const uint8_t* data, size_t length) noexcept {
    if (const int rc = validLatest(message_id, data, length); rc != QN_OK) return rc;
    // The worker holds the link lock through its hooks, and a queued message must not be
    // overtaken: both go through the outbox.
    if (onWorker() || outboxPending_.load() || !linkMutex_.try_lock()) {
        return submitLatest(message_id, data, length);
    }
    int sent;
    bool needs_worker;
    {
        std::lock_guard<LinkLock> lock(linkMutex_, std::adopt_lock);
        // The shutdown clears the running flag before it takes the link lock to quiesce the
        // transport, so a sender that holds the lock and still sees the flag has a live sink.
        if (!running_.load() || outboxPending_.load()) {
            sent = QN_ERR_BUSY;
            needs_worker = false;
        } else {
            ctx_->now = clockNow();
            sent = qn_send_unreliable(ctx_, message_id, data, length);
            // A frame the sink could not take at once (busy, or written later by a device
            // thread) is the worker's to offer again or to complete.
            needs_worker = sent == QN_OK && (ctx_->tx_reoffer != 0 || ctx_->tx_at_sink != 0);
        }
    }
    if (sent == QN_ERR_NO_ROOM || sent == QN_ERR_BUSY || sent == QN_ERR_DEST_SMALL ||
        sent == QN_ERR_REENTERED) {
        return submitLatest(message_id, data, length);
    }
    add(counters_.latestSubmitted);
    if (sent == QN_OK) {
        add(counters_.latestSentDirect);
    } else {
        add(counters_.outboxFailed);
    }
    if (needs_worker) notify();
    return QN_OK;
}

int Executor::submitLatest(uint16_t message_id, const uint8_t* data, size_t length) noexcept {
    if (const int rc = validLatest(message_id, data, length); rc != QN_OK) return rc;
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
    s.latestSentDirect = r(counters_.latestSentDirect);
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

    // Rounds in a row that went on without waiting. The transport's descriptor is looked at only
    // in a wait, so a run of busy rounds looks at it (without blocking) now and then, and a
    // round that found nothing to do but is due again at once always does: input never waits
    // behind work that cannot proceed without it (an acknowledgement, say).
    unsigned busy_rounds = 0;
    while (!stop_.load()) {
        // Everything notified so far is looked at in this round; a notification from here on
        // keeps the worker from sleeping after it.
        wake_.store(false);
        const uint64_t seen = notifyCount_.load();
        bool again = false;
        bool look = false;
        uint32_t wait_ms = kForever;
        {
            std::lock_guard<LinkLock> lock(linkMutex_);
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
            again = st.did_work || sent;
            if (again) {
                look = ++busy_rounds % 8 == 0;
            } else {
                qn_poll_hint_t hint{};
                const int hr = driven ? qn_endpoint_get_hint(driver_.endpoint, &hint)
                                      : qn_pump_get_hint(ctx_, clockNow(), &hooks, &hint);
                if (hr != QN_OK) {
                    add(counters_.stepErrors);
                } else if (hint.ready || hint.timeout_ms == 0) {
                    again = look = true;
                } else {
                    wait_ms = hint.timeout_ms;
                }
            }
        }
        if (stop_.load()) continue;
        if (again) {
            if (look && waiter_.wait == nullptr && waitDescriptor_.fd >= 0) sleep(0);
            continue;
        }
        busy_rounds = 0;

        if (waiter_.wait != nullptr) {
            if (notifyCount_.load() != seen) continue;
            const int w = waiter_.wait(waiter_.user, wait_ms);
            if (w != QN_OK && w != QN_ERR_NOTHING) {
                add(counters_.serviceFailures);
                if (w != QN_ERR_CANCELLED) fatal_.store(w);
                requestStop();
            }
        } else {
            sleep(wait_ms);
        }
    }

    shutdownOnOwner();
    tl_current = nullptr;
    state_.store(kStopped);
}

void Executor::shutdownOnOwner() {
    running_.store(false);
    // A sender that took the link lock before the flag was cleared finishes its send before
    // the transport is quiesced; every later one sees the flag and leaves the link alone.
    std::lock_guard<LinkLock> lock(linkMutex_);
    retireWaiter();
    quiesceLink(pumpHooks());
    // No call can be posted any more (posting checks the running flag under the same mutex), so
    // every call still pending is finished here: its caller must not wait for ever.
    s_cancelQueuedRpc();
    for (int32_t n = feeders_.load(); n != 0; n = feeders_.load()) {
        futexWaitUntil(&feeders_, static_cast<uint32_t>(n));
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
