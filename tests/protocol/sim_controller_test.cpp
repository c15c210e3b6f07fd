// A client runtime and the simulated controller joined back to back: every RPC end to end,
// repeated requests answered from the controller's cache, a replay after lost acknowledgements,
// request expiry, a new peer session while a response is on the link, scripted faults,
// telemetry into the latest-value slots and the capture of streamed commands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "tests/protocol/runtime_harness.h"

using namespace rt_test;
using veltor::test::SimController;
using veltor::test::SimFault;
using veltor::test::SimFrames;

namespace {

// Builds the string from exactly len bytes of text, so the comparisons below never depend on a
// terminator after the decoded value.
std::string str(const okp_arm_str_value& s) { return std::string(s.text, s.len); }

// Returns a zero-initialised request for RPC R, so every has_ flag starts cleared, and then lets
// the optional callback set only the fields a test needs. With no callback, as in the {} requests
// below, the request stays all zero.
template <int R>
typename Rpc<R>::Request request_with(std::function<void(typename Rpc<R>::Request&)> fill = {}) {
    typename Rpc<R>::Request q{};
    if (fill) fill(q);
    return q;
}

// Runs one call and checks that it completed with `status`.
template <int R>
CallOutcome<R> expect_call(SimPair& p, const typename Rpc<R>::Request& q, int32_t status = 0,
                           int32_t timeout_ms = 1000) {
    // run_call starts the call from the host end, drives the pair until the call ends or
    // timeout_ms runs out, and decodes the outcome. Each check carries the RPC's name, so a
    // failure inside this shared helper still shows which call it was.
    CallOutcome<R> out = run_call<R>(p, p.host, q, timeout_ms);
    EXPECT_EQ(out.start.kind, OKP_ARM_RUNTIME_OK) << Rpc<R>::kName;
    EXPECT_TRUE(out.finished) << Rpc<R>::kName;
    EXPECT_EQ(out.decode.kind, OKP_ARM_RUNTIME_OK) << Rpc<R>::kName;
    EXPECT_EQ(out.decode.response_status, status) << Rpc<R>::kName;
    // A nonzero status must end the call in the error state while its reply still decodes
    // normally, so a refusal comes from the controller's answer and not from the link.
    EXPECT_EQ(out.call.state, status == 0 ? QN_RPC_OP_OK : QN_RPC_OP_ERROR) << Rpc<R>::kName;
    EXPECT_EQ(out.released, 0) << Rpc<R>::kName;
    return out;
}

// Converts an owned settings value into the view form that a request carries. A codec failure is
// recorded as a test failure, but the view is still returned to the caller.
device_settings_view settings_view(const device_settings_value& v) {
    device_settings_view out{};
    EXPECT_EQ(device_settings_value_to_view(&v, &out), OKP_ARM_CODEC_OK);
    return out;
}

// The return code of qn_rpc_client_get is ignored, so an id the client does not know yields the
// zero-initialised result.
qn_rpc_client_result snapshot(okp_arm_runtime* rt, uint32_t id) {
    qn_rpc_client_result s{};
    qn_rpc_client_get(rt->rpc_client, id, &s);
    return s;
}

}  // namespace

