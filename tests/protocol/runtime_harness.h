// Test harness for the arm runtime: a link end carrying a runtime driven through the runtime's
// own pump hooks, two of them back to back, a host end joined to the simulated controller, and
// typed access to the 19 RPCs' stubs.
#ifndef VELTOR_TESTS_PROTOCOL_RUNTIME_HARNESS_H
#define VELTOR_TESTS_PROTOCOL_RUNTIME_HARNESS_H

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "link/quillnet.h"
#include "protocol/okp_arm_rpc_stubs.h"
#include "protocol/okp_arm_runtime.h"
#include "protocol/okp_arm_send.h"
#include "protocol/okp_arm_values.h"
#include "tests/support/link_wire.h"
#include "tests/support/sim_controller.h"

namespace rt_test {

using veltor::test::Bytes;

// Distinct sessions for the two ends. ServerFixture keys its requests with kHostSession while its
// server end runs kPeerSession.
inline constexpr uint64_t kHostSession = 0x4057000000000001ull;
inline constexpr uint64_t kPeerSession = 0x5EE4000000000002ull;

// The defaults make a client-only host end.
struct EndOptions {
    uint64_t session = kHostSession;
    bool client = true;
    bool server = false;
    uint16_t client_slots = 8;
    uint16_t client_capacity = 256;
    uint16_t pending_slots = 4;
    uint16_t cache_slots = 4;
    uint16_t server_capacity = 218;
    int32_t pending_timeout_ms = 0;
    int32_t cache_ttl_ms = 0;
    uint16_t max_payload = 256;
    bool auto_service = true;  // false: the pump step runs no service step (the test calls it)
    std::function<void(okp_arm_runtime_config&)> tweak;  // last word on the configuration
};

// A link end with an arm runtime; every result the runtime hands the pump callback is kept.
class RuntimeEnd {
public:
    // Builds the configuration from the library defaults, then the options, with tweak applied
    // last. It sizes the storage from the requirements, and init_code keeps the first failing code
    // instead of throwing, so tests can check it.
    explicit RuntimeEnd(const EndOptions& o = {})
        : link(config_for(o)), runtime(std::make_unique<okp_arm_runtime>()) {
        okp_arm_runtime_config c;
        okp_arm_runtime_config_defaults(&c);
        c.rpc_client_slot_count = o.client_slots;
        c.rpc_client_response_capacity = o.client_capacity;
        c.rpc_client_operation_id_seed = 100;
        c.rpc_server_pending_slot_count = o.pending_slots;
        c.rpc_server_cache_slot_count = o.cache_slots;
        c.rpc_server_response_capacity = o.server_capacity;
        c.rpc_server_pending_timeout_ms = o.pending_timeout_ms;
        c.rpc_server_cache_ttl_ms = o.cache_ttl_ms;
        if (o.client) okp_arm_runtime_config_enable_client(&c);
        if (o.server) okp_arm_runtime_config_enable_server(&c);
        if (o.tweak) o.tweak(c);
        config = c;
        okp_arm_runtime_storage_requirements req{};
        init_code = okp_arm_runtime_requirements(&c, &req);
        block.assign(req.size + 64, 0);
        // Rounds the block's start up to 64 bytes. If the address is 40 past a multiple of 64, the
        // offset is 24; an aligned address gives (64 - 0) % 64 = 0. The extra 64 bytes keep
        // req.size available either way.
        auto* p = block.data() + (64 - reinterpret_cast<uintptr_t>(block.data()) % 64) % 64;
        storage = okp_arm_runtime_storage{p, req.size};
        // Init runs only if the requirements call succeeded.
        if (init_code == 0) init_code = okp_arm_runtime_init(runtime.get(), &c, &storage);
        // The pump reports every runtime result to s_result with this end as its user pointer.
        okp_arm_runtime_pump_init(&pump, runtime.get(), &RuntimeEnd::s_result, this);
        okp_arm_runtime_pump_hooks(&hooks, &pump);
        // With no progress hook the pump step performs no service step, as
        // EndOptions::auto_service describes.
        if (!o.auto_service) hooks.progress = nullptr;
    }
    // Copying is deleted because the pump holds this as its user pointer, and a copy would report
    // into the original.
    RuntimeEnd(const RuntimeEnd&) = delete;
    RuntimeEnd& operator=(const RuntimeEnd&) = delete;

