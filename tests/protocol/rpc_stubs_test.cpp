// The per-RPC client and server stubs: ids, argument checks, the scratch view, failed sends and
// binds, decoding checks, and answers stored in the server's cache.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/protocol/runtime_harness.h"

using namespace rt_test;

namespace {

// A server-only end on the peer session. It is the controller side of a RuntimePair and the
// default for ServerFixture, and with no client role it serves as the "no client role" case for
// the client stubs.
EndOptions controller_options() {
    EndOptions o;
    o.session = kPeerSession;
    o.client = false;
    o.server = true;
    return o;
}

// True when every client slot is free, meaning no call was begun or left bound. It reads
// rpc_client without a null check, so it is called only on ends built with the client role.
bool no_calls(okp_arm_runtime* rt) {
    const qn_rpc_client_t* c = rt->rpc_client;
    for (uint16_t i = 0; i < c->slot_count; ++i)
        if (c->slots[i].state != QN_RPC_OP_FREE) return false;
    return true;
}

// present=false leaves the operation id absent. present=true with op 0 sends it as 0. In both
// cases start draws the id from the client's counter instead, as the first test shows.
home_request_view home(uint32_t op, bool present = true) {
    home_request_view v{};
    v.has_operation_id = present;
    v.operation_id = op;
    return v;
}

// A server runtime and a reservation admitted straight into its RPC server.
struct ServerFixture {
    // By default the fixture end is controller_options(): server role on, client role off.
    explicit ServerFixture(const EndOptions& o = controller_options()) : end(o) {}
    RuntimeEnd end;
    // Begins a request straight on the RPC server, as if it had arrived, so the stub tests can
    // answer it without any frame on the link. The key pairs this RPC's request and response ids
    // with the host session. outcome starts at 99 so that a begin which never writes it fails the
    // QN_RPC_BEGIN_NEW check.
    qn_rpc_server_reservation_t admit(int rpc, uint32_t op) {
        qn_rpc_request_key_t key{};
        key.operation_id = op;
        key.request_id = okp_arm_rpcs[rpc].request_id;
        key.response_id = okp_arm_rpcs[rpc].response_id;
        key.digest = 0xD16E57ull + op;
        key.session = kHostSession;
        uint32_t outcome = 99;
        qn_rpc_server_reservation_t res{};
        qn_rpc_server_response_t cached{};
        EXPECT_EQ(qn_rpc_server_begin(end.rt()->rpc_server, &key, 0, &outcome, &res, &cached), 0);
        EXPECT_EQ(outcome, QN_RPC_BEGIN_NEW);
        return res;
    }
    // As the tests use it, prepare succeeds only while the reservation still awaits an answer. A
    // stub that stored a response makes it false; a refused answer leaves it true.
    bool pending(const qn_rpc_server_reservation_t& res) {
        qn_rpc_server_response_buffer_t buf{};
        return qn_rpc_server_response_prepare(end.rt()->rpc_server, &res, &buf) == 0;
    }
};

}  // namespace

// ---------------------------------------------------------------- client: start

