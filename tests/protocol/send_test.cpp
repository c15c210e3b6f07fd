// Message senders over two link contexts joined back to back: exact frame bytes of an unreliable
// and a reliable send (worked out by hand from the message tables, the frame header and COBS),
// every failure path of the send result, and all 54 senders putting their message on the link.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/okp_arm_send.h"
#include "tests/protocol/message_table.h"
#include "tests/support/link_wire.h"

using namespace okp_test;
using veltor::test::arm_config;
using veltor::test::Bytes;
using veltor::test::LinkEnd;
using veltor::test::LinkPair;

namespace {

constexpr uint64_t k_session_a = 0x1122334455667788ull;
constexpr uint64_t k_session_b = 0x0A0B0C0D0E0F1011ull;

gripper_velocity_command_view gripper_velocity() {
    gripper_velocity_command_view v{};
    v.has_dq = 1, v.dq = 1.5f;  // 0x3FC00000
    v.has_command_sequence = 1, v.command_sequence = 0x01020304;
    v.has_timestamp_us = 1, v.timestamp_us = 0x1122334455667788ull;
    v.has_command_token = 1, v.command_token = 0xA1B2C3D4E5F60718ull;
    return v;
}

acquire_control_lease_request_view lease_request() {
    acquire_control_lease_request_view v{};
    v.has_operation_id = 1, v.operation_id = 300;  // varint AC 02
    v.has_lease_duration_ms = 1, v.lease_duration_ms = 2000;  // 00 00 07 D0
    v.has_renew_token = 1, v.renew_token = 0x0102030405060708ull;
    return v;
}

// Keys: tag 1 fixed32 0D, tag 2 fixed32 15, tag 3 fixed64 19, tag 4 fixed64 21.
const Bytes k_gripper_velocity_payload = {
    0x0D, 0x3F, 0xC0, 0x00, 0x00,                                // dq
    0x15, 0x01, 0x02, 0x03, 0x04,                                // command_sequence
    0x19, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,        // timestamp_us
    0x21, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,        // command_token
};

// Keys: tag 1 varint 08, tag 2 fixed32 15, tag 3 fixed64 19.
const Bytes k_lease_request_payload = {
    0x08, 0xAC, 0x02,                                            // operation_id 300
    0x15, 0x00, 0x00, 0x07, 0xD0,                                // lease_duration_ms
    0x19, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,        // renew_token
};

void expect_result(const okp_arm_send_result& r, uint32_t kind, uint32_t codec, int32_t link,
                   uint64_t length, uint32_t tx_id) {
    EXPECT_EQ(r.kind, kind);
    EXPECT_EQ(r.codec_status, codec);
    EXPECT_EQ(r.link_status, link);
    EXPECT_EQ(r.length, length);
    EXPECT_EQ(r.tx_id, tx_id);
}

}  // namespace

TEST(Senders, UnreliableSendWritesOneExactFrame) {
    LinkPair pair(arm_config(k_session_a), arm_config(k_session_b));
    const gripper_velocity_command_view v = gripper_velocity();

    const okp_arm_send_result r =
        okp_arm_gripper_velocity_command_send(&pair.a.ctx, &v, QN_TX_UNRELIABLE, 7);
    expect_result(r, OKP_ARM_SEND_OK, 0, 0, 28, 0);

    // Raw frame A4 00 63 12 + payload; zeros at raw offsets 1, 7 and 8 split the COBS blocks.
    const Bytes wire = {0x02, 0xA4,                                // A4, then a zero
                        0x06, 0x63, 0x12, 0x0D, 0x3F, 0xC0,        // id 0x6312, key, 3F C0, zero
                        0x01,                                      // zero
                        0x18, 0x15, 0x01, 0x02, 0x03, 0x04,        // 23 bytes to the end
                        0x19, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                        0x21, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                        0x00};
    ASSERT_EQ(pair.a.sink.offered.size(), 1u);
    EXPECT_EQ(pair.a.sink.offered[0].frame, wire);

    ASSERT_TRUE(pair.run_until([&] { return !pair.b.received.empty(); }));
    const auto& got = pair.b.received[0];
    EXPECT_EQ(got.ev.kind, uint32_t{QN_EVENT_DATA});
    EXPECT_EQ(got.ev.msg_id, 0x6312);
    EXPECT_EQ(got.payload, k_gripper_velocity_payload);
    // The unreliable frame was reported done on the sending side, with transmission id 0.
    ASSERT_FALSE(pair.a.events.empty());
    EXPECT_EQ(pair.a.events[0].ev.kind, uint32_t{QN_EVENT_TX_DONE});
    EXPECT_EQ(pair.a.events[0].ev.tx_id, 0u);
}