    static qn_config_t config_for(const EndOptions& o) {
        return veltor::test::arm_config(o.session, o.max_payload);
    }

    // One pump step of the link at time now, with 64 passed as the step's budget. Results arrive
    // in results through s_result.
    int step(uint32_t now) {
        qn_pump_stats st{};
        return qn_pump_step(&link.ctx, now, 64, &hooks, &st);
    }

    qn_ctx* ctx() { return &link.ctx; }
    okp_arm_runtime* rt() { return runtime.get(); }

    // Results of received data events, in order.
    std::vector<okp_arm_runtime_result> received() const {
        std::vector<okp_arm_runtime_result> out;
        for (const auto& r : results)
            if (r.event_kind == QN_EVENT_DATA || r.event_kind == QN_EVENT_RELIABLE_DATA)
                out.push_back(r);
        return out;
    }
    std::vector<okp_arm_runtime_result> of_kind(uint32_t kind) const {
        std::vector<okp_arm_runtime_result> out;
        for (const auto& r : results)
            if (r.kind == kind) out.push_back(r);
        return out;
    }

    veltor::test::LinkEnd link;
    std::unique_ptr<okp_arm_runtime> runtime;
    okp_arm_runtime_config config{};
    std::vector<uint8_t> block;
    okp_arm_runtime_storage storage{};
    okp_arm_runtime_pump pump{};
    qn_pump_hooks hooks{};
    int init_code = -1;
    std::vector<okp_arm_runtime_result> results;

private:
    // Copies the result, since the pointer is only given for the call.
    static void s_result(void* self, const okp_arm_runtime_result* r) {
        static_cast<RuntimeEnd*>(self)->results.push_back(*r);
    }
};

// Steps a pair, its clock advanced by ms after each step, until pred holds; false if it did not
// within max_steps.
template <class Pair>
bool step_until(Pair& pair, const std::function<bool()>& pred, int max_steps, uint32_t ms) {
    // The predicate is checked before each step and once after the last. So at most max_steps
    // steps are taken, none if it already holds.
    for (int i = 0; i < max_steps; ++i) {
        if (pred()) return true;
        pair.step();
        pair.clock.advance(ms);
    }
    return pred();
}

// Two runtime ends joined by a wire each way, on one fake clock.
class RuntimePair {
public:
    // The sinks forward each end's taken bytes into its outgoing wire. They capture this, and
    // since RuntimeEnd cannot be copied or moved, neither can the pair.
    RuntimePair(const EndOptions& a_options, const EndOptions& b_options,
                veltor::test::WireFaults a_to_b_faults = {}, veltor::test::WireFaults b_to_a_faults = {})
        : a(a_options), b(b_options), a_to_b(a_to_b_faults), b_to_a(b_to_a_faults) {
        a.link.sink.on_taken = [this](const uint8_t* p, size_t n) { a_to_b.push(p, n); };
        b.link.sink.on_taken = [this](const uint8_t* p, size_t n) { b_to_a.push(p, n); };
    }
    // Both wires deliver first, then a steps, then b. Bytes b sends during its step reach a only
    // on the next step.
    void step() {
        a_to_b.deliver(a_to_b_target());
        b_to_a.deliver(&a.link.ctx);
        a.step(clock.now_ms);
        b.step(clock.now_ms);
    }
    bool run_until(const std::function<bool()>& pred, int max_steps = 2000, uint32_t ms = 1) {
        return step_until(*this, pred, max_steps, ms);
    }
    qn_ctx* a_to_b_target() { return &b.link.ctx; }