// Drives each RPC through the simulated controller and checks both the decoded reply and the
// controller's own state afterwards. The order matters: the lease token granted first is renewed,
// refused under a wrong value, and released at the very end.
TEST(SimController, EveryRpcEndToEnd) {
    SimPair p;
    SimController& sim = p.sim;

    // The lease: granted with a token and the duration asked for, renewed, released.
    auto lease = expect_call<OKP_ARM_RPC_acquire_control_lease>(
        p, request_with<OKP_ARM_RPC_acquire_control_lease>([](auto& q) {
            q.has_lease_duration_ms = 1;
            q.lease_duration_ms = 2000;
        }));
    ASSERT_EQ(lease.value.has_lease_token, 1);
    EXPECT_NE(lease.value.lease_token, 0u);
    EXPECT_EQ(lease.value.lease_duration_ms, 2000u);
    EXPECT_EQ(sim.lease_token(), lease.value.lease_token);
    // The granted token is kept for the renewal, the refused renewal with token + 1, and the two
    // releases at the end of the test.
    const uint64_t token = lease.value.lease_token;
    auto renewed = expect_call<OKP_ARM_RPC_acquire_control_lease>(
        p, request_with<OKP_ARM_RPC_acquire_control_lease>([&](auto& q) {
            q.has_lease_duration_ms = q.has_renew_token = 1;
            q.lease_duration_ms = 1500;
            q.renew_token = token;
        }));
    EXPECT_EQ(renewed.value.lease_token, token);
    EXPECT_EQ(renewed.value.lease_duration_ms, 1500u);
    // A renewal whose token is one off from the granted token gets the lease-refused status, and
    // the call still completes as an ordinary error reply rather than timing out.
    expect_call<OKP_ARM_RPC_acquire_control_lease>(
        p, request_with<OKP_ARM_RPC_acquire_control_lease>([&](auto& q) {
            q.has_lease_duration_ms = q.has_renew_token = 1;
            q.lease_duration_ms = 1500;
            q.renew_token = token + 1;
        }),
        veltor::test::kSimLeaseRefused);

    // Identity and settings.
    auto info = expect_call<OKP_ARM_RPC_get_device_info>(p, {});
    ASSERT_EQ(info.value.has_device_info, 1);
    const device_info_value& d = info.value.device_info;
    EXPECT_EQ(d.protocol_version.major, 0u);
    EXPECT_EQ(d.protocol_version.minor, 0u);
    EXPECT_EQ(d.protocol_version.patch, 3u);
    EXPECT_EQ(d.fw_version.major, 1u);
    EXPECT_EQ(str(d.board_name), "veltor-sim");
    EXPECT_EQ(str(d.custom_name), "sim-arm");
    EXPECT_EQ(d.fw_type, 1);
    EXPECT_EQ(str(d.serial_number), "SIM-000042");
    EXPECT_EQ(d.command_capabilities, 0x3Fu);
    // Only custom_name is set. The check after it reads the controller's stored identity, which
    // shows that the change was applied and not just echoed in the reply.
    expect_call<OKP_ARM_RPC_set_device_info>(p, request_with<OKP_ARM_RPC_set_device_info>([](auto& q) {
        q.has_custom_name = 1;
        q.custom_name = okp_arm_str_view{"bench-left", 10};
    }));
    EXPECT_EQ(str(sim.device_info().custom_name), "bench-left");
    auto got = expect_call<OKP_ARM_RPC_get_device_settings>(p, {});
    ASSERT_EQ(got.value.has_device_settings, 1);
    EXPECT_TRUE(SimController::settings_valid(got.value.device_settings));
    // The request starts from the settings the controller reported, so it differs from a valid set
    // only in the two fields changed here.
    device_settings_value changed = got.value.device_settings;
    changed.firmware_period_us = 1000;
    changed.joint_limit_max[2] = 2.5f;
    auto set = expect_call<OKP_ARM_RPC_set_device_settings>(
        p, request_with<OKP_ARM_RPC_set_device_settings>([&](auto& q) {
            q.has_device_settings = 1;
            q.device_settings = settings_view(changed);
        }));
    ASSERT_EQ(set.value.has_device_settings, 1);
    EXPECT_EQ(set.value.device_settings.firmware_period_us, 1000u);
    EXPECT_EQ(sim.device_settings().joint_limit_max[2], 2.5f);
    // Makes joint 3's continuous torque exceed its peak torque by 1, which the controller refuses
    // with the invalid-argument status. The check after the call confirms that firmware_period_us
    // keeps the value from the accepted set.
    device_settings_value invalid = changed;
    invalid.torque_fold_continuous_torque[3] = invalid.torque_fold_peak_torque[3] + 1;
    expect_call<OKP_ARM_RPC_set_device_settings>(
        p, request_with<OKP_ARM_RPC_set_device_settings>([&](auto& q) {
            q.has_device_settings = 1;
            q.device_settings = settings_view(invalid);
        }),
        veltor::test::kSimInvalidArgument);
    EXPECT_EQ(sim.device_settings().firmware_period_us, 1000u);  // unchanged by the refusal

    // Modes.
    expect_call<OKP_ARM_RPC_set_arm_mode>(p, request_with<OKP_ARM_RPC_set_arm_mode>([](auto& q) {
        q.has_arm_mode = 1;
        q.arm_mode = 1;
    }));
    EXPECT_EQ(sim.arm_mode(), 1);
    expect_call<OKP_ARM_RPC_set_arm_control_mode>(
        p, request_with<OKP_ARM_RPC_set_arm_control_mode>([](auto& q) {
            q.has_control_mode = 1;
            q.control_mode = 4;
        }));
    EXPECT_EQ(sim.arm_control_mode(), 4);
    expect_call<OKP_ARM_RPC_set_gripper_control_mode>(
        p, request_with<OKP_ARM_RPC_set_gripper_control_mode>([](auto& q) {
            q.has_control_mode = 1;
            q.control_mode = 2;
        }));
    EXPECT_EQ(sim.gripper_control_mode(), 2);
    // Control mode 9 is refused with invalid-argument, while mode 2 was accepted just before.
    expect_call<OKP_ARM_RPC_set_gripper_control_mode>(
        p, request_with<OKP_ARM_RPC_set_gripper_control_mode>([](auto& q) {
            q.has_control_mode = 1;
            q.control_mode = 9;
        }),
        veltor::test::kSimInvalidArgument);

    // Motors and joints.
    expect_call<OKP_ARM_RPC_motor_register_write>(
        p, request_with<OKP_ARM_RPC_motor_register_write>([](auto& q) {
            q.has_motor = q.has_register_id = q.has_value = 1;
            q.motor = 3;
            q.register_id = 0x21;
            q.value = 4.75f;
        }));
    // Reads the controller's register table directly. The read RPC that follows must then report
    // the same motor 3, register 0x21 and value 4.75.
    EXPECT_EQ(sim.motor_register(3, 0x21), 4.75f);
    auto reg = expect_call<OKP_ARM_RPC_motor_register_read>(
        p, request_with<OKP_ARM_RPC_motor_register_read>([](auto& q) {
            q.has_motor = q.has_register_id = 1;
            q.motor = 3;
            q.register_id = 0x21;
        }));
    EXPECT_EQ(reg.value.motor, 3);
    EXPECT_EQ(reg.value.register_id, 0x21);
    EXPECT_EQ(reg.value.value, 4.75f);
    auto feedback = expect_call<OKP_ARM_RPC_get_motor_feedback>(p, {});
    EXPECT_EQ(feedback.value.has_motor_feedback, 1);
    EXPECT_EQ(feedback.value.motor_feedback.motor_byte, 0x3F);
    expect_call<OKP_ARM_RPC_motor_store_parameters>(
        p, request_with<OKP_ARM_RPC_motor_store_parameters>([](auto& q) {
            q.has_motor = 1;
            q.motor = 6;
        }));
    // Storing parameters for motor 6 succeeds, while setting zero on motor 7 is refused with
    // invalid-argument.
    expect_call<OKP_ARM_RPC_motor_set_zero>(p, request_with<OKP_ARM_RPC_motor_set_zero>([](auto& q) {
        q.has_motor = 1;
        q.motor = 7;
    }),
                                            veltor::test::kSimInvalidArgument);
    expect_call<OKP_ARM_RPC_clear_error>(p, request_with<OKP_ARM_RPC_clear_error>([](auto& q) {
        q.has_joint = 1;
        q.joint = 2;
    }));
    expect_call<OKP_ARM_RPC_set_zero>(p, request_with<OKP_ARM_RPC_set_zero>([](auto& q) {
        q.has_joint = 1;
        q.joint = 0;
    }));
    expect_call<OKP_ARM_RPC_home>(p, {});
    expect_call<OKP_ARM_RPC_clear_faults>(p, {});
    expect_call<OKP_ARM_RPC_emergency_stop>(p, {});

    // Releasing with the granted token sets the controller's token to 0. A second release with the
    // same token then finds no lease and gets the no-lease status.
    expect_call<OKP_ARM_RPC_release_control_lease>(
        p, request_with<OKP_ARM_RPC_release_control_lease>([&](auto& q) {
            q.has_lease_token = 1;
            q.lease_token = token;
        }));
    EXPECT_EQ(sim.lease_token(), 0u);
    expect_call<OKP_ARM_RPC_release_control_lease>(
        p, request_with<OKP_ARM_RPC_release_control_lease>([&](auto& q) {
            q.has_lease_token = 1;
            q.lease_token = token;
        }),
        veltor::test::kSimNoLease);

    // Every RPC index from 0 to OKP_ARM_RPC_COUNT - 1 must have reached the controller at least
    // once. No answer may have failed to go out, and none was replayed from the cache.
    for (int rpc = 0; rpc < OKP_ARM_RPC_COUNT; ++rpc) EXPECT_GE(sim.requests(rpc), 1u) << rpc;
    EXPECT_EQ(sim.answer_failures(), 0u);
    EXPECT_EQ(sim.cached_replays(), 0u);
}

