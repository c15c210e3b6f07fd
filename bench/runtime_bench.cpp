// Arm runtime speed, each figure beside a baseline measured in the same run:
//   - one arm_status event routed into its latest-value slot, then acquired and released, beside
//     a memcpy of the view and the arm_status decode alone; and the same from received bytes
//     through the link's poll, beside the link's feed and poll alone;
//   - one RPC round trip between a client runtime and the simulated controller in one process,
//     beside the same request and response as bare reliable link frames between two contexts;
//   - the server's routing of the largest request (set_device_settings): decode, canonical
//     re-encode, digest and cache lookup, beside its decode plus encode alone and a memcpy.
// The runtime's own benchmarks fail when anything allocates in the timed loop; the round trips
// report the allocations of the test fixtures around them (wires, the controller's handlers).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/support/alloc_counter.h"
#include "link/quillnet.h"
#include "protocol/okp_arm_rpc_stubs.h"
#include "protocol/okp_arm_runtime.h"
#include "protocol/okp_arm_send.h"
#include "tests/protocol/runtime_harness.h"

namespace {

using veltor::bench::AllocProbe;

// Every has_ flag is set, so every field of arm_status is encoded. The values follow fixed
// patterns with no random generator. Only base_gravity[2] is set, and gripper_dq and gripper_tau
// stay zero from v{}, yet all of them are still flagged present.
arm_status_view full_status() {
    arm_status_view v{};
    v.has_mode = v.has_seq = v.has_source_timestamp_us = v.has_q = v.has_dq = v.has_tau = 1;
    v.has_base_gravity = v.has_gripper_q = v.has_gripper_dq = v.has_gripper_tau = 1;
    v.has_O_T_EE = v.has_F_ext = v.has_errors = v.has_latency_reference_us = 1;
    v.mode = 1;
    v.seq = 0x01020304;
    v.source_timestamp_us = 0x1122334455667788ull;
    for (int i = 0; i < 6; ++i) {
        v.q[i] = 0.1f * static_cast<float>(i) + 0.3f;
        v.dq[i] = -0.01f * static_cast<float>(i);
        v.tau[i] = 1.5f + static_cast<float>(i);
        v.F_ext[i] = 0.25f;
    }
    for (int i = 0; i < 16; ++i) v.O_T_EE[i] = 0.5f * static_cast<float>(i);
    v.base_gravity[2] = -9.81f;
    v.gripper_q = 0.02f;
    v.errors = 0;
    v.latency_reference_us = 0x0102030405060708ull;
    return v;
}

// Encodes into a 512-byte scratch buffer and then shrinks it to the n bytes written. The encode
// status is not checked, so a message must fit in 512 bytes.
std::vector<uint8_t> encode(const okp_arm_message_descriptor* d, const void* view) {
    std::vector<uint8_t> out(512);
    uint64_t n = 0;
    okp_arm_view_encode(d, view, out.data(), out.size(), &n);
    out.resize(n);
    return out;
}

// One unreliable arm_status frame as the controller's link sends it.
std::vector<uint8_t> status_frame(const qn_config_t& cfg) {
    const arm_status_view v = full_status();
    // The message id 0x6001 is the same one set on the hand-built event in the first telemetry
    // benchmark.
    return veltor::test::encode_frame(cfg, QN_FRAME_DATA, 0, 0x6001, 0, 0,
                                      encode(&okp_arm_arm_status_descriptor, &v));
}

// ---------------------------------------------------------------- telemetry

void BM_StatusDispatchAcquireRelease(benchmark::State& st) {
    // The fixture supplies the link context and the runtime that the dispatch, acquire and release
    // calls share.
    rt_test::RuntimeEnd end;
    const arm_status_view v = full_status();
    const std::vector<uint8_t> payload = encode(&okp_arm_arm_status_descriptor, &v);
    // A hand-built data event that points into payload, which outlives the loop. Routing this
    // event skips the link entirely, so this figure is the runtime's share alone.
    qn_event_t ev{};
    ev.kind = QN_EVENT_DATA;
    ev.msg_id = 0x6001;
    ev.payload = payload.data();
    ev.len = payload.size();
    AllocProbe probe(st);
    for (auto _ : st) {
        // Each iteration routes the same payload into the latest-value slot and must then acquire
        // it at once (acquire returns 0 on success). Any other outcome ends the run with an error.
        const okp_arm_runtime_result r = okp_arm_runtime_dispatch_event(end.ctx(), &ev, end.rt(), 0);
        okp_arm_latest_read h{};
        if (r.kind != OKP_ARM_RUNTIME_OK || okp_arm_arm_status_latest_acquire(end.rt(), &h) != 0) {
            st.SkipWithError("not published");
            break;
        }
        // Reading q[0] through the acquired handle makes the published value actually be touched.
        benchmark::DoNotOptimize(static_cast<const arm_status_view*>(h.value)->q[0]);
        // Every acquire is paired with a release in the same iteration.
        okp_arm_arm_status_latest_release(end.rt(), &h);
    }
    // The probe fails the benchmark on any allocation. The baselines below have no probe.
    probe.require_none();
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * payload.size()));
}
BENCHMARK(BM_StatusDispatchAcquireRelease);

