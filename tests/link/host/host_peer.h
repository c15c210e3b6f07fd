// A host executor with its own link context, an RPC client and an RPC server on that link, for
// tests and benchmarks that join two executors back to back in one process.
//
//   HostPeer a({.session = 1}), b({.session = 2});
//   a.connect_to(b);
//   b.connect_to(a);
//   a.start();
//   b.start();
//   auto out = a.call(0x20, request, 1000);   // blocks; b's server answers
//
// Requests travel reliably as [operation id, 4 bytes big-endian][body]; the server answers under
// the request id + 1 with [operation id][status, 4 bytes][body reversed], status 7 when the body
// starts with 0xEE. Unreliable messages arriving are counted per message id and, while `record` is
// set, logged. Everything the worker touches is guarded, so test threads may look at any time.
#ifndef VELTOR_TESTS_LINK_HOST_HOST_PEER_H
#define VELTOR_TESTS_LINK_HOST_HOST_PEER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "link/host/executor.h"
#include "link/qn_rpc_server.h"
#include "link/quillnet.h"
#include "tests/support/link_wire.h"

namespace veltor::test {

using Bytes = std::vector<uint8_t>;

// A millisecond clock the test moves by hand; safe to read from the worker.
class ManualClock {
public:
    std::atomic<uint32_t> now{0};
    qn_clock clock() { return qn_clock{&ManualClock::read, this}; }
    static uint32_t read(void* self) { return static_cast<ManualClock*>(self)->now.load(); }
};

// Waits on a condition that other threads change under `mutex` and announce with `changed()`.
class Signal {
public:
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, pred);
    }
    void changed() {
        std::lock_guard<std::mutex> lock(mutex);
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
};

// Waits (generously) until pred holds; pred reads atomics only.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Frames on their way to a link, for a test thread that plays the transport's receive thread.
class FrameQueue {
public:
    void push(const uint8_t* frame, size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.emplace_back(frame, frame + length);
    }
    bool pop(Bytes& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (frames_.empty()) return false;
        out = std::move(frames_.front());
        frames_.pop_front();
        return true;
    }

private:
    std::mutex mutex_;
    std::deque<Bytes> frames_;
};

struct ReceivedMessage {
    uint16_t msg_id = 0;
    uint16_t length = 0;
    uint8_t data[64] = {};
};

struct RpcOutcome {
    qn_rpc_completion_t completion{};
    int32_t status = 0;
    size_t length = 0;
    uint8_t response[256] = {};
};

class HostPeer {
public:
    struct Options {
        uint64_t session = 1;
        qn_clock clock{quillnet::host::monotonic_now_ms, nullptr};
        uint16_t max_payload = 256;
        uint16_t max_retransmits = 2;
        int32_t ack_timeout_ms = 20;
        size_t rx_ring_size = 64 * 1024;
    };

    explicit HostPeer(const Options& options);
    ~HostPeer();
    HostPeer(const HostPeer&) = delete;
    HostPeer& operator=(const HostPeer&) = delete;

    // Frames this peer sends are fed to `other`, or queued for a test thread (call before start).
    void connect_to(HostPeer& other) { target_ = &other.exec; }
    void connect_to(quillnet::host::Executor& other) { target_ = &other; }
    void connect_to(FrameQueue& queue) { queue_ = &queue; }
    int start();
    void stop() { exec.stop(); }

    // A synchronous RPC through the executor, from any thread but the worker.
    RpcOutcome call(uint16_t request_id, const uint8_t* body, size_t length, uint32_t timeout_ms);
    RpcOutcome call(uint16_t request_id, const Bytes& body, uint32_t timeout_ms) {
        return call(request_id, body.data(), body.size(), timeout_ms);
    }

    std::vector<ReceivedMessage> log() const;
    uint64_t received(uint16_t msg_id) const;  // unreliable messages of this id so far

    quillnet::host::Executor exec;
    Signal signal;  // changed() after every received message

    // Sink faults (set before start): lose the first n frames, or every nth frame.
    std::atomic<uint32_t> drop_first{0};
    std::atomic<uint32_t> drop_every{0};
    std::atomic<uint64_t> frames_out{0};
    std::atomic<uint64_t> frames_dropped{0};

    std::atomic<bool> record{true};
    std::atomic<uint64_t> handled{0};          // requests the server handler ran for
    std::atomic<uint64_t> progress_rounds{0};
    std::atomic<uint32_t> last_round_now{0};  // written last in every progress round
    std::atomic<uint32_t> open_calls{0};

    // Blocks the worker inside its next progress round until released.
    void hold();
    void wait_held();
    void release();

private:
    struct CallContext;
    struct Active {
        bool in_use = false;
        bool sent = false;
        uint32_t op = 0;
        CallContext* ctx = nullptr;
        qn_rpc_finish_fn finish = nullptr;
        void* finish_user = nullptr;
    };

    static int s_call(void* user, uint32_t deadline, qn_rpc_finish_fn finish, void* finish_user,
                      uint8_t* scratch);
    static int s_sink(void* user, uint32_t token, const uint8_t* frame, size_t length);
    static int s_on_event(void* user, qn_ctx& ctx, const qn_event_t& ev, uint32_t now);
    static bool s_progress(void* user, qn_ctx& ctx, uint32_t now);
    static uint32_t s_deadline(const void* user, uint32_t now);
    static void s_cancel_tx(void* user, uint32_t tx_id);

    void on_request(qn_ctx& ctx, const qn_event_t& ev, uint32_t now);
    void on_response(const qn_event_t& ev);
    bool send_request(qn_ctx& ctx, Active& a, uint32_t now);
    void finish(Active& a, const qn_rpc_completion_t& c);

    LinkStorage storage_;
    qn_rpc_client_slot_t client_slots_[8]{};
    uint8_t client_data_[8 * 256]{};
    qn_rpc_client_t client_{};
    qn_rpc_server_pending_t server_pending_[8]{};
    qn_rpc_server_cache_entry_t server_cache_[8]{};
    uint8_t server_data_[8 * 256]{};
    qn_rpc_server_t server_{};
    uint64_t peer_session_ = 0;
    Active active_[8];

    quillnet::host::Executor* target_ = nullptr;
    FrameQueue* queue_ = nullptr;
    mutable std::mutex log_mutex_;
    std::vector<ReceivedMessage> log_;
    struct Count {
        uint16_t id;
        uint64_t n;
    } counts_[16] = {};

    std::mutex hold_mutex_;
    std::condition_variable hold_cv_;
    bool hold_ = false, holding_ = false;
};

}  // namespace veltor::test

#endif