TEST(ClientStubs, OperationIdsComeFromTheRequestOrTheClient) {
    // A default end: client role, operation ids seeded at 100.
    RuntimeEnd end;
    const home_request_view given = home(555);
    const home_request_view before = given;
    // Timeout 100 ms at time 0 with an explicit id 555. The result echoes that id and home's
    // request id.
    okp_arm_runtime_result r = okp_arm_home_client_start(end.ctx(), end.rt(), &given, 100, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_OK);
    EXPECT_EQ(r.operation_id, 555u);
    EXPECT_EQ(r.message_id, 0x6201);
    EXPECT_EQ(r.message_class, OKP_ARM_CLASS_RPC);
    // A non-zero tx id means the request went out as a tracked transmission, and the inspected
    // call is bound to it.
    EXPECT_NE(r.tx_id, 0u);
    EXPECT_EQ(r.length, 3u);  // 08 AB 04
    EXPECT_EQ(std::memcmp(&given, &before, sizeof given), 0);  // the caller's view is untouched
    qn_rpc_client_result call{};
    ASSERT_EQ(okp_arm_home_client_inspect(end.rt(), 555, &call), 0);
    EXPECT_EQ(call.state, QN_RPC_OP_BOUND);
    EXPECT_EQ(call.tx_id, r.tx_id);
    // The frame on the wire carries the id.
    home_request_view wire{};
    // The offered frame is COBS-encoded with a trailing delimiter, hence the size minus one. In
    // the decoded bytes the message payload starts 16 bytes in.
    const Bytes& frame = end.link.sink.offered.back().frame;
    Bytes raw(frame.size());
    size_t n = 0;
    ASSERT_EQ(qn_cobs_decode(frame.data(), frame.size() - 1, raw.data(), raw.size(), &n), 0);
    ASSERT_EQ(home_request_decode(raw.data() + 16, n - 16, &wire), OKP_ARM_CODEC_OK);
    EXPECT_EQ(wire.operation_id, 555u);

    // The same id again: refused before anything is sent.
    const size_t offered = end.link.sink.offered.size();
    // A second start with 555 conflicts with the call already bound under that id. The offered
    // count is unchanged, which shows the check runs before any send.
    r = okp_arm_home_client_start(end.ctx(), end.rt(), &given, 100, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_RPC_ERROR);
    EXPECT_EQ(r.rpc_code, QN_RPC_ERR_CONFLICT);
    EXPECT_EQ(r.operation_id, 555u);
    EXPECT_EQ(end.link.sink.offered.size(), offered);

    // Absent, or present with 0: the client's next ids (the seed is 100).
    RuntimeEnd other;
    // Both forms take the next counter value: 100, then 101. q stays 0 because the stub never
    // writes the caller's view.
    for (const home_request_view& q : {home(0, false), home(0, true)}) {
        r = okp_arm_home_client_start(other.ctx(), other.rt(), &q, 100, 0);
        ASSERT_EQ(r.kind, OKP_ARM_RUNTIME_OK);
        EXPECT_EQ(q.operation_id, 0u);
        ASSERT_EQ(okp_arm_home_client_inspect(other.rt(), r.operation_id, &call), 0);
        // Cancel and take free the link's single transmit slot; otherwise the second start would
        // fail with BUSY.
        ASSERT_EQ(qn_tx_cancel(other.ctx(), r.tx_id), 0);  // free the link for the next one
        qn_tx_result_t taken{};
        ASSERT_EQ(qn_tx_take(other.ctx(), r.tx_id, &taken), 0);
    }
    // Two ids were drawn from 100, so the counter now stands at 102.
    EXPECT_EQ(other.rt()->rpc_client->next_operation_id, 102u);
}

TEST(ClientStubs, StartRefusals) {
    RuntimeEnd end;
    EndOptions server_only = controller_options();
    // Server-only, so its runtime has no RPC client and every client stub must refuse it.
    RuntimeEnd no_client(server_only);
    const home_request_view q = home(0, false);
    // Every refusal here comes from the stub's own argument checks (INVALID_ARGUMENT), before the
    // RPC client or the link are reached.
    const struct {
        const char* name;
        qn_ctx* ctx;
        okp_arm_runtime* rt;
        const home_request_view* request;
        uint32_t kind;
    } cases[] = {
        {"null context", nullptr, end.rt(), &q, OKP_ARM_RUNTIME_INVALID_ARGUMENT},
        {"null runtime", end.ctx(), nullptr, &q, OKP_ARM_RUNTIME_INVALID_ARGUMENT},
        {"null request", end.ctx(), end.rt(), nullptr, OKP_ARM_RUNTIME_INVALID_ARGUMENT},
        {"no client role", no_client.ctx(), no_client.rt(), &q, OKP_ARM_RUNTIME_INVALID_ARGUMENT},
        {"request is the scratch view", end.ctx(), end.rt(),
         &end.rt()->scratch_view->home_request, OKP_ARM_RUNTIME_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Even on refusal the result names home's request id and carries no operation id.
        const okp_arm_runtime_result r = okp_arm_home_client_start(c.ctx, c.rt, c.request, 10, 0);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.operation_id, 0u);
        EXPECT_EQ(r.message_id, 0x6201);
    }
    // Nothing reached the link and no slot holds a call.
    EXPECT_TRUE(end.link.sink.offered.empty());
    EXPECT_TRUE(no_calls(end.rt()));
    qn_rpc_client_result snap{};
    // Inspect and release follow the same rules with rpc_code values: no client role, id 0 or a
    // null out pointer give ERR_ARG, and an id never started gives NOT_FOUND.
    EXPECT_EQ(okp_arm_home_client_inspect(no_client.rt(), 1, &snap), QN_RPC_ERR_ARG);
    EXPECT_EQ(okp_arm_home_client_release(no_client.rt(), 1), QN_RPC_ERR_ARG);
    EXPECT_EQ(okp_arm_home_client_inspect(end.rt(), 0, &snap), QN_RPC_ERR_ARG);
    EXPECT_EQ(okp_arm_home_client_inspect(end.rt(), 1, nullptr), QN_RPC_ERR_ARG);
    EXPECT_EQ(okp_arm_home_client_inspect(end.rt(), 1, &snap), QN_RPC_ERR_NOT_FOUND);
    EXPECT_EQ(okp_arm_home_client_release(end.rt(), 0), QN_RPC_ERR_ARG);

    // A negative timeout is the client's to refuse; nothing is sent.
    okp_arm_runtime_result r = okp_arm_home_client_start(end.ctx(), end.rt(), &q, -1, 0);
    // RPC_ERROR rather than INVALID_ARGUMENT shows the stub passed the value on and the RPC client
    // refused it.
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_RPC_ERROR);
    EXPECT_EQ(r.rpc_code, QN_RPC_ERR_ARG);
    EXPECT_TRUE(end.link.sink.offered.empty());

    // Without the scratch view.
    okp_arm_runtime_scratch_view* scratch = end.rt()->scratch_view;
    end.rt()->scratch_view = nullptr;
    r = okp_arm_home_client_start(end.ctx(), end.rt(), &q, 10, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_MISSING_SCRATCH);
    end.rt()->scratch_view = scratch;
    EXPECT_TRUE(no_calls(end.rt()));
}