void BM_BaselineStatusViewMemcpy(benchmark::State& st) {
    const arm_status_view v = full_status();
    arm_status_view out{};
    for (auto _ : st) {
        // Copies sizeof the whole view, not the encoded size, so its bytes-per-second is not on
        // the same scale as the decode figures.
        std::memcpy(&out, &v, sizeof out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * sizeof v));
}
BENCHMARK(BM_BaselineStatusViewMemcpy);

void BM_BaselineStatusDecode(benchmark::State& st) {
    const arm_status_view v = full_status();
    const std::vector<uint8_t> payload = encode(&okp_arm_arm_status_descriptor, &v);
    arm_status_view out{};
    for (auto _ : st) {
        benchmark::DoNotOptimize(arm_status_decode(payload.data(), payload.size(), &out));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * payload.size()));
}
BENCHMARK(BM_BaselineStatusDecode);

// One received frame's bytes: fed, polled, routed, read.
void BM_StatusFromBytesThroughTheLink(benchmark::State& st) {
    rt_test::RuntimeEnd end;
    const std::vector<uint8_t> frame = status_frame(end.link.config);
    AllocProbe probe(st);
    for (auto _ : st) {
        size_t consumed = 0;
        qn_feed_bytes(end.ctx(), frame.data(), frame.size(), &consumed);
        qn_event_t ev{};
        // qn_poll returns 0 when it yields an event. A fed frame that produces none ends the run,
        // since routing would have nothing to read.
        if (qn_poll(end.ctx(), 0, &ev) != 0) {
            st.SkipWithError("no event");
            break;
        }
        // Unlike the hand-built-event benchmark, the dispatch and acquire results are not checked
        // here.
        okp_arm_runtime_dispatch_event(end.ctx(), &ev, end.rt(), 0);
        okp_arm_latest_read h{};
        okp_arm_arm_status_latest_acquire(end.rt(), &h);
        benchmark::DoNotOptimize(h.value);
        okp_arm_arm_status_latest_release(end.rt(), &h);
    }
    probe.require_none();
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * frame.size()));
}
BENCHMARK(BM_StatusFromBytesThroughTheLink);

void BM_BaselineLinkFeedPoll(benchmark::State& st) {
    // The same feed and poll as above, with the event released instead of routed. The difference
    // between the two figures is the runtime's routing and slot access.
    rt_test::RuntimeEnd end;
    const std::vector<uint8_t> frame = status_frame(end.link.config);
    for (auto _ : st) {
        size_t consumed = 0;
        qn_feed_bytes(end.ctx(), frame.data(), frame.size(), &consumed);
        qn_event_t ev{};
        if (qn_poll(end.ctx(), 0, &ev) != 0) {
            st.SkipWithError("no event");
            break;
        }
        benchmark::DoNotOptimize(ev.payload);
        qn_event_release(end.ctx(), &ev);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * frame.size()));
}
BENCHMARK(BM_BaselineLinkFeedPoll);

// ---------------------------------------------------------------- RPC round trip

void BM_RpcRoundTripWithSimulatedController(benchmark::State& st) {
    // A client runtime and the simulated controller in one process.
    rt_test::SimPair p;
    AllocProbe probe(st);
    for (auto _ : st) {
        if (!rt_test::home_round_trip(p)) {
            st.SkipWithError("no response");
            break;
        }
    }
    // report is used rather than require_none because the fixtures allocate, so this benchmark
    // records its allocations without failing.
    probe.report();
}
BENCHMARK(BM_RpcRoundTripWithSimulatedController);

// The same request and response as bare reliable frames between two link contexts.
void BM_BaselineLinkRoundTrip(benchmark::State& st) {
    // Two link contexts whose configurations differ only in the argument given to arm_config.
    veltor::test::LinkPair pair(veltor::test::arm_config(1), veltor::test::arm_config(2));
    const uint8_t request[] = {0x08, 0x05};
    const uint8_t response[] = {0x08, 0x05, 0x10, 0x00};
    AllocProbe probe(st);
    for (auto _ : st) {
        uint32_t tx = 0;
        // qn_send_reliable returns 0 on success and takes the pair's simulated clock as the send
        // time.
        if (qn_send_reliable(&pair.a.ctx, 0x6201, request, sizeof request, pair.clock.now_ms, &tx) != 0) {
            st.SkipWithError("request refused");
            break;
        }
        // Steps at most 100 times until b has received the request, so a lost frame ends the run
        // with an error instead of looping forever.
        for (int i = 0; i < 100 && pair.b.received.empty(); ++i) pair.step();
        if (pair.b.received.empty()) {
            st.SkipWithError("request lost");
            break;
        }
        // Cleared before the response is sent, so the next iteration's wait sees only its own
        // request.
        pair.b.received.clear();
        if (qn_send_reliable(&pair.b.ctx, 0x6202, response, sizeof response, pair.clock.now_ms, &tx) != 0) {
            st.SkipWithError("response refused");
            break;
        }
        for (int i = 0; i < 100 && pair.a.received.empty(); ++i) pair.step();
        if (pair.a.received.empty()) {
            st.SkipWithError("response lost");
            break;
        }
        pair.a.received.clear();
        // One further step after the response arrives. Every record vector on both sides is then
        // cleared, so they do not grow across iterations.
        pair.step();
        pair.a.events.clear();
        pair.b.events.clear();
        pair.a.taken.clear();
        pair.b.taken.clear();
    }
    probe.report();
}
BENCHMARK(BM_BaselineLinkRoundTrip);