    veltor::test::FakeClock clock;
    RuntimeEnd a, b;
    veltor::test::Wire a_to_b, b_to_a;
};

// A host runtime end joined to a manual simulated controller.
class SimPair {
public:
    // The host's taken bytes collect in to_sim, and the controller's output goes into the wire to
    // the host.
    explicit SimPair(const veltor::test::SimController::Options& sim_options = {},
                     const EndOptions& host_options = {})
        : host(host_options), sim(sim_options) {
        host.link.sink.on_taken = [this](const uint8_t* p, size_t n) {
            to_sim.insert(to_sim.end(), p, p + n);
        };
        sim.set_output([this](const uint8_t* p, size_t n) { to_host.push(p, n); });
    }
    void step() {
        // Swapping empties to_sim before feeding, so bytes the host takes later start a fresh
        // buffer.
        if (!to_sim.empty()) {
            Bytes bytes;
            bytes.swap(to_sim);
            sim.feed(bytes.data(), bytes.size());
        }
        // Within one step the host's bytes reach the controller, and the controller's output
        // reaches the host before the host's pump runs.
        sim.step(clock.now_ms);
        to_host.deliver(&host.link.ctx);
        host.step(clock.now_ms);
    }
    bool run_until(const std::function<bool()>& pred, int max_steps = 2000, uint32_t ms = 1) {
        return step_until(*this, pred, max_steps, ms);
    }

    veltor::test::FakeClock clock;
    RuntimeEnd host;
    veltor::test::SimController sim;
    Bytes to_sim;
    veltor::test::Wire to_host;
};

// ---- The 19 RPCs, typed ----

template <int R>
struct Rpc;
// Maps one RPC's index to its views, ids and named stubs, so templates such as run_call can call
// any RPC. It is expanded for each RPC the included catalogue lists, and send always uses reliable
// transmission.
#define OKP_ARM_RPC(name)                                                                         \
    template <>                                                                                   \
    struct Rpc<OKP_ARM_RPC_##name> {                                                              \
        using Request = name##_request_view;                                                      \
        using Response = name##_response_view;                                                    \
        using Value = name##_response_value;                                                      \
        static okp_arm_codec_status to_value(const Response* v, Value* out) {                     \
            return name##_response_value_from_view(v, out);                                       \
        }                                                                                         \
        static constexpr const char* kName = #name;                                               \
        static constexpr uint16_t kRequestId = OKP_ARM_ID_##name##_request;                       \
        static constexpr uint16_t kResponseId = OKP_ARM_ID_##name##_response;                     \
        static okp_arm_runtime_result start(qn_ctx* c, okp_arm_runtime* r, const Request* q,      \
                                            int32_t timeout, uint32_t now) {                      \
            return okp_arm_##name##_client_start(c, r, q, timeout, now);                          \
        }                                                                                         \
        static int32_t inspect(okp_arm_runtime* r, uint32_t id, qn_rpc_client_result* out) {      \
            return okp_arm_##name##_client_inspect(r, id, out);                                   \
        }                                                                                         \
        static okp_arm_runtime_result decode(const qn_rpc_client_result* call, Response* out) {   \
            return okp_arm_##name##_client_decode(call, out);                                     \
        }                                                                                         \
        static int32_t release(okp_arm_runtime* r, uint32_t id) {                                 \
            return okp_arm_##name##_client_release(r, id);                                        \
        }                                                                                         \
        static okp_arm_runtime_result complete(okp_arm_runtime* r,                                \
                                               const qn_rpc_server_reservation_t* res,           \
                                               const Response* v, uint32_t now) {                 \
            return okp_arm_##name##_server_complete(r, res, v, now);                              \
        }                                                                                         \
        static okp_arm_runtime_result reject(okp_arm_runtime* r,                                  \
                                             const qn_rpc_server_reservation_t* res,             \
                                             int32_t status, const Response* v, uint32_t now) {   \
            return okp_arm_##name##_server_reject(r, res, status, v, now);                        \
        }                                                                                         \
        static okp_arm_send_result send(qn_ctx* c, const Request* q, uint32_t now) {              \
            return okp_arm_##name##_request_send(c, q, QN_TX_RELIABLE, now);                      \
        }                                                                                         \
    };