TEST(SimController, ScriptedFaults) {
    SimController::Options o;
    SimPair p(o);
    // Each fault is scripted on its own RPC. home is rejected with status 9, clear_faults is
    // answered 40 ms late, and emergency_stop is held unanswered until release_held.
    p.sim.script(OKP_ARM_RPC_home, SimFault::reject(9));
    p.sim.script(OKP_ARM_RPC_clear_faults, SimFault::delay(40));
    p.sim.script(OKP_ARM_RPC_emergency_stop, SimFault::never());

    expect_call<OKP_ARM_RPC_home>(p, {}, 9);
    expect_call<OKP_ARM_RPC_home>(p, {});  // the script held one fault

    // Delayed: not answered until 40 ms of the controller's clock have passed.
    const clear_faults_request_view cf{};
    // The call is started by hand rather than through expect_call, so that the controller's clock
    // can be recorded at the moment the request arrives and compared with the moment the call
    // ends.
    const okp_arm_runtime_result start =
        okp_arm_clear_faults_client_start(p.host.ctx(), p.host.rt(), &cf, 1000, p.clock.now_ms);
    ASSERT_EQ(start.kind, OKP_ARM_RUNTIME_OK);
    ASSERT_TRUE(p.run_until([&] { return p.sim.requests(OKP_ARM_RPC_clear_faults) == 1; }));
    const uint32_t arrived = p.clock.now_ms;
    // The call is only known to end once final_state is true; the clock must by then be at least
    // 40 ms past the arrival time.
    ASSERT_TRUE(p.run_until([&] { return final_state(snapshot(p.host.rt(), start.operation_id).state); }));
    EXPECT_GE(p.clock.now_ms, arrived + 40);
    EXPECT_EQ(snapshot(p.host.rt(), start.operation_id).state, QN_RPC_OP_OK);
    // A call started by hand must also be released by hand; the release is required to return 0.
    ASSERT_EQ(okp_arm_clear_faults_client_release(p.host.rt(), start.operation_id), 0);

    // Never answered: the host's call times out; released later, the answer finds no call.
    const CallOutcome<OKP_ARM_RPC_emergency_stop> lost =
        run_call<OKP_ARM_RPC_emergency_stop>(p, p.host, {}, 100);
    // With a 100 ms timeout and no answer, the call still finishes, in the timed-out state, and
    // decoding it gives an RPC error rather than a reply.
    EXPECT_TRUE(lost.finished);
    EXPECT_EQ(lost.call.state, QN_RPC_OP_TIMED_OUT);
    EXPECT_EQ(lost.decode.kind, OKP_ARM_RUNTIME_RPC_ERROR);
    // Letting the held request go makes the controller answer it. The loop waits until the host
    // has received a frame with id 0x6304, and answer_failures staying 0 shows that the late
    // answer went out even though the host's call was gone.
    p.sim.release_held();
    ASSERT_TRUE(p.run_until([&] {
        for (const auto& r : p.host.received())
            if (r.message_id == 0x6304) return true;
        return false;
    }));
    EXPECT_EQ(p.sim.answer_failures(), 0u);
}