TEST(ClientStubs, AFailedSendLeavesNoCall) {
    RuntimeEnd end;
    // The link's one transmit slot holds a reliable frame awaiting its acknowledgement.
    uint32_t tx = 0;
    // A reliable frame with an empty payload stays in the slot until acknowledged or cancelled, so
    // the next send gets QN_ERR_BUSY.
    ASSERT_EQ(qn_send_reliable(end.ctx(), 0x6003, nullptr, 0, 0, &tx), 0);
    const home_request_view q = home(0, false);
    // The link's status comes back as CORE_ERROR with link_status set, and rpc_code is 0. No
    // operation id is reported and no call remains to release.
    okp_arm_runtime_result r = okp_arm_home_client_start(end.ctx(), end.rt(), &q, 10, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_CORE_ERROR);
    EXPECT_EQ(r.link_status, QN_ERR_BUSY);
    EXPECT_EQ(r.operation_id, 0u);
    EXPECT_EQ(r.rpc_code, 0);
    EXPECT_TRUE(no_calls(end.rt()));
    // Cancel then take frees the slot for the codec checks below.
    ASSERT_EQ(qn_tx_cancel(end.ctx(), tx), 0);
    qn_tx_result_t taken{};
    ASSERT_EQ(qn_tx_take(end.ctx(), tx, &taken), 0);

    // A request that does not encode (a required field missing) is refused by the codec.
    set_zero_request_view no_joint{};
    r = okp_arm_set_zero_client_start(end.ctx(), end.rt(), &no_joint, 10, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_CODEC_ERROR);
    EXPECT_EQ(r.codec_status, OKP_ARM_CODEC_MISSING_REQUIRED);
    EXPECT_EQ(r.operation_id, 0u);
    EXPECT_TRUE(no_calls(end.rt()));

    // A request longer than the link's payload.
    EndOptions small;
    small.max_payload = 32;
    RuntimeEnd tiny(small);
    set_device_settings_request_view big{};
    big.has_device_settings = 1;
    device_settings_view& ds = big.device_settings;
    ds.has_firmware_period_us = ds.has_gravity_scale = ds.has_torque_fold_continuous_torque = 1;
    ds.has_torque_fold_peak_torque = ds.has_torque_fold_thermal_capacity = 1;
    ds.has_torque_fold_torque_ramp_rate = ds.has_joint_limit_min = ds.has_joint_limit_max = 1;
    r = okp_arm_set_device_settings_client_start(tiny.ctx(), tiny.rt(), &big, 10, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_CODEC_ERROR);
    EXPECT_EQ(r.codec_status, OKP_ARM_CODEC_NO_SPACE);
    EXPECT_TRUE(no_calls(tiny.rt()));
    EXPECT_TRUE(tiny.link.sink.offered.empty());
    // The link is free again at once.
    EXPECT_EQ(okp_arm_home_client_start(tiny.ctx(), tiny.rt(), &q, 10, 0).kind, OKP_ARM_RUNTIME_OK);
}

