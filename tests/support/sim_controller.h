// A simulated arm controller for tests: a link context and an arm runtime with the RPC server
// role, answering every arm RPC the way a controller would, streaming arm_status and diagnostics
// telemetry unreliably, capturing every streamed command it receives, and injecting faults.
//
// It knows no transport. Bytes it sends go to the output function; bytes it receives are handed
// to feed() (the arm link's COBS stream). Or attach a link adapter to context() and call
// wrap_sink() afterwards so that outgoing frame faults still apply.
//
// Two ways to drive it:
//   - manual (Options::threaded false): the test calls step(now) with its own clock, in one thread
//     with the peer it talks to, for exact control over time and order;
//   - threaded: start() runs a quillnet::host::Executor worker with the given clock; the test
//     thread scripts faults and reads what was captured at any time (every accessor locks).
//
//   SimController sim({});                        // manual
//   sim.set_output([&](const uint8_t* p, size_t n) { to_host.insert(to_host.end(), p, p + n); });
//   sim.script(OKP_ARM_RPC_home, SimFault::reject(9));
//   sim.feed(bytes_from_host.data(), bytes_from_host.size());
//   sim.step(clock.now_ms);
//   sim.commands();                               // every streamed command so far
#ifndef VELTOR_TESTS_SUPPORT_SIM_CONTROLLER_H
#define VELTOR_TESTS_SUPPORT_SIM_CONTROLLER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "link/host/executor.h"
#include "link/quillnet.h"
#include "protocol/okp_arm_rpc_stubs.h"
#include "protocol/okp_arm_runtime.h"
#include "protocol/okp_arm_values.h"
#include "tests/support/link_wire.h"

namespace veltor::test {

using SimBytes = std::vector<uint8_t>;

template <int R>
struct SimRpcHandler;
struct SimLogic;

// Statuses the simulated controller answers with besides 0.
enum SimStatus : int32_t {
    kSimInvalidArgument = 3,  // a joint or motor above 6, invalid settings, a zero lease duration
    kSimLeaseRefused = 5,     // a renewal quoting a token that is not the current lease's
    kSimNoLease = 6           // a release quoting a token that is not the current lease's
};

// What happens to the next request of an RPC.
struct SimFault {
    enum Kind { kAnswer, kReject, kDelay, kNeverAnswer };
    Kind kind = kAnswer;
    int32_t status = 0;     // kReject: the status answered
    uint32_t delay_ms = 0;  // kDelay: answered this long after it arrived
    // Changes the answer before it is sent: called with the RPC's <rpc>_response_value (after
    // the controller's own rules filled it), under the controller's lock.
    std::function<void(void* response)> change;
    static SimFault reject(int32_t status) { return {kReject, status, 0, {}}; }
    static SimFault delay(uint32_t ms) { return {kDelay, 0, ms, {}}; }
    static SimFault never() { return {kNeverAnswer, 0, 0, {}}; }
    // Answers as usual, but with the response changed, e.g. to a malformed or hostile one:
    //   SimFault::rewrite<motor_register_read_response_value>([](auto& r) { r.register_id = 9; })
    template <class Response, class F>
    static SimFault rewrite(F f) {
        return {kAnswer, 0, 0, [f](void* r) { f(*static_cast<Response*>(r)); }};
    }
};

// A data message the controller received, as its link delivered it.
struct SimMessage {
    uint16_t message_id = 0;
    bool reliable = false;
    uint32_t at_ms = 0;  // the controller's clock
    SimBytes payload;
};

// Which frames a drop fault applies to.
enum class SimFrames { kAny, kData, kAcks };

// One AcquireControlLease request as the controller received it.
struct SimLeaseRequest {
    uint32_t duration_ms = 0;  // asked for
    uint64_t renew_token = 0;  // 0: a first acquire
    uint32_t at_ms = 0;        // the controller's clock
};

// One motor register write the controller executed.
struct SimRegisterWrite {
    uint32_t motor = 0;
    uint32_t register_id = 0;
    float value = 0.0f;
};

struct SimCommand {
    uint16_t message_id = 0;
    uint32_t at_ms = 0;         // the controller's clock when it arrived
    SimBytes payload;           // the message as received
    bool decoded = false;       // the payload decoded as its command
    uint32_t command_sequence = 0;
    uint64_t timestamp_us = 0;
    uint64_t command_token = 0;
    bool token_valid = false;   // the token was the current, unexpired lease's
};

class SimController {
public:
    struct Options {
        uint64_t session = 0x51A1C0DE00000001ull;  // the controller's link session, not 0
        uint16_t max_payload = 256;
        uint16_t max_retransmits = 2;
        int32_t ack_timeout_ms = 20;
        uint16_t pending_slots = 4;
        uint16_t cache_slots = 8;
        int32_t pending_timeout_ms = 0;       // 0: admitted requests never expire
        int32_t cache_ttl_ms = 0;             // 0: cached responses never expire
        bool abandon_expired = true;          // an expired request is abandoned (else kept)
        uint32_t status_period_ms = 0;        // arm_status every n ms; 0: only on request
        uint32_t diagnostics_period_ms = 0;   // arm_diagnostics every n ms; 0: only on request
        uint32_t grant_duration_ms = 0;       // lease duration granted; 0: the one asked for
        bool exclusive_lease = false;         // refuse a first acquire while a lease runs
        bool threaded = false;
        qn_clock clock{quillnet::host::monotonic_now_ms, nullptr};  // threaded mode's clock
        size_t rx_ring_size = 16 * 1024;
    };