#include "protocol/okp_arm_catalogue.def"

// Treats every state numerically from QN_RPC_OP_OK through QN_RPC_OP_ERROR as final, so it depends
// on those constants bounding the final states.
inline bool final_state(uint32_t state) {
    return state >= QN_RPC_OP_OK && state <= QN_RPC_OP_ERROR;
}

// One home call from the host to the simulated controller, stepped by hand until it has ended and
// its acknowledgement has reached the controller: the bare runtime round trip the benchmarks
// compare against. Returns false when the call could not start or got no response.
inline bool home_round_trip(SimPair& p) {
    // An empty request, so the client picks the operation id. Timeout 1000 ms.
    const home_request_view q{};
    const okp_arm_runtime_result r =
        okp_arm_home_client_start(p.host.ctx(), p.host.rt(), &q, 1000, p.clock.now_ms);
    if (r.kind != OKP_ARM_RUNTIME_OK) return false;
    qn_rpc_client_result call{};
    // At most 100 steps. If the call never ends, call stays unfilled and decode fails, so the
    // function returns false.
    for (int i = 0; i < 100; ++i) {
        p.step();
        if (okp_arm_home_client_inspect(p.host.rt(), r.operation_id, &call) == 0 &&
            final_state(call.state))
            break;
    }
    home_response_view resp{};
    const bool answered = okp_arm_home_client_decode(&call, &resp).kind == OKP_ARM_RUNTIME_OK;
    // Released whatever the outcome, so repeated round trips do not use up client slots.
    okp_arm_home_client_release(p.host.rt(), r.operation_id);
    p.step();  // the acknowledgement of the response reaches the controller
    return answered;
}

// One call from start to release over a pair whose `step` drives both sides.
template <int R>
struct CallOutcome {
    // released stays -1 when start failed and nothing was released.
    okp_arm_runtime_result start{};
    qn_rpc_client_result call{};
    okp_arm_runtime_result decode{};
    typename Rpc<R>::Response response{};
    typename Rpc<R>::Value value{};  // the decoded response, kept past the release
    bool finished = false;
    int32_t released = -1;
};

template <int R, class Pair>
CallOutcome<R> run_call(Pair& pair, RuntimeEnd& host, const typename Rpc<R>::Request& request,
                        int32_t timeout_ms = 1000, int max_steps = 2000) {
    CallOutcome<R> out;
    // Uses the pair's clock, so the timeout counts in the same time the steps advance.
    out.start = Rpc<R>::start(host.ctx(), host.rt(), &request, timeout_ms, pair.clock.now_ms);
    if (out.start.kind != OKP_ARM_RUNTIME_OK) return out;
    const uint32_t id = out.start.operation_id;
    out.finished = pair.run_until(
        [&] {
            qn_rpc_client_result snap{};
            return Rpc<R>::inspect(host.rt(), id, &snap) == 0 && final_state(snap.state);
        },
        max_steps);
    // Inspected once more even if the loop gave up, so call and decode show the state at that
    // point.
    Rpc<R>::inspect(host.rt(), id, &out.call);
    out.decode = Rpc<R>::decode(&out.call, &out.response);
    // The value conversion runs only on a successful decode.
    if (out.decode.kind == OKP_ARM_RUNTIME_OK) Rpc<R>::to_value(&out.response, &out.value);
    // Release always follows a successful start, whether or not the call finished.
    out.released = Rpc<R>::release(host.rt(), id);
    return out;
}

}  // namespace rt_test

#endif