TEST(ClientStubs, ARefusedBindEndsTheCallAndItsFrame) {
    RuntimeEnd end;
    // A stale call of another RPC still bound to the transmission id the next send will get.
    const uint32_t next_tx = (uint32_t{static_cast<uint16_t>(end.ctx()->tx_generation + 1)} << 16) | 1u;
    // A call under operation 9000, with another RPC's request and response ids, bound to that same
    // tx id, so home's bind will collide with it.
    ASSERT_EQ(qn_rpc_client_begin_with_id(end.rt()->rpc_client, 9000, 0x6215, 0x6216, 0, 0), 0);
    ASSERT_EQ(qn_rpc_client_bind_tx(end.rt()->rpc_client, 9000, next_tx), 0);

    const home_request_view q = home(0, false);
    const okp_arm_runtime_result r = okp_arm_home_client_start(end.ctx(), end.rt(), &q, 0, 0);
    // The bind fails after the frame was offered. The result still names that tx id but reports no
    // operation id.
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_RPC_ERROR);
    EXPECT_EQ(r.rpc_code, QN_RPC_ERR_CONFLICT);
    EXPECT_EQ(r.tx_id, next_tx);
    EXPECT_EQ(r.operation_id, 0u);  // no call was left behind
    qn_rpc_client_result call{};
    // 100, the first id the seed would hand out, is not found: the stub removed the call it had
    // begun.
    EXPECT_EQ(qn_rpc_client_get(end.rt()->rpc_client, 100, &call), QN_RPC_ERR_NOT_FOUND);
    // Its frame no longer holds the link: the next call goes out.
    uint32_t state = 0;
    // The frame itself was withdrawn, so the link no longer knows its id and is free.
    EXPECT_EQ(qn_tx_status(end.ctx(), next_tx, &state), QN_ERR_UNKNOWN_ID);
    // The stale call must be cancelled before it can be released; then home starts normally.
    ASSERT_EQ(qn_rpc_client_cancel(end.rt()->rpc_client, 9000), 0);
    ASSERT_EQ(qn_rpc_client_release(end.rt()->rpc_client, 9000), 0);
    const okp_arm_runtime_result again = okp_arm_home_client_start(end.ctx(), end.rt(), &q, 0, 0);
    EXPECT_EQ(again.kind, OKP_ARM_RUNTIME_OK);
}

// ---------------------------------------------------------------- client: decode, inspect, release