    explicit SimController(const Options& options);
    ~SimController();
    SimController(const SimController&) = delete;
    SimController& operator=(const SimController&) = delete;

    // ---- Transport side ----
    // Receives every frame the controller sends (on the thread that drives it). It must not call
    // back into this controller.
    void set_output(std::function<void(const uint8_t*, size_t)> output);
    // Received bytes of the arm link (COBS frames, each ended by 0x00), from one thread at a time.
    // Whole frames are dropped here while an incoming drop fault lasts.
    void feed(const uint8_t* data, size_t length);
    // The link context, for an adapter to attach to (before start in threaded mode).
    qn_ctx& context() { return *ctx_; }
    // Puts the outgoing frame faults in front of the sink installed now (an adapter's).
    void wrap_sink();
    // Threaded mode: the adapter's service, quiesce and deadline, run by the worker (before start).
    void set_adapter(const qn_adapter_ops& ops);
    // Wakes the worker (threaded mode), e.g. from an adapter's wake callback.
    void notify();
    // Threaded mode, before start: a descriptor (an adapter's socket) the worker waits on. False
    // in manual mode, where the test's own steps read the socket.
    bool set_wait_descriptor(const quillnet::host::ExecutorWaitDescriptor& descriptor);

    // ---- Driving ----
    int step(uint32_t now);              // manual mode: one pump step
    uint32_t deadline_hint(uint32_t now);  // manual mode: ms until the next step is due
    int start();                         // threaded mode: runs the worker with Options::clock
    void stop();

    // ---- Faults (any thread) ----
    void script(int rpc, SimFault fault, unsigned times = 1);  // the next `times` requests
    void clear_script();
    void drop_outgoing(unsigned frames, SimFrames which = SimFrames::kAny);
    void drop_incoming(unsigned frames, SimFrames which = SimFrames::kAny);
    // Answers every request held by a kNeverAnswer fault now, as it would have been answered.
    void release_held();

    // ---- Device state (any thread) ----
    device_info_value device_info() const;
    void set_device_info(const device_info_value& info);
    device_settings_value device_settings() const;
    void set_device_settings(const device_settings_value& settings);
    // The arm_status sent: every field present; seq, source_timestamp_us and
    // latency_reference_us (the newest command's timestamp) are filled in when it is sent.
    void set_arm_status(const arm_status_view& status);
    // The gripper values of every arm_status from now on; the joints go on as they were.
    void set_gripper_status(float q, float dq, float tau);
    void set_diagnostics(const arm_diagnostics_view& diagnostics);
    void send_status_now();       // one arm_status at the next step
    // Changes the telemetry periods of Options (0: only on request), e.g. to fall silent.
    void set_telemetry_periods(uint32_t status_ms, uint32_t diagnostics_ms);
    // Changes Options::grant_duration_ms for the acquires still to come.
    void set_grant_duration(uint32_t ms);
    void send_diagnostics_now();  // one arm_diagnostics at the next step