TEST(SimController, RepeatedCallsAreAnsweredFromTheCache) {
    SimPair p;
    // A call repeated under its operation id after it was answered: replayed, not run again.
    const motor_register_write_request_view write = request_with<OKP_ARM_RPC_motor_register_write>([](auto& q) {
        q.has_operation_id = q.has_motor = q.has_register_id = q.has_value = 1;
        q.operation_id = 7001;
        q.motor = 1;
        q.register_id = 2;
        q.value = 3.0f;
    });
    const auto first = expect_call<OKP_ARM_RPC_motor_register_write>(p, write);
    EXPECT_EQ(first.start.operation_id, 7001u);
    const auto again = expect_call<OKP_ARM_RPC_motor_register_write>(p, write);
    EXPECT_EQ(again.start.operation_id, 7001u);
    EXPECT_EQ(p.sim.requests(OKP_ARM_RPC_motor_register_write), 1u);
    EXPECT_EQ(p.sim.cached_replays(), 1u);

    // Repeated while the controller is still working on it: a duplicate, answered once.
    p.sim.script(OKP_ARM_RPC_home, SimFault::delay(60));
    home_request_view h{};
    h.has_operation_id = 1;
    h.operation_id = 7002;
    const okp_arm_runtime_result s1 = okp_arm_home_client_start(p.host.ctx(), p.host.rt(), &h, 0, p.clock.now_ms);
    ASSERT_EQ(s1.kind, OKP_ARM_RUNTIME_OK);
    ASSERT_TRUE(p.run_until([&] { return p.sim.requests(OKP_ARM_RPC_home) == 1; }));
    ASSERT_EQ(qn_rpc_client_cancel(p.host.rt()->rpc_client, 7002), 0);
    ASSERT_EQ(okp_arm_home_client_release(p.host.rt(), 7002), 0);
    expect_call<OKP_ARM_RPC_home>(p, h);
    EXPECT_EQ(p.sim.duplicates(), 1u);
    EXPECT_EQ(p.sim.requests(OKP_ARM_RPC_home), 1u);
}