TEST(Senders, ReliableSendWritesOneExactFrameAndIsAcknowledged) {
    LinkPair pair(arm_config(k_session_a), arm_config(k_session_b));
    const acquire_control_lease_request_view v = lease_request();

    pair.clock.now_ms = 5;
    const okp_arm_send_result r = okp_arm_acquire_control_lease_request_send(
        &pair.a.ctx, &v, QN_TX_RELIABLE, pair.clock.now_ms);
    // The first reliable transmission of a fresh context: generation 1, sequence 0.
    expect_result(r, OKP_ARM_SEND_OK, 0, 0, 17, 0x00010001u);

    // Raw frame A5 00 62 09, session 11..88, sequence 00 00 00 00, payload.
    const Bytes wire = {0x02, 0xA5,
                        0x0B, 0x62, 0x09, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                        0x01, 0x01, 0x01,                           // sequence bytes 2..4
                        0x05, 0x08, 0xAC, 0x02, 0x15,               // operation_id, key 15
                        0x01,                                       // 00
                        0x0C, 0x07, 0xD0, 0x19, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                        0x00};
    ASSERT_EQ(pair.a.sink.offered.size(), 1u);
    EXPECT_EQ(pair.a.sink.offered[0].frame, wire);

    ASSERT_TRUE(pair.run_until([&] { return !pair.a.taken.empty(); }));
    EXPECT_EQ(pair.a.taken[0].state, uint32_t{QN_TX_DONE});
    EXPECT_EQ(pair.a.taken[0].error, 0);
    EXPECT_EQ(pair.a.taken[0].retransmits, 0);
    ASSERT_EQ(pair.b.received.size(), 1u);
    EXPECT_EQ(pair.b.received[0].ev.kind, uint32_t{QN_EVENT_RELIABLE_DATA});
    EXPECT_EQ(pair.b.received[0].ev.msg_id, 0x6209);
    EXPECT_EQ(pair.b.received[0].payload, k_lease_request_payload);
    // The acknowledgement: A6 00 00 00, the sender's session, sequence 0.
    const Bytes ack = {0x02, 0xA6, 0x01, 0x01, 0x09, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x01, 0x01, 0x01, 0x01, 0x00};
    ASSERT_EQ(pair.b.sink.offered.size(), 1u);
    EXPECT_EQ(pair.b.sink.offered[0].frame, ack);
}

namespace {

struct SendCase {
    const char* name;
    uint16_t max_payload;                         // the sending link's
    std::function<void(LinkEnd&)> prepare;        // before the send
    std::function<okp_arm_send_result(LinkEnd&)> send;
    uint32_t kind, codec_status;
    int32_t link_status;
    uint64_t length;
    size_t frames_offered;                        // by the send itself
};

okp_arm_send_result send_gripper(LinkEnd& e, int32_t mode) {
    const gripper_velocity_command_view v = gripper_velocity();
    return okp_arm_gripper_velocity_command_send(&e.ctx, &v, mode, 0);
}

}  // namespace