TEST(ClientStubs, DecodeChecksTheCall) {
    EndOptions host;
    // 10 bytes of response space per client slot.
    host.client_capacity = 10;  // get_device_info answers do not fit
    RuntimePair p(host, controller_options());
    // The controller answers home with status 7, get_device_info with a full record, and leaves
    // clear_faults unanswered.
    struct Answers {
        okp_arm_runtime* rt;
        static int home(void* u, const void*, const qn_rpc_server_reservation_t* res, int) {
            home_response_view v{};
            return okp_arm_home_server_reject(static_cast<Answers*>(u)->rt, res, 7, &v, 0).kind;
        }
        static int info(void* u, const void*, const qn_rpc_server_reservation_t* res, int) {
            // Built as a value and converted, since the device-info record is easier to fill in
            // value form.
            get_device_info_response_value value{};
            value.has_operation_id = value.has_status = 1;  // required for the conversion
            value.has_device_info = 1;
            value.device_info = veltor::test::SimController::default_device_info();
            get_device_info_response_view v{};
            get_device_info_response_value_to_view(&value, &v);
            return okp_arm_get_device_info_server_complete(static_cast<Answers*>(u)->rt, res, &v, 0).kind;
        }
    } answers{p.b.rt()};
    p.b.rt()->rpcs[OKP_ARM_RPC_home].handler = &Answers::home;
    p.b.rt()->rpcs[OKP_ARM_RPC_home].handler_user = &answers;
    p.b.rt()->rpcs[OKP_ARM_RPC_get_device_info].handler = &Answers::info;
    p.b.rt()->rpcs[OKP_ARM_RPC_get_device_info].handler_user = &answers;
    // Returns without answering, so clear_faults requests stay pending on the server and the
    // client's call stays open.
    p.b.rt()->rpcs[OKP_ARM_RPC_clear_faults].handler =
        +[](void*, const void*, const qn_rpc_server_reservation_t*, int) { return 0; };

    // An open call: decoding clears the view and reports the state.
    clear_faults_request_view cf{};
    // Timeout 0 at time 0.
    const okp_arm_runtime_result open = okp_arm_clear_faults_client_start(p.a.ctx(), p.a.rt(), &cf, 0, 0);
    ASSERT_EQ(open.kind, OKP_ARM_RUNTIME_OK);
    qn_rpc_client_result snap{};
    ASSERT_EQ(okp_arm_clear_faults_client_inspect(p.a.rt(), open.operation_id, &snap), 0);
    clear_faults_response_view cfr{};
    cfr.has_status = 1;
    cfr.status = 44;
    // Decoding a call that has not ended fails with ERR_STATE, yet it still clears the view
    // (has_status drops to 0) and reports the call's ids.
    okp_arm_runtime_result d = okp_arm_clear_faults_client_decode(&snap, &cfr);
    EXPECT_EQ(d.kind, OKP_ARM_RUNTIME_RPC_ERROR);
    EXPECT_EQ(d.rpc_code, QN_RPC_ERR_STATE);
    EXPECT_EQ(d.message_id, 0x6206);
    EXPECT_EQ(d.operation_id, open.operation_id);
    EXPECT_EQ(cfr.has_status, 0);
    // Release is refused with ERR_STATE while the call is still open.
    EXPECT_EQ(okp_arm_clear_faults_client_release(p.a.rt(), open.operation_id), QN_RPC_ERR_STATE);
    // Steps until the request has been sent. A sent but unanswered call is still not decodable.
    ASSERT_TRUE(p.run_until([&] {
        okp_arm_clear_faults_client_inspect(p.a.rt(), open.operation_id, &snap);
        return snap.state == QN_RPC_OP_SENT;
    }));
    EXPECT_EQ(okp_arm_clear_faults_client_decode(&snap, &cfr).rpc_code, QN_RPC_ERR_STATE);
    // Cancel first, then release succeeds.
    ASSERT_EQ(qn_rpc_client_cancel(p.a.rt()->rpc_client, open.operation_id), 0);
    ASSERT_EQ(okp_arm_clear_faults_client_release(p.a.rt(), open.operation_id), 0);

    // A rejected call decodes, with its status.
    const CallOutcome<OKP_ARM_RPC_home> rejected = run_call<OKP_ARM_RPC_home>(p, p.a, home(0, false));
    ASSERT_TRUE(rejected.finished);
    EXPECT_EQ(rejected.call.state, QN_RPC_OP_ERROR);
    EXPECT_EQ(rejected.decode.kind, OKP_ARM_RUNTIME_OK);
    EXPECT_EQ(rejected.decode.response_status, 7);
    EXPECT_EQ(rejected.response.status, 7);
    EXPECT_EQ(rejected.released, 0);

    // A response too large for the client's slot ends the call in error with no bytes.
    const CallOutcome<OKP_ARM_RPC_get_device_info> big =
        run_call<OKP_ARM_RPC_get_device_info>(p, p.a, get_device_info_request_view{});
    ASSERT_TRUE(big.finished);
    EXPECT_EQ(big.call.state, QN_RPC_OP_ERROR);
    EXPECT_EQ(big.call.local_error, QN_RPC_ERR_TOO_LARGE);
    EXPECT_EQ(big.decode.kind, OKP_ARM_RUNTIME_RPC_ERROR);
    EXPECT_EQ(big.decode.rpc_code, QN_RPC_ERR_STATE);
}