    // ---- Observation (any thread) ----
    std::vector<SimCommand> commands() const;
    // Called with every streamed command as it is captured, on the thread that drives the
    // controller and under its lock (it must not call back into the controller). Set it before
    // the controller is driven.
    void set_command_observer(std::function<void(const SimCommand&)> observer);
    size_t command_count() const;
    // Every data message received (requests, commands), in order; the newest 4096.
    std::vector<SimMessage> messages() const;
    // The received messages with this id.
    std::vector<SimMessage> messages(uint16_t message_id) const;
    uint64_t requests(int rpc) const;       // requests that reached the handler
    uint64_t cached_replays() const;        // requests answered again from the response cache
    uint64_t duplicates() const;            // requests that arrived while still being answered
    uint64_t answer_failures() const;       // answers the server stubs refused
    uint64_t statuses_sent() const;
    uint64_t diagnostics_sent() const;
    uint64_t peer_changes() const;
    std::vector<qn_rpc_server_reservation_t> expired() const;
    std::vector<okp_arm_runtime_result> results() const;  // the newest 1024 runtime results
    uint64_t lease_token() const;           // 0: no lease
    std::vector<SimLeaseRequest> lease_requests() const;  // every acquire received, in order
    std::vector<SimRegisterWrite> register_writes() const;  // every write executed, in order
    uint32_t lease_duration_ms() const;
    int32_t arm_mode() const;
    int32_t arm_control_mode() const;
    int32_t gripper_control_mode() const;
    float motor_register(uint8_t motor, uint8_t register_id) const;
    // Waits until pred holds, looking again after every step of the controller (threaded mode).
    // pred may call the accessors above.
    bool wait_for(const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

    // The runtime itself, for tests that inspect it (only while the controller is not driven).
    okp_arm_runtime& runtime() { return runtime_; }

    // Default device state: protocol 0.0.3, firmware 1.4.2, board "veltor-sim", name "sim-arm",
    // firmware type 1, serial "SIM-000042", capabilities 0x3F; valid settings.
    static device_info_value default_device_info();
    static device_settings_value default_device_settings();
    // The rules the kit applies to settings.
    static bool settings_valid(const device_settings_value& s);

private:
    template <int R>
    friend struct SimRpcHandler;
    friend struct SimLogic;
    struct Delayed {
        uint32_t due;
        std::function<void()> answer;
    };
    struct Held {
        qn_rpc_server_reservation_t reservation;
        std::function<void()> answer;
    };

    static int s_sink(void* self, uint32_t token, const uint8_t* frame, size_t length);
    static int s_on_event(void* self, qn_ctx* ctx, const qn_event_t* event, uint32_t now);
    static bool s_progress(void* self, qn_ctx* ctx, uint32_t now);
    static uint32_t s_deadline(void* self, uint32_t now);
    static void s_result(void* self, const okp_arm_runtime_result* result);

    void capture(const qn_event_t& ev, uint32_t now);
    bool progress(qn_ctx* ctx, uint32_t now);
    bool send_telemetry(qn_ctx* ctx, uint32_t now);
    SimFault next_fault(int rpc);
    void pass_incoming(const uint8_t* data, size_t length);

    Options options_;
    qn_config_t config_{};
    quillnet::host::Executor exec_;
    qn_ctx own_ctx_{};
    qn_ctx* ctx_ = nullptr;
    LinkStorage storage_;
    std::unique_ptr<uint8_t[]> runtime_block_;
    okp_arm_runtime runtime_{};
    okp_arm_runtime_pump pump_{};
    qn_pump_hooks runtime_hooks_{};
    qn_pump_hooks hooks_{};
    qn_adapter_ops adapter_{};
    qn_sink_fn inner_sink_ = nullptr;
    void* inner_sink_user_ = nullptr;
    std::function<void(const uint8_t*, size_t)> output_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t generation_ = 0;  // counts hook calls, for wait_for
    uint32_t now_ = 0;  // time of the step in progress
    std::map<int, std::deque<SimFault>> script_;
    mutable std::mutex sink_mutex_;  // guards the frame drop faults (the sink runs outside hooks)
    unsigned drop_out_ = 0, drop_in_ = 0;
    SimFrames drop_out_which_ = SimFrames::kAny, drop_in_which_ = SimFrames::kAny;
    SimBytes partial_in_;
    std::vector<Delayed> delayed_;
    std::vector<Held> held_;
    device_info_value info_{};
    device_settings_value settings_{};
    arm_status_view status_{};
    arm_diagnostics_view diagnostics_{};
    bool status_auto_ = true;  // joint values follow the sequence number until set_arm_status
    uint32_t status_seq_ = 0, diagnostics_ticks_ = 0;
    uint32_t last_status_ms_ = 0, last_diagnostics_ms_ = 0;
    bool status_due_ = false, diagnostics_due_ = false;
    uint64_t newest_command_timestamp_ = 0;
    std::vector<SimCommand> commands_;
    std::function<void(const SimCommand&)> command_observer_;
    std::deque<SimMessage> messages_;
    uint64_t requests_[OKP_ARM_RPC_COUNT] = {};
    uint64_t cached_ = 0, duplicates_ = 0, answer_failures_ = 0, statuses_sent_ = 0,
             diagnostics_sent_ = 0, peer_changes_ = 0;
    std::vector<qn_rpc_server_reservation_t> expired_;
    std::deque<okp_arm_runtime_result> results_;
    uint64_t lease_token_ = 0;
    uint64_t next_token_ = 0x7E45E00000000001ull;
    uint32_t lease_granted_ms_ = 0, lease_duration_ms_ = 0;
    std::vector<SimLeaseRequest> lease_requests_;
    std::vector<SimRegisterWrite> register_writes_;
    int32_t arm_mode_ = 2, arm_control_mode_ = 1, gripper_control_mode_ = 1;
    std::map<uint16_t, float> registers_;
};

}  // namespace veltor::test

#endif