TEST(SimController, ACallRepeatedAfterItsAcknowledgementsWereLostIsReplayed) {
    SimPair p;
    // Everything the controller sends is lost for a while: the acknowledgements of the request,
    // and its response.
    p.sim.drop_outgoing(1000);
    set_arm_mode_request_view q = request_with<OKP_ARM_RPC_set_arm_mode>([](auto& v) {
        v.has_operation_id = v.has_arm_mode = 1;
        v.operation_id = 8100;
        v.arm_mode = 0;
    });
    const CallOutcome<OKP_ARM_RPC_set_arm_mode> failed = run_call<OKP_ARM_RPC_set_arm_mode>(p, p.host, q);
    ASSERT_TRUE(failed.finished);
    // The link gave up on the acknowledgement; the call waited for a response until its own
    // timeout, and none came.
    EXPECT_EQ(failed.call.state, QN_RPC_OP_TIMED_OUT);
    // The call ends timed out, but it records the link's own failure, so error shows the request
    // was never acknowledged even though it did arrive.
    EXPECT_EQ(failed.call.error, QN_ERR_NO_ACK);
    EXPECT_EQ(failed.released, 0);
    EXPECT_EQ(p.sim.requests(OKP_ARM_RPC_set_arm_mode), 1u);  // it did arrive, and ran
    // Once the controller's own transmission of the response has given up, the link recovers.
    ASSERT_TRUE(p.run_until([&] {
        for (const auto& r : p.sim.results())
            if (r.event_kind == QN_EVENT_TX_TIMEOUT) return true;
        return false;
    }));
    // A count of 0 stops the dropping. The same request, with operation id 8100, is then answered
    // from the cache without running set_arm_mode again.
    p.sim.drop_outgoing(0);
    const auto replay = expect_call<OKP_ARM_RPC_set_arm_mode>(p, q);
    EXPECT_EQ(replay.start.operation_id, 8100u);
    EXPECT_EQ(p.sim.requests(OKP_ARM_RPC_set_arm_mode), 1u);
    EXPECT_EQ(p.sim.cached_replays(), 1u);
}

// Every transmission of the answer is lost: the client stub sends the running call's request
// again, under its operation id, and the controller replays its cached answer, which ends the
// call. Nothing is sent again for a call that is not waiting for its answer.
TEST(SimController, ARequestSentAgainGetsTheAnswerLostOnTheWay) {
    SimPair p;
    // Only data frames are counted here, so the controller's acknowledgements of the request still
    // reach the host.
    p.sim.drop_outgoing(3, SimFrames::kData);  // the answer and its two retransmissions
    const motor_register_write_request_view q =
        request_with<OKP_ARM_RPC_motor_register_write>([](auto& v) {
            v.has_motor = v.has_register_id = v.has_value = 1;
            v.motor = 2;
            v.register_id = 6;
            v.value = 4.5f;
        });
    // Not a call of this client.
    EXPECT_EQ(okp_arm_motor_register_write_client_resend(p.host.ctx(), p.host.rt(), &q, 77,
                                                         p.clock.now_ms).rpc_code,
              QN_RPC_ERR_NOT_FOUND);
    const okp_arm_runtime_result started =
        okp_arm_motor_register_write_client_start(p.host.ctx(), p.host.rt(), &q, 1000, p.clock.now_ms);
    ASSERT_EQ(started.kind, OKP_ARM_RUNTIME_OK);
    const uint32_t id = started.operation_id;
    // Each resend repeats the same request under the running call's id, at the current clock.
    auto again = [&] {
        return okp_arm_motor_register_write_client_resend(p.host.ctx(), p.host.rt(), &q, id,
                                                          p.clock.now_ms);
    };
    // Its request still on its way (bound to its transmission): not yet.
    okp_arm_runtime_result r = again();
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_RPC_ERROR);
    EXPECT_EQ(r.rpc_code, QN_RPC_ERR_STATE);
    // Acknowledged and executed; the controller gives up on its answer.
    qn_rpc_client_result call{};
    // The controller's transmission timing out means all three copies of its answer were lost. The
    // client call therefore stays in the sent state, and the write has run exactly once.
    ASSERT_TRUE(p.run_until([&] {
        for (const auto& res : p.sim.results())
            if (res.event_kind == QN_EVENT_TX_TIMEOUT) return true;
        return false;
    }));
    ASSERT_EQ(okp_arm_motor_register_write_client_inspect(p.host.rt(), id, &call), 0);
    ASSERT_EQ(call.state, QN_RPC_OP_SENT);
    EXPECT_EQ(p.sim.requests(OKP_ARM_RPC_motor_register_write), 1u);
    // Another RPC's stub leaves the call alone.
    const home_request_view h{};
    // The home stub given the write call's id is refused with mismatch, and the call is left
    // untouched.
    EXPECT_EQ(okp_arm_home_client_resend(p.host.ctx(), p.host.rt(), &h, id, p.clock.now_ms).rpc_code,
              QN_RPC_ERR_MISMATCH);
    // The link's transmit slot taken: nothing goes, and the call runs on as it was.
    uint32_t busy = 0;
    // An empty reliable frame occupies the host link's single transmit slot, and busy receives its
    // transmission id. The resend is then refused with the link's busy code, and the call stays in
    // the sent state.
    ASSERT_EQ(qn_send_reliable(p.host.ctx(), 0x6003, nullptr, 0, p.clock.now_ms, &busy), 0);
    r = again();
    EXPECT_EQ(r.kind, OKP_ARM_RUNTIME_CORE_ERROR);
    EXPECT_EQ(r.link_status, QN_ERR_BUSY);
    ASSERT_EQ(okp_arm_motor_register_write_client_inspect(p.host.rt(), id, &call), 0);
    EXPECT_EQ(call.state, QN_RPC_OP_SENT);
    // The blocking transmission is cancelled and its result taken; after both, the resend below
    // goes out.
    ASSERT_EQ(qn_tx_cancel(p.host.ctx(), busy), 0);
    qn_tx_result_t taken{};
    ASSERT_EQ(qn_tx_take(p.host.ctx(), busy, &taken), 0);
    // Sent again: answered from the cache.
    r = again();
    ASSERT_EQ(r.kind, OKP_ARM_RUNTIME_OK);
    EXPECT_EQ(r.operation_id, id);
    // The resent request is answered from the controller's cache, which ends the call as OK. The
    // register write is still recorded only once, with its value of 4.5.
    ASSERT_TRUE(p.run_until([&] {
        return okp_arm_motor_register_write_client_inspect(p.host.rt(), id, &call) == 0 &&
               final_state(call.state);
    }));
    EXPECT_EQ(call.state, QN_RPC_OP_OK);
    EXPECT_EQ(p.sim.requests(OKP_ARM_RPC_motor_register_write), 1u);
    EXPECT_EQ(p.sim.cached_replays(), 1u);
    ASSERT_EQ(p.sim.register_writes().size(), 1u);
    EXPECT_EQ(p.sim.register_writes()[0].value, 4.5f);
    // Ended: nothing more goes.
    EXPECT_EQ(again().rpc_code, QN_RPC_ERR_STATE);
    EXPECT_EQ(okp_arm_motor_register_write_client_release(p.host.rt(), id), 0);
}