// Every way a send can fail; after each, the link takes an ordinary send at once (nothing is
// left claimed), except where a reliable frame still holds the slot.
TEST(Senders, FailuresAreReportedAndLeaveTheLinkUsable) {
    const std::vector<SendCase> cases = {
        {"missing required field", 256, nullptr,
         [](LinkEnd& e) {
             gripper_velocity_command_view v = gripper_velocity();
             v.has_command_token = 0;
             return okp_arm_gripper_velocity_command_send(&e.ctx, &v, QN_TX_RELIABLE, 0);
         },
         OKP_ARM_SEND_CODEC_FAILED, OKP_ARM_CODEC_MISSING_REQUIRED, 0, 0, 0},
        {"null view", 256, nullptr,
         [](LinkEnd& e) {
             return okp_arm_gripper_velocity_command_send(&e.ctx, nullptr, QN_TX_UNRELIABLE, 0);
         },
         OKP_ARM_SEND_CODEC_FAILED, OKP_ARM_CODEC_INVALID, 0, 0, 0},
        {"bool stored as 2", 256, nullptr,
         [](LinkEnd& e) {
             joint_mit_command_view v{};
             view_filler(1).widest(&okp_arm_joint_mit_command_descriptor, &v);
             v.firmware_gravity = 2;
             return okp_arm_joint_mit_command_send(&e.ctx, &v, QN_TX_UNRELIABLE, 0);
         },
         OKP_ARM_SEND_CODEC_FAILED, OKP_ARM_CODEC_INVALID, 0, 0, 0},
        {"longer than the link's payload", 27, nullptr,
         [](LinkEnd& e) { return send_gripper(e, QN_TX_UNRELIABLE); },
         OKP_ARM_SEND_CODEC_FAILED, OKP_ARM_CODEC_NO_SPACE, 0, 0, 0},
        {"exactly the link's payload", 28, nullptr,
         [](LinkEnd& e) { return send_gripper(e, QN_TX_UNRELIABLE); },
         OKP_ARM_SEND_OK, 0, 0, 28, 1},
        {"mode 2", 256, nullptr, [](LinkEnd& e) { return send_gripper(e, 2); },
         OKP_ARM_SEND_LINK_FAILED, 0, QN_ERR_ARG, 0, 0},
        {"negative mode", 256, nullptr, [](LinkEnd& e) { return send_gripper(e, -1); },
         OKP_ARM_SEND_LINK_FAILED, 0, QN_ERR_ARG, 0, 0},
        {"null link context", 256, nullptr,
         [](LinkEnd&) {
             const gripper_velocity_command_view v = gripper_velocity();
             return okp_arm_gripper_velocity_command_send(nullptr, &v, QN_TX_UNRELIABLE, 0);
         },
         OKP_ARM_SEND_LINK_FAILED, 0, QN_ERR_ARG, 0, 0},
        {"uninitialised link context", 256, nullptr,
         [](LinkEnd&) {
             qn_ctx fresh{};
             const gripper_velocity_command_view v = gripper_velocity();
             return okp_arm_gripper_velocity_command_send(&fresh, &v, QN_TX_UNRELIABLE, 0);
         },
         OKP_ARM_SEND_LINK_FAILED, 0, QN_ERR_NOT_INIT, 0, 0},
        {"sink refuses the frame", 256,
         [](LinkEnd& e) { e.sink.script = {QN_SINK_REFUSED}; },
         [](LinkEnd& e) { return send_gripper(e, QN_TX_RELIABLE); },
         OKP_ARM_SEND_LINK_FAILED, 0, QN_ERR_LINK, 28, 1},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinkEnd end(arm_config(k_session_a, c.max_payload));
        if (c.prepare) c.prepare(end);
        expect_result(c.send(end), c.kind, c.codec_status, c.link_status, c.length, 0);
        EXPECT_EQ(end.sink.offered.size(), c.frames_offered);
        // Nothing is left claimed: a send that fits goes out now.
        const semantic_version_view small = {1, 1, 1, 2, 1, 3};
        const okp_arm_send_result next =
            okp_arm_semantic_version_send(&end.ctx, &small, QN_TX_UNRELIABLE, 0);
        EXPECT_EQ(next.kind, uint32_t{OKP_ARM_SEND_OK});
        EXPECT_EQ(end.sink.offered.size(), c.frames_offered + 1);
    }
}