TEST(ClientStubs, AnotherRpcsCallIsNeverTouched) {
    RuntimeEnd end;
    const home_request_view q = home(0, false);
    const okp_arm_runtime_result r = okp_arm_home_client_start(end.ctx(), end.rt(), &q, 0, 0);
    ASSERT_EQ(r.kind, OKP_ARM_RUNTIME_OK);
    // Complete the call by hand so that it is final.
    home_response_view resp{};
    resp.has_operation_id = resp.has_status = 1;
    resp.operation_id = r.operation_id;
    uint8_t bytes[16];
    uint64_t n = 0;
    ASSERT_EQ(home_response_encode(&resp, bytes, sizeof bytes, &n), OKP_ARM_CODEC_OK);
    ASSERT_EQ(qn_rpc_client_on_response(end.rt()->rpc_client, 0x6202, r.operation_id, 0, bytes, n), 0);

    qn_rpc_client_result snap{};
    // Another RPC's inspect finds the call by id but reports MISMATCH. It still fills the
    // snapshot, which shows the call belongs to home.
    EXPECT_EQ(okp_arm_clear_faults_client_inspect(end.rt(), r.operation_id, &snap), QN_RPC_ERR_MISMATCH);
    EXPECT_EQ(snap.operation_id, r.operation_id);  // filled with the other RPC's call
    EXPECT_EQ(snap.request_id, 0x6201);
    clear_faults_response_view other{};
    other.has_status = 1;
    // Decode checks the snapshot's ids against its own RPC. On mismatch it refuses and clears the
    // view.
    const okp_arm_runtime_result d = okp_arm_clear_faults_client_decode(&snap, &other);
    EXPECT_EQ(d.kind, OKP_ARM_RUNTIME_RPC_ERROR);
    EXPECT_EQ(d.rpc_code, QN_RPC_ERR_MISMATCH);
    EXPECT_EQ(other.has_status, 0);  // cleared
    // Release through the wrong RPC is refused, and the call is still there, finished OK.
    EXPECT_EQ(okp_arm_clear_faults_client_release(end.rt(), r.operation_id), QN_RPC_ERR_MISMATCH);
    ASSERT_EQ(okp_arm_home_client_inspect(end.rt(), r.operation_id, &snap), 0);
    EXPECT_EQ(snap.state, QN_RPC_OP_OK);

    // A snapshot without an operation id leaves the view alone.
    qn_rpc_client_result empty{};
    home_response_view untouched{};
    untouched.has_status = 1;
    // A snapshot with operation id 0 is refused before the view is cleared, unlike the mismatch
    // above.
    const okp_arm_runtime_result e = okp_arm_home_client_decode(&empty, &untouched);
    EXPECT_EQ(e.kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);
    EXPECT_EQ(untouched.has_status, 1);
    EXPECT_EQ(okp_arm_home_client_decode(nullptr, &untouched).kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);
    EXPECT_EQ(okp_arm_home_client_decode(&snap, nullptr).kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);

    // The right RPC decodes and releases it.
    home_response_view mine{};
    // The decoded length equals the stored byte count.
    const okp_arm_runtime_result ok = okp_arm_home_client_decode(&snap, &mine);
    EXPECT_EQ(ok.kind, OKP_ARM_RUNTIME_OK);
    EXPECT_EQ(ok.length, n);
    EXPECT_EQ(mine.operation_id, r.operation_id);
    EXPECT_EQ(okp_arm_home_client_release(end.rt(), r.operation_id), 0);
    // After one release the id is gone, so a second release gives NOT_FOUND.
    EXPECT_EQ(okp_arm_home_client_release(end.rt(), r.operation_id), QN_RPC_ERR_NOT_FOUND);
}

TEST(ClientStubs, DecodeRefusesAResponseThatDisagreesWithItsCall) {
    RuntimeEnd end;
    const home_request_view q = home(0, false);
    const okp_arm_runtime_result r = okp_arm_home_client_start(end.ctx(), end.rt(), &q, 0, 0);
    ASSERT_EQ(r.kind, OKP_ARM_RUNTIME_OK);
    // The stored bytes say status 3 while the call recorded status 0 (and then a malformed body).
    home_response_view resp{};
    resp.has_operation_id = resp.has_status = 1;
    resp.operation_id = r.operation_id;
    // Status 3 goes into the body, while the response is recorded with status 0.
    resp.status = 3;
    uint8_t bytes[16];
    uint64_t n = 0;
    ASSERT_EQ(home_response_encode(&resp, bytes, sizeof bytes, &n), OKP_ARM_CODEC_OK);
    ASSERT_EQ(qn_rpc_client_on_response(end.rt()->rpc_client, 0x6202, r.operation_id, 0, bytes, n), 0);
    qn_rpc_client_result snap{};
    ASSERT_EQ(okp_arm_home_client_inspect(end.rt(), r.operation_id, &snap), 0);
    home_response_view out{};
    okp_arm_runtime_result d = okp_arm_home_client_decode(&snap, &out);
    // Decode compares the body's status with the recorded one and refuses when they differ.
    EXPECT_EQ(d.kind, OKP_ARM_RUNTIME_RPC_ERROR);
    EXPECT_EQ(d.rpc_code, QN_RPC_ERR_MISMATCH);
    // A lone 0x08, the operation id's key byte, with no value after it.
    const uint8_t broken[] = {0x08};
    snap.response = broken;
    snap.response_length = sizeof broken;
    d = okp_arm_home_client_decode(&snap, &out);
    EXPECT_EQ(d.kind, OKP_ARM_RUNTIME_CODEC_ERROR);
    EXPECT_EQ(d.codec_status, OKP_ARM_CODEC_MALFORMED);
}