TEST(SimController, AResponseThatComesAfterTheLinkGaveUpIsTheCallsOutcome) {
    SimPair p;
    // The controller's acknowledgements are lost and it answers only after the link's three
    // tries (at 0, 20 and 40 ms, given up at 60): the call still reports what it did.
    p.sim.drop_outgoing(1000, SimFrames::kAcks);
    // Delaying the answer by 100 ms places it after the link gave up at 60 ms, so the call ends on
    // the response alone.
    p.sim.script(OKP_ARM_RPC_set_arm_mode, SimFault::delay(100));
    set_arm_mode_request_view q = request_with<OKP_ARM_RPC_set_arm_mode>([](auto& v) {
        v.has_arm_mode = 1;
        v.arm_mode = 1;
    });
    const auto done = expect_call<OKP_ARM_RPC_set_arm_mode>(p, q);
    EXPECT_EQ(done.call.error, QN_ERR_NO_ACK);  // the link never confirmed the request
    // The request was never acknowledged, so transmit_confirmed stays 0 even though the call
    // reports success.
    EXPECT_EQ(done.call.transmit_confirmed, 0);
    EXPECT_EQ(p.sim.requests(OKP_ARM_RPC_set_arm_mode), 1u);
    EXPECT_EQ(p.sim.arm_mode(), 1);
}

TEST(SimController, ARequestNobodyAnswersExpiresOnce) {
    SimController::Options o;
    // With pending_timeout_ms at 100, the controller abandons a request it has not answered after
    // that time.
    o.pending_timeout_ms = 100;
    SimPair p(o);
    p.sim.script(OKP_ARM_RPC_home, SimFault::never());
    const CallOutcome<OKP_ARM_RPC_home> lost = run_call<OKP_ARM_RPC_home>(p, p.host, {}, 250, 1000);
    EXPECT_EQ(lost.call.state, QN_RPC_OP_TIMED_OUT);
    // Runs the pair for 300 with a predicate that never holds, only to let time pass; the return
    // value is ignored. Exactly one expiry is expected, keyed by the lost call's operation id.
    p.run_until([] { return false; }, 300);
    const auto expired = p.sim.expired();
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].key.operation_id, lost.start.operation_id);
    EXPECT_EQ(expired[0].key.request_id, 0x6201);
    // Abandoned, so the slot is free: the next call is served.
    expect_call<OKP_ARM_RPC_home>(p, {});
}