// A reliable frame awaiting its acknowledgement holds the single transmit slot: the next send is
// refused with the link's busy code before its view is looked at.
TEST(Senders, BusySlotRefusesBeforeTheViewIsRead) {
    LinkEnd end(arm_config(k_session_a));
    const acquire_control_lease_request_view v = lease_request();
    const okp_arm_send_result first =
        okp_arm_acquire_control_lease_request_send(&end.ctx, &v, QN_TX_RELIABLE, 0);
    ASSERT_EQ(first.kind, uint32_t{OKP_ARM_SEND_OK});

    expect_result(okp_arm_gripper_velocity_command_send(&end.ctx, nullptr, QN_TX_UNRELIABLE, 1),
                  OKP_ARM_SEND_LINK_FAILED, 0, QN_ERR_BUSY, 0, 0);
    expect_result(okp_arm_acquire_control_lease_request_send(&end.ctx, &v, QN_TX_RELIABLE, 1),
                  OKP_ARM_SEND_LINK_FAILED, 0, QN_ERR_BUSY, 0, 0);
    EXPECT_EQ(end.sink.offered.size(), 1u);
}

// A sink that is busy takes the frame at a later poll; the send has still succeeded.
TEST(Senders, BusySinkStillCommits) {
    LinkPair pair(arm_config(k_session_a), arm_config(k_session_b));
    pair.a.sink.script = {QN_SINK_BUSY};
    const okp_arm_send_result r = send_gripper(pair.a, QN_TX_UNRELIABLE);
    expect_result(r, OKP_ARM_SEND_OK, 0, 0, 28, 0);
    ASSERT_TRUE(pair.run_until([&] { return !pair.b.received.empty(); }));
    EXPECT_EQ(pair.b.received[0].payload, k_gripper_velocity_payload);
    EXPECT_EQ(pair.a.sink.offered.size(), 2u);
}

// Each of the 54 senders puts its own message id and its view's encoding on the link, reliably
// or not, and the peer decodes the same content.
TEST(Senders, EveryMessageGoesOutUnderItsOwnId) {
    LinkPair pair(arm_config(k_session_a), arm_config(k_session_b));
    uint32_t next_tx_generation = 1;
    for (size_t i = 0; i < all_messages().size(); ++i) {
        const message_ops& m = all_messages()[i];
        SCOPED_TRACE(m.name);
        view_filler fill(i + 1);
        record_buffer view{};
        fill.widest(m.descriptor, view.bytes);
        const Bytes expected = encode(m, view.bytes);
        ASSERT_EQ(expected.size(), okp_arm_messages[i].max_encoded_size);

        const bool reliable = i % 2 == 1;
        pair.b.received.clear();
        const okp_arm_send_result r =
            m.send(&pair.a.ctx, view.bytes, reliable ? QN_TX_RELIABLE : QN_TX_UNRELIABLE,
                   pair.clock.now_ms);
        expect_result(r, OKP_ARM_SEND_OK, 0, 0, expected.size(),
                      reliable ? (next_tx_generation << 16) | 1u : 0u);
        if (reliable) ++next_tx_generation;

        const size_t taken_before = pair.a.taken.size();
        ASSERT_TRUE(pair.run_until([&] {
            return !pair.b.received.empty() && (!reliable || pair.a.taken.size() > taken_before);
        }));
        ASSERT_EQ(pair.b.received.size(), 1u);
        const auto& got = pair.b.received[0];
        EXPECT_EQ(got.ev.msg_id, okp_arm_messages[i].id);
        EXPECT_EQ(got.ev.kind, uint32_t{reliable ? QN_EVENT_RELIABLE_DATA : QN_EVENT_DATA});
        EXPECT_EQ(got.payload, expected);
        record_buffer decoded{};
        ASSERT_EQ(m.decode(got.payload.data(), got.payload.size(), decoded.bytes), OKP_ARM_CODEC_OK);
        EXPECT_TRUE(views_equal(m.descriptor, view.bytes, decoded.bytes));
    }
}