// ---------------------------------------------------------------- server

TEST(ServerStubs, CompleteStoresOnlyTheIdAndStatusOfAClearedView) {
    ServerFixture f;
    // A pending motor_register_read request with operation id 21.
    const qn_rpc_server_reservation_t res = f.admit(OKP_ARM_RPC_motor_register_read, 21);
    motor_register_read_response_view v{};
    v.has_operation_id = v.has_status = 1;
    v.operation_id = 999;  // the stub's own values win
    v.status = 5;
    // Complete stores the response in the server's cache and sends nothing itself, so link_status
    // and tx_id stay 0. Its status is 0 whatever the view said.
    const okp_arm_runtime_result r =
        okp_arm_motor_register_read_server_complete(f.end.rt(), &res, &v, 1234);
    ASSERT_EQ(r.kind, OKP_ARM_RUNTIME_OK);
    EXPECT_EQ(r.message_id, 0x621e);
    EXPECT_EQ(r.message_class, OKP_ARM_CLASS_RPC);
    EXPECT_EQ(r.operation_id, 21u);
    EXPECT_EQ(r.response_status, 0);
    EXPECT_EQ(r.link_status, 0);
    EXPECT_EQ(r.tx_id, 0u);
    // The call record is the stored response, in the server's own buffer.
    const qn_rpc_server_response_t& stored = r.call.response;
    EXPECT_EQ(stored.length, r.length);
    EXPECT_EQ(stored.cache_serial, res.cache_serial);
    const qn_rpc_server_t* server = f.end.rt()->rpc_server;
    // The stored bytes lie inside the server's response area, which holds cache_count entries of
    // response_capacity bytes each.
    EXPECT_GE(stored.data, server->response_data);
    EXPECT_LT(stored.data, server->response_data + server->cache_count * server->response_capacity);
    // Key 0x08 with 21, then key 0x10 with status 0: the stub's id and status replaced 999 and 5.
    const Bytes expected = {0x08, 21, 0x10, 0x00};
    EXPECT_EQ(Bytes(stored.data, stored.data + stored.length), expected);
    EXPECT_FALSE(f.pending(res));
    // Answering again: the request is no longer pending.
    const okp_arm_runtime_result twice =
        okp_arm_motor_register_read_server_complete(f.end.rt(), &res, &v, 1234);
    EXPECT_EQ(twice.kind, OKP_ARM_RUNTIME_RPC_ERROR);
    EXPECT_EQ(twice.rpc_code, QN_RPC_ERR_NOT_FOUND);
    EXPECT_EQ(twice.operation_id, 21u);
}

TEST(ServerStubs, RejectNeedsANonZeroStatus) {
    ServerFixture f;
    const qn_rpc_server_reservation_t res = f.admit(OKP_ARM_RPC_acquire_control_lease, 8);
    acquire_control_lease_response_view v{};
    v.has_lease_token = 1;
    v.lease_token = 0x55;
    // Status 0 would be a success, so reject refuses it with ERR_ARG and the request stays pending
    // for a proper answer.
    okp_arm_runtime_result r = okp_arm_acquire_control_lease_server_reject(f.end.rt(), &res, 0, &v, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_RPC_ERROR);
    EXPECT_EQ(r.rpc_code, QN_RPC_ERR_ARG);
    EXPECT_EQ(r.operation_id, 8u);
    EXPECT_TRUE(f.pending(res));
    // With status 7 the answer is stored. The stored body carries that status, the reservation's
    // id 8, and the view's lease token.
    r = okp_arm_acquire_control_lease_server_reject(f.end.rt(), &res, 7, &v, 0);
    ASSERT_EQ(r.kind, OKP_ARM_RUNTIME_OK);
    EXPECT_EQ(r.response_status, 7);
    EXPECT_EQ(r.call.response.status, 7);
    acquire_control_lease_response_view back{};
    ASSERT_EQ(acquire_control_lease_response_decode(r.call.response.data, r.call.response.length, &back),
              OKP_ARM_CODEC_OK);
    EXPECT_EQ(back.status, 7);
    EXPECT_EQ(back.operation_id, 8u);
    EXPECT_EQ(back.lease_token, 0x55u);  // further fields go with the answer
}