TEST(SimController, ANewPeerSessionWhileAResponseAwaitsItsAcknowledgement) {
    SimPair p;
    // First host: its acknowledgements of the controller's response never arrive.
    p.sim.drop_incoming(1000, SimFrames::kAcks);
    const home_request_view h{};
    const okp_arm_runtime_result s1 = okp_arm_home_client_start(p.host.ctx(), p.host.rt(), &h, 0, p.clock.now_ms);
    ASSERT_EQ(s1.kind, OKP_ARM_RUNTIME_OK);
    // The host's call must reach a final state within a bound of 15, well before the controller's
    // link has given up on its response.
    ASSERT_TRUE(p.run_until([&] { return final_state(snapshot(p.host.rt(), s1.operation_id).state); }, 15));
    // The controller's response frame is still on its link, waiting (retransmissions pending).
    qn_ctx& link = p.sim.context();
    ASSERT_NE(link.tx_id, 0u);
    EXPECT_EQ(link.tx_state, QN_TX_AWAITING_ACK);

    // A second host (a new session) connects in its place.
    EndOptions second;
    second.session = 0xB0B0000000000009ull;
    // The second end is wired by hand: its sink appends frames to to_sim, and the controller's
    // output is redirected into to_other. The first host is no longer fed anything.
    RuntimeEnd other(second);
    Bytes to_sim;
    veltor::test::Wire to_other;
    other.link.sink.on_taken = [&](const uint8_t* f, size_t n) { to_sim.insert(to_sim.end(), f, f + n); };
    p.sim.set_output([&](const uint8_t* f, size_t n) { to_other.push(f, n); });
    p.sim.drop_incoming(0);
    const get_device_info_request_view gi{};
    const okp_arm_runtime_result s2 =
        okp_arm_get_device_info_client_start(other.ctx(), other.rt(), &gi, 1000, p.clock.now_ms);
    ASSERT_EQ(s2.kind, OKP_ARM_RUNTIME_OK);
    bool done = false;
    // Pumps the pair by hand for at most 500 rounds. Each round feeds the second end's frames to
    // the controller, steps both sides and delivers the controller's frames, then advances the
    // clock by 1.
    for (int i = 0; i < 500 && !done; ++i) {
        if (!to_sim.empty()) {
            Bytes b;
            b.swap(to_sim);
            p.sim.feed(b.data(), b.size());
        }
        p.sim.step(p.clock.now_ms);
        to_other.deliver(other.ctx());
        other.step(p.clock.now_ms);
        p.clock.advance(1);
        done = final_state(snapshot(other.rt(), s2.operation_id).state);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(snapshot(other.rt(), s2.operation_id).state, QN_RPC_OP_OK);
    // The controller counts two peer changes: the first host, then the second host's new session.
    EXPECT_EQ(p.sim.peer_changes(), 2u);  // the first host, then the second
}

TEST(SimController, LostFramesAreRetransmittedByTheLink) {
    SimPair p;
    // One data frame is lost in each direction; the call still succeeds, and the controller ran
    // the request only once.
    p.sim.drop_incoming(1, SimFrames::kData);  // the request's first transmission
    p.sim.drop_outgoing(1, SimFrames::kData);  // the response's first transmission
    expect_call<OKP_ARM_RPC_get_device_settings>(p, {});
    EXPECT_EQ(p.sim.requests(OKP_ARM_RPC_get_device_settings), 1u);
}

TEST(SimController, TelemetryReachesTheLatestValueSlots) {
    SimController::Options o;
    // Statuses every 5 ms and diagnostics every 20 ms; the test waits for at least 10 statuses and
    // 2 diagnostics.
    o.status_period_ms = 5;
    o.diagnostics_period_ms = 20;
    SimPair p(o);
    ASSERT_TRUE(p.run_until([&] { return p.sim.statuses_sent() >= 10 && p.sim.diagnostics_sent() >= 2; }));
    // One more step lets the host process frames still waiting before the slots are read.
    p.step();
    okp_arm_latest_read h{};
    // Each slot is read through an acquire and its matching release, which must both return 0. The
    // status pointer is cast from the handle's value.
    ASSERT_EQ(okp_arm_arm_status_latest_acquire(p.host.rt(), &h), 0);
    const auto* st = static_cast<const arm_status_view*>(h.value);
    EXPECT_GE(st->seq, 10u);
    // The controller sets q[2] to seq + 0.5, so seq 10 gives 10.5.
    EXPECT_EQ(st->q[2], static_cast<float>(st->seq) + 0.5f);
    EXPECT_EQ(st->mode, 2);
    EXPECT_EQ(st->base_gravity[2], -9.81f);
    ASSERT_EQ(okp_arm_arm_status_latest_release(p.host.rt(), &h), 0);
    ASSERT_EQ(okp_arm_arm_diagnostics_latest_acquire(p.host.rt(), &h), 0);
    const auto* dg = static_cast<const arm_diagnostics_view*>(h.value);
    EXPECT_GE(dg->tick_count, 2u);
    EXPECT_EQ(dg->joint_healthy_mask, 0x3F);
    ASSERT_EQ(okp_arm_arm_diagnostics_latest_release(p.host.rt(), &h), 0);

    // A status the test sets goes out as set (a mode the kit refuses, for instance).
    arm_status_view odd = *st;
    odd.mode = 5;
    // set_arm_status makes the controller send this status as given. The test waits for more than
    // one further status before reading the slot.
    p.sim.set_arm_status(odd);
    const uint64_t before = p.sim.statuses_sent();
    ASSERT_TRUE(p.run_until([&] { return p.sim.statuses_sent() > before + 1; }));
    p.step();
    ASSERT_EQ(okp_arm_arm_status_latest_acquire(p.host.rt(), &h), 0);
    EXPECT_EQ(static_cast<const arm_status_view*>(h.value)->mode, 5);
    ASSERT_EQ(okp_arm_arm_status_latest_release(p.host.rt(), &h), 0);
}

TEST(SimController, StreamedCommandsAreCaptured) {
    SimPair p;
    // A lease of 500 ms; the commands below carry its token, and the check at the end relies on
    // this duration.
    auto lease = expect_call<OKP_ARM_RPC_acquire_control_lease>(
        p, request_with<OKP_ARM_RPC_acquire_control_lease>([](auto& q) {
            q.has_lease_duration_ms = 1;
            q.lease_duration_ms = 500;
        }));
    const uint64_t token = lease.value.lease_token;
    joint_mit_command_view mit{};
    // Every field of the MIT command is flagged present; apart from q[0] and the four scalars set
    // below, the arrays stay zero.
    mit.has_q = mit.has_dq = mit.has_tau = mit.has_kp = mit.has_kd = 1;
    mit.has_firmware_period_us = mit.has_command_sequence = mit.has_firmware_gravity = 1;
    mit.has_timestamp_us = mit.has_command_token = 1;
    mit.q[0] = 0.3f;
    mit.firmware_period_us = 2000;
    mit.command_sequence = 1;
    mit.timestamp_us = 123456;
    mit.command_token = token;
    ASSERT_EQ(okp_arm_joint_mit_command_send(p.host.ctx(), &mit, QN_TX_UNRELIABLE, p.clock.now_ms).kind,
              OKP_ARM_SEND_OK);
    p.step();
    gripper_velocity_command_view gv{};
    gv.has_dq = gv.has_command_sequence = gv.has_timestamp_us = gv.has_command_token = 1;
    gv.command_sequence = 2;
    gv.timestamp_us = 123999;
    gv.command_token = token ^ 1;  // not the lease's
    ASSERT_EQ(okp_arm_gripper_velocity_command_send(p.host.ctx(), &gv, QN_TX_UNRELIABLE, p.clock.now_ms).kind,
              OKP_ARM_SEND_OK);
    // The controller captures commands in the order they arrive, so index 0 is the MIT command and
    // index 1 is the gripper command.
    ASSERT_TRUE(p.run_until([&] { return p.sim.command_count() == 2; }));
    const auto cmds = p.sim.commands();
    EXPECT_EQ(cmds[0].message_id, 0x6301);
    EXPECT_TRUE(cmds[0].decoded);
    EXPECT_EQ(cmds[0].command_sequence, 1u);
    EXPECT_EQ(cmds[0].timestamp_us, 123456u);
    EXPECT_EQ(cmds[0].command_token, token);
    // Only the lease's own token is marked valid; token ^ 1 on the gripper command is not.
    EXPECT_TRUE(cmds[0].token_valid);
    joint_mit_command_view back{};
    ASSERT_EQ(joint_mit_command_decode(cmds[0].payload.data(), cmds[0].payload.size(), &back),
              OKP_ARM_CODEC_OK);
    EXPECT_EQ(back.q[0], 0.3f);
    EXPECT_EQ(cmds[1].message_id, 0x6312);
    EXPECT_EQ(cmds[1].command_sequence, 2u);
    EXPECT_FALSE(cmds[1].token_valid);
    // The next status echoes the newest command's timestamp as its latency reference.
    p.sim.send_status_now();
    ASSERT_TRUE(p.run_until([&] { return p.sim.statuses_sent() == 1; }));
    p.step();
    okp_arm_latest_read h{};
    ASSERT_EQ(okp_arm_arm_status_latest_acquire(p.host.rt(), &h), 0);
    // The latency reference 123999 is the gripper command's timestamp, the newer of the two
    // commands.
    EXPECT_EQ(static_cast<const arm_status_view*>(h.value)->latency_reference_us, 123999u);
    ASSERT_EQ(okp_arm_arm_status_latest_release(p.host.rt(), &h), 0);
    // A lease that ran out makes every token invalid.
    p.run_until([] { return false; }, 600);
    ASSERT_EQ(okp_arm_joint_mit_command_send(p.host.ctx(), &mit, QN_TX_UNRELIABLE, p.clock.now_ms).kind,
              OKP_ARM_SEND_OK);
    ASSERT_TRUE(p.run_until([&] { return p.sim.command_count() == 3; }));
    EXPECT_FALSE(p.sim.commands()[2].token_valid);
}