// ---------------------------------------------------------------- the largest request at the server

set_device_settings_request_view largest_request() {
    set_device_settings_request_view q{};
    q.has_operation_id = q.has_device_settings = 1;
    q.operation_id = 0xFFFFFFF0u;  // widest varint
    device_settings_value v = veltor::test::SimController::default_device_settings();
    // The largest 32-bit value, so this field also takes its longest encoding, which keeps the
    // request the largest set_device_settings can be.
    v.firmware_period_us = 0xFFFFFFFFu;
    device_settings_value_to_view(&v, &q.device_settings);
    return q;
}

void BM_ServerDigestAndReencodeOfTheLargestRequest(benchmark::State& st) {
    // A server-only end, so the dispatch routes the event as a server request.
    rt_test::EndOptions o;
    o.client = false;
    o.server = true;
    rt_test::RuntimeEnd end(o);
    // The unary plus turns the captureless lambda into a plain function pointer. The handler does
    // nothing and returns 0, so admission does no handler work.
    end.rt()->rpcs[OKP_ARM_RPC_set_device_settings].handler =
        +[](void*, const void*, const qn_rpc_server_reservation_t*, int) { return 0; };
    const set_device_settings_request_view q = largest_request();
    const std::vector<uint8_t> payload = encode(&okp_arm_set_device_settings_request_descriptor, &q);
    qn_event_t ev{};
    // A reliable request with the id the runtime routes to set_device_settings, coming from the
    // host session.
    ev.kind = QN_EVENT_RELIABLE_DATA;
    ev.msg_id = 0x622a;
    ev.payload = payload.data();
    ev.len = payload.size();
    ev.peer_session = rt_test::kHostSession;
    // Admitted once (and left pending), so every timed routing finds it a duplicate.
    if (okp_arm_runtime_dispatch_event(end.ctx(), &ev, end.rt(), 0).server_outcome != QN_RPC_BEGIN_NEW) {
        st.SkipWithError("not admitted");
        return;
    }
    AllocProbe probe(st);
    for (auto _ : st) {
        // Each timed dispatch must report the request as a duplicate of the one admitted before
        // the loop. This is the decode, re-encode, digest and cache-lookup path.
        const okp_arm_runtime_result r = okp_arm_runtime_dispatch_event(end.ctx(), &ev, end.rt(), 0);
        if (r.server_outcome != QN_RPC_BEGIN_DUPLICATE) {
            st.SkipWithError("not a duplicate");
            break;
        }
        benchmark::DoNotOptimize(r.length);
    }
    probe.require_none();
    // The encoded request size is reported as a counter, so the "largest" claim can be read from
    // the output.
    st.counters["request_bytes"] = static_cast<double>(payload.size());
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * payload.size()));
}
BENCHMARK(BM_ServerDigestAndReencodeOfTheLargestRequest);

void BM_BaselineLargestRequestDecodeEncode(benchmark::State& st) {
    const set_device_settings_request_view q = largest_request();
    const std::vector<uint8_t> payload = encode(&okp_arm_set_device_settings_request_descriptor, &q);
    set_device_settings_request_view view{};
    uint8_t out[256];
    for (auto _ : st) {
        uint64_t n = 0;
        // The decode result is not checked. The timed work is one decode plus one re-encode into a
        // 256-byte buffer.
        set_device_settings_request_decode(payload.data(), payload.size(), &view);
        benchmark::DoNotOptimize(set_device_settings_request_encode(&view, out, sizeof out, &n));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * payload.size()));
}
BENCHMARK(BM_BaselineLargestRequestDecodeEncode);

void BM_BaselineLargestRequestMemcpy(benchmark::State& st) {
    const set_device_settings_request_view q = largest_request();
    const std::vector<uint8_t> payload = encode(&okp_arm_set_device_settings_request_descriptor, &q);
    uint8_t out[256];
    for (auto _ : st) {
        // A copy of the same encoded bytes is the floor under the two benchmarks above.
        std::memcpy(out, payload.data(), payload.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * payload.size()));
}
BENCHMARK(BM_BaselineLargestRequestMemcpy);

}  // namespace

// Every benchmark in this file is registered right after its definition, so the standard main runs
// them all.
BENCHMARK_MAIN();