TEST(ServerStubs, Refusals) {
    ServerFixture f;
    const qn_rpc_server_reservation_t res = f.admit(OKP_ARM_RPC_home, 3);
    RuntimeEnd client_only;
    home_response_view v{};
    // Copies of a valid reservation, each spoilt in one field, so only that field fails the check.
    qn_rpc_server_reservation_t no_serial = res;
    no_serial.cache_serial = 0;
    qn_rpc_server_reservation_t no_id = res;
    no_id.key.operation_id = 0;
    const struct {
        const char* name;
        okp_arm_runtime* rt;
        const qn_rpc_server_reservation_t* res;
        const home_response_view* view;
    } cases[] = {
        {"null runtime", nullptr, &res, &v},
        {"null reservation", f.end.rt(), nullptr, &v},
        {"null response", f.end.rt(), &res, nullptr},
        {"no server role", client_only.rt(), &res, &v},
        {"serial 0", f.end.rt(), &no_serial, &v},
        {"operation id 0", f.end.rt(), &no_id, &v},
    };
    // Each case fails before the reservation is matched: no operation id comes back, but home's
    // response id always does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const okp_arm_runtime_result r = okp_arm_home_server_complete(c.rt, c.res, c.view, 0);
        EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);
        EXPECT_EQ(r.operation_id, 0u);
        EXPECT_EQ(r.message_id, 0x6202);
    }
    // Another RPC's reservation.
    clear_faults_response_view cf{};
    // A home reservation given to clear_faults' stub is refused like a bad argument, with no id
    // reported.
    okp_arm_runtime_result r = okp_arm_clear_faults_server_complete(f.end.rt(), &res, &cf, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);
    EXPECT_EQ(r.operation_id, 0u);
    // The scratch view as the response, and no scratch view at all.
    r = okp_arm_home_server_complete(f.end.rt(), &res, &f.end.rt()->scratch_view->home_response, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_INVALID_ARGUMENT);
    EXPECT_EQ(r.operation_id, 3u);
    EXPECT_EQ(r.call.reservation.cache_serial, res.cache_serial);
    // The pointer is restored so pending can read the server afterwards.
    okp_arm_runtime_scratch_view* scratch = f.end.rt()->scratch_view;
    f.end.rt()->scratch_view = nullptr;
    r = okp_arm_home_server_complete(f.end.rt(), &res, &v, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_MISSING_SCRATCH);
    f.end.rt()->scratch_view = scratch;
    // None of the refusals consumed the reservation.
    EXPECT_TRUE(f.pending(res));
}

TEST(ServerStubs, AResponseLongerThanTheCacheEntryLeavesTheRequestPending) {
    EndOptions o = controller_options();
    // A 40-byte cache entry, too small for the full device-info answer.
    o.server_capacity = 40;
    ServerFixture f(o);
    const qn_rpc_server_reservation_t res = f.admit(OKP_ARM_RPC_get_device_info, 12);
    get_device_info_response_value value{};
    value.has_operation_id = value.has_status = 1;  // required for the conversion
    value.has_device_info = 1;
    value.device_info = veltor::test::SimController::default_device_info();
    get_device_info_response_view big{};
    ASSERT_EQ(get_device_info_response_value_to_view(&value, &big), OKP_ARM_CODEC_OK);
    okp_arm_runtime_result r = okp_arm_get_device_info_server_complete(f.end.rt(), &res, &big, 0);
    // The encoding fails with NO_SPACE in the server's own entry. Nothing is stored, and the
    // request stays pending.
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_CODEC_ERROR);
    EXPECT_EQ(r.codec_status, OKP_ARM_CODEC_NO_SPACE);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(r.operation_id, 12u);
    EXPECT_TRUE(f.pending(res));
    // A shorter answer still can be given.
    get_device_info_response_view brief{};
    // An empty view with status 4 encodes to only id and status, which fits.
    r = okp_arm_get_device_info_server_reject(f.end.rt(), &res, 4, &brief, 0);
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_OK);
    EXPECT_FALSE(f.pending(res));
}
