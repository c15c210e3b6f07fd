// The catalogue as a whole: longest encodings, ids and kinds, view layouts the runtime relies on,
// and the catalogue's own structural edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "tests/protocol/message_table.h"

using namespace okp_test;

namespace {

// The message table's "most bytes encoded" column, in catalogue order.
struct expected_row {
    const char* name;
    uint16_t id;
    uint8_t kind;
    // Descriptor field count; it also bounds the tag check, which expects tags 1 through this
    // number.
    uint64_t fields;
    // Size of the widest encoding. encoded_size, the bytes encode writes and the catalogue's
    // max_encoded_size must all equal it.
    uint64_t most_bytes;
};

// The kind constants are also used as indices into per_kind[5], so each kind value must be below
// 5.
constexpr uint8_t I = OKP_ARM_KIND_INFORMATION, T = OKP_ARM_KIND_TELEMETRY,
                  Q = OKP_ARM_KIND_RPC_REQUEST, R = OKP_ARM_KIND_RPC_RESPONSE,
                  C = OKP_ARM_KIND_STREAMED_COMMAND;

// Row i must describe catalogue message i, and the ids are listed in ascending order. The kind
// counts come to 3 + 3 + 19 + 19 + 10 = 54.
const expected_row k_rows[] = {
    {"semantic_version", 0x5101, I, 3, 18},
    {"device_info", 0x5102, I, 7, 154},
    {"device_settings", 0x5103, I, 8, 203},
    {"arm_status", 0x6001, T, 14, 233},
    {"motor_feedback", 0x6002, T, 6, 128},
    {"arm_diagnostics", 0x6004, T, 12, 67},
    {"set_zero_request", 0x6107, Q, 2, 9},
    {"set_zero_response", 0x6108, R, 2, 12},
    {"clear_error_request", 0x6109, Q, 2, 9},
    {"clear_error_response", 0x610A, R, 2, 12},
    {"home_request", 0x6201, Q, 1, 6},
    {"home_response", 0x6202, R, 2, 12},
    {"clear_faults_request", 0x6205, Q, 1, 6},
    {"clear_faults_response", 0x6206, R, 2, 12},
    {"acquire_control_lease_request", 0x6209, Q, 3, 20},
    {"acquire_control_lease_response", 0x620A, R, 4, 26},
    {"release_control_lease_request", 0x620B, Q, 2, 15},
    {"release_control_lease_response", 0x620C, R, 2, 12},
    {"get_motor_feedback_request", 0x6213, Q, 1, 6},
    {"get_motor_feedback_response", 0x6214, R, 3, 143},
    {"get_device_info_request", 0x6215, Q, 1, 6},
    {"get_device_info_response", 0x6216, R, 3, 169},
    {"set_device_info_request", 0x6217, Q, 2, 39},
    {"set_device_info_response", 0x6218, R, 2, 12},
    {"set_arm_control_mode_request", 0x6219, Q, 2, 12},
    {"set_arm_control_mode_response", 0x621A, R, 2, 12},
    {"set_gripper_control_mode_request", 0x621B, Q, 2, 12},
    {"set_gripper_control_mode_response", 0x621C, R, 2, 12},
    {"motor_register_read_request", 0x621D, Q, 3, 12},
    {"motor_register_read_response", 0x621E, R, 5, 23},
    {"motor_register_write_request", 0x621F, Q, 4, 17},
    {"motor_register_write_response", 0x6220, R, 2, 12},
    {"motor_store_parameters_request", 0x6221, Q, 2, 9},
    {"motor_store_parameters_response", 0x6222, R, 2, 12},
    {"motor_set_zero_request", 0x6223, Q, 2, 9},
    {"motor_set_zero_response", 0x6224, R, 2, 12},
    {"set_arm_mode_request", 0x6225, Q, 2, 12},
    {"set_arm_mode_response", 0x6226, R, 2, 12},
    {"get_device_settings_request", 0x6228, Q, 1, 6},
    {"get_device_settings_response", 0x6229, R, 3, 218},
    {"set_device_settings_request", 0x622A, Q, 2, 212},
    {"set_device_settings_response", 0x622B, R, 3, 218},
    {"joint_mit_command", 0x6301, C, 10, 160},
    {"emergency_stop_request", 0x6303, Q, 1, 6},
    {"emergency_stop_response", 0x6304, R, 2, 12},
    {"gripper_mit_command", 0x6305, C, 10, 55},
    {"joint_position_velocity_command", 0x6306, C, 6, 78},
    {"joint_velocity_command", 0x6307, C, 5, 52},
    {"joint_pvt_command", 0x6308, C, 7, 104},
    {"cartesian_pose_command", 0x6309, C, 8, 148},
    {"cartesian_velocity_command", 0x630A, C, 8, 108},
    {"gripper_position_velocity_command", 0x6311, C, 5, 33},
    {"gripper_velocity_command", 0x6312, C, 4, 28},
    {"gripper_pvt_command", 0x6313, C, 6, 38},
};
// Keeps the table at the 54 messages that the tests below assert and loop over.
static_assert(sizeof(k_rows) / sizeof(k_rows[0]) == 54);

}  // namespace

// For each message, the widest view is measured, encoded and decoded again, and its size is
// checked against the table.
TEST(Catalogue, EveryMessageAtItsWidestTakesTheMostBytesOfTheTable) {
    const auto& all = all_messages();
    ASSERT_EQ(all.size(), 54u);
    for (size_t i = 0; i < all.size(); ++i) {
        const message_ops& m = all[i];
        SCOPED_TRACE(m.name);
        EXPECT_STREQ(m.name, k_rows[i].name);
        view_filler fill(i);
        record_buffer view{};
        fill.widest(m.descriptor, view.bytes);
        EXPECT_EQ(m.encoded_size(view.bytes), k_rows[i].most_bytes);
        // Larger than the largest most_bytes in the table (233), so encode never fails for lack of
        // room here.
        uint8_t buf[300];
        uint64_t n = 0;
        ASSERT_EQ(m.encode(view.bytes, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
        EXPECT_EQ(n, k_rows[i].most_bytes);
        // The catalogue's own bound must equal the size the widest view actually reaches, so it is
        // exact rather than only an upper bound.
        EXPECT_EQ(okp_arm_messages[i].max_encoded_size, k_rows[i].most_bytes);
        // The widest encoding decodes back to the same content.
        record_buffer back{};
        ASSERT_EQ(m.decode(buf, n, back.bytes), OKP_ARM_CODEC_OK);
        // views_equal compares by descriptor, so the decoded view must match field for field, not
        // merely decode without error.
        EXPECT_TRUE(views_equal(m.descriptor, view.bytes, back.bytes));
    }
}

TEST(Catalogue, IdsKindsAndFieldCountsMatchTheTable) {
    int per_kind[5] = {};
    for (size_t i = 0; i < 54; ++i) {
        const okp_arm_message_info& info = okp_arm_messages[i];
        SCOPED_TRACE(info.name);
        EXPECT_STREQ(info.name, k_rows[i].name);
        EXPECT_EQ(info.id, k_rows[i].id);
        EXPECT_EQ(info.kind, k_rows[i].kind);
        EXPECT_EQ(info.descriptor->field_count, k_rows[i].fields);
        EXPECT_EQ(info.view_size, all_messages()[i].view_size);
        // find maps an id back to its catalogue index, returned as int32_t so that -1 can mean not
        // found.
        EXPECT_EQ(okp_arm_message_find(info.id), static_cast<int32_t>(i));
        ++per_kind[info.kind];
        // Tags run 1, 2, 3, … in descriptor order, with no gaps.
        for (uint64_t f = 0; f < info.descriptor->field_count; ++f)
            EXPECT_EQ(info.descriptor->fields[f].tag, f + 1);
    }
    EXPECT_EQ(per_kind[I], 3);
    EXPECT_EQ(per_kind[T], 3);
    EXPECT_EQ(per_kind[Q], 19);
    EXPECT_EQ(per_kind[R], 19);
    EXPECT_EQ(per_kind[C], 10);
    // Ids that fall in gaps or outside the catalogue must not be found.
    EXPECT_EQ(okp_arm_message_find(0x6003), -1);  // between motor_feedback and arm_diagnostics
    EXPECT_EQ(okp_arm_message_find(0), -1);
    EXPECT_EQ(okp_arm_message_find(0x6302), -1);
    EXPECT_EQ(okp_arm_message_find(0xFFFF), -1);
}

TEST(Catalogue, RpcsPairRequestsWithResponsesInAlphabeticalOrder) {
    const char* names[] = {"acquire_control_lease", "clear_error", "clear_faults", "emergency_stop",
                           "get_device_info", "get_device_settings", "get_motor_feedback", "home",
                           "motor_register_read", "motor_register_write", "motor_set_zero",
                           "motor_store_parameters", "release_control_lease", "set_arm_control_mode",
                           "set_arm_mode", "set_device_info", "set_device_settings",
                           "set_gripper_control_mode", "set_zero"};
    ASSERT_EQ(OKP_ARM_RPC_COUNT, 19);
    std::set<int> messages_seen;
    for (int r = 0; r < OKP_ARM_RPC_COUNT; ++r) {
        const okp_arm_rpc_info& rpc = okp_arm_rpcs[r];
        SCOPED_TRACE(names[r]);
        EXPECT_STREQ(rpc.name, names[r]);
        // For example, set_zero has request 0x6107 and response 0x6108.
        EXPECT_EQ(rpc.response_id, rpc.request_id + 1);
        // The response id goes in the high 16 bits and the request id in the low 16: (0x6108 <<
        // 16) | 0x6107 = 0x61086107, as checked below.
        EXPECT_EQ(rpc.route_tag, (uint32_t{rpc.response_id} << 16) | rpc.request_id);
        const okp_arm_message_info& req = okp_arm_messages[rpc.request_number];
        const okp_arm_message_info& resp = okp_arm_messages[rpc.response_number];
        EXPECT_EQ(std::string(req.name), std::string(names[r]) + "_request");
        EXPECT_EQ(std::string(resp.name), std::string(names[r]) + "_response");
        EXPECT_EQ(req.id, rpc.request_id);
        EXPECT_EQ(resp.id, rpc.response_id);
        EXPECT_EQ(req.rpc, r);
        EXPECT_EQ(resp.rpc, r);
        messages_seen.insert(rpc.request_number);
        messages_seen.insert(rpc.response_number);
    }
    // 19 RPCs × 2 = 38 distinct numbers, so no message serves two RPCs.
    EXPECT_EQ(messages_seen.size(), 38u);
    EXPECT_EQ(okp_arm_rpcs[OKP_ARM_RPC_acquire_control_lease].route_tag, 0x620a6209u);
    EXPECT_EQ(okp_arm_rpcs[OKP_ARM_RPC_set_zero].route_tag, 0x61086107u);
    // Telemetry and streamed commands are outside every RPC.
    EXPECT_EQ(okp_arm_messages[OKP_ARM_MSG_arm_status].rpc, OKP_ARM_RPC_NONE);
    EXPECT_EQ(okp_arm_messages[OKP_ARM_MSG_joint_mit_command].rpc, OKP_ARM_RPC_NONE);
}

TEST(Catalogue, TelemetryViewsHaveTheSizesTheRuntimeLaysOut) {
    // Size and alignment are pinned because the runtime lays these views out itself, and the
    // catalogue's recorded alignment must agree.
    EXPECT_EQ(sizeof(arm_status_view), 272u);
    EXPECT_EQ(alignof(arm_status_view), 8u);
    EXPECT_EQ(sizeof(motor_feedback_view), 140u);
    EXPECT_EQ(alignof(motor_feedback_view), 4u);
    EXPECT_EQ(sizeof(arm_diagnostics_view), 76u);
    EXPECT_EQ(alignof(arm_diagnostics_view), 4u);
    EXPECT_EQ(okp_arm_messages[OKP_ARM_MSG_arm_status].view_alignment, 8u);
    // Views lay each presence byte directly before its value, in tag order.
    EXPECT_LT(offsetof(joint_velocity_command_view, has_dq), offsetof(joint_velocity_command_view, dq));
    EXPECT_LT(offsetof(joint_velocity_command_view, dq), offsetof(joint_velocity_command_view, has_joint_mask));
    EXPECT_LT(offsetof(joint_velocity_command_view, has_command_token),
              offsetof(joint_velocity_command_view, command_token));
}

// Zero-length input must fail as MISSING_REQUIRED for every message, which needs at least one
// required field in each.
TEST(Catalogue, EmptyInputIsMissingARequiredFieldForEveryMessage) {
    for (const message_ops& m : all_messages()) {
        SCOPED_TRACE(m.name);
        record_buffer view;
        // The 0xA5 fill means that matching a freshly cleared view below proves decode cleared the
        // view before it reported the failure.
        std::memset(view.bytes, 0xA5, sizeof view.bytes);
        const uint8_t none = 0;
        EXPECT_EQ(m.decode(&none, 0, view.bytes), OKP_ARM_CODEC_MISSING_REQUIRED);
        // The view was cleared before the check.
        record_buffer cleared{};
        m.clear(cleared.bytes);
        EXPECT_TRUE(views_equal(m.descriptor, view.bytes, cleared.bytes));
    }
}

// Encodes a complete view with field `drop` left out, through a copy of the descriptor in which
// that field is optional: the bytes of a peer that forgot it.
std::vector<uint8_t> encode_without(const okp_arm_message_descriptor* d, void* view, uint64_t drop) {
    // The descriptor is copied so that the shared catalogue descriptor is never modified; marking
    // the dropped field optional lets the encoder accept the gap.
    std::vector<okp_arm_field_descriptor> fields(d->fields, d->fields + d->field_count);
    fields[drop].required = 0;
    const okp_arm_message_descriptor relaxed{fields.data(), fields.size()};
    auto* v = static_cast<uint8_t*>(view);
    // The presence byte is saved and restored, so the caller's view is unchanged afterward; EXPECT
    // does not return early, so the restore always runs.
    const uint8_t saved = v[fields[drop].presence_offset];
    v[fields[drop].presence_offset] = 0;
    uint64_t size = 0;
    EXPECT_EQ(okp_arm_codec_encoded_size(&relaxed, view, &size), OKP_ARM_CODEC_OK);
    // The buffer is sized from encoded_size, and encode advances the cursor through it.
    std::vector<uint8_t> out(size);
    uint8_t* cursor = out.data();
    EXPECT_EQ(okp_arm_codec_encode(&relaxed, view, &cursor), OKP_ARM_CODEC_OK);
    v[fields[drop].presence_offset] = saved;
    return out;
}

TEST(Catalogue, ArmStatusLackingAnyOneFieldFailsBothWays) {
    // The table gives arm_status 14 fields, which is the bound of the drop loop below.
    view_filler fill(3);
    arm_status_view full{};
    fill.random(&okp_arm_arm_status_descriptor, &full);
    // UINT64_MAX is the failure result of the typed encoded_size, as the missing-field check in
    // the loop shows.
    ASSERT_NE(arm_status_encoded_size(&full), UINT64_MAX);
    for (uint64_t drop = 0; drop < 14; ++drop) {
        // The trace shows the dropped field's tag, which is its index plus one.
        SCOPED_TRACE(drop + 1);
        const auto bytes = encode_without(&okp_arm_arm_status_descriptor, &full, drop);
        arm_status_view v;
        // The decoder must notice the missing field in bytes that were produced legitimately.
        EXPECT_EQ(arm_status_decode(bytes.data(), bytes.size(), &v), OKP_ARM_CODEC_MISSING_REQUIRED);
        arm_status_view missing = full;
        // Clearing just the presence byte, through its descriptor offset, leaves the rest of the
        // view complete.
        reinterpret_cast<uint8_t*>(&missing)[okp_arm_arm_status_descriptor.fields[drop].presence_offset] = 0;
        // The typed size and encode functions must refuse a view that lacks a required field,
        // rather than emit it.
        EXPECT_EQ(arm_status_encoded_size(&missing), UINT64_MAX);
        uint8_t buf[300];
        uint64_t n = 0;
        EXPECT_EQ(arm_status_encode(&missing, buf, sizeof buf, &n), OKP_ARM_CODEC_MISSING_REQUIRED);
    }
}

namespace {

const char k_board[] = "ctrl-b";
const char k_name[] = "left arm";
const char k_serial[] = "SN-0042";

// The six presence flags set here are those the response test drops one by one;
// command_capabilities stays absent.
device_info_view complete_device_info() {
    device_info_view d;
    device_info_clear(&d);
    d.has_protocol_version = d.has_fw_version = 1;
    d.protocol_version = {1, 1, 1, 2, 1, 3};
    d.fw_version = {1, 4, 1, 5, 1, 6};
    d.has_board_name = d.has_custom_name = d.has_fw_type = d.has_serial_number = 1;
    // sizeof minus one leaves out the terminating null, so each length counts only the characters.
    d.board_name = {k_board, sizeof k_board - 1};
    d.custom_name = {k_name, sizeof k_name - 1};
    d.serial_number = {k_serial, sizeof k_serial - 1};
    d.fw_type = 2;
    return d;
}

// The view is value-initialized before it is filled.
device_settings_view complete_device_settings() {
    device_settings_view s{};
    view_filler fill(7);
    fill.widest(&okp_arm_device_settings_descriptor, &s);
    return s;
}

}  // namespace

TEST(Catalogue, DeviceInfoResponseNestsAWholeDeviceInfo) {
    get_device_info_response_view r;
    get_device_info_response_clear(&r);
    r.has_operation_id = r.has_status = 1;
    r.operation_id = 5;
    uint8_t buf[256];
    uint64_t n = 0;
    ASSERT_EQ(get_device_info_response_encode(&r, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    get_device_info_response_view back;
    EXPECT_EQ(get_device_info_response_decode(buf, n, &back), OKP_ARM_CODEC_OK);
    // device_info is optional in the response, so an encoding without it decodes with its presence
    // at 0.
    EXPECT_EQ(back.has_device_info, 0);

    // With device_info present, the nested record must hold its six required fields.
    r.has_device_info = 1;
    r.device_info = complete_device_info();
    for (uint64_t drop = 0; drop < 6; ++drop) {
        SCOPED_TRACE(drop + 1);
        const auto inner = encode_without(&okp_arm_device_info_descriptor, &r.device_info, drop);
        // 0x08 0x05 and 0x10 0x00 write tags 1 and 2 as varints (5 and 0), and 0x1A opens tag 3 as
        // length-delimited. The single length byte holds only while inner stays under 128 bytes.
        std::vector<uint8_t> bytes = {0x08, 0x05, 0x10, 0x00, 0x1A, static_cast<uint8_t>(inner.size())};
        bytes.insert(bytes.end(), inner.begin(), inner.end());
        EXPECT_EQ(get_device_info_response_decode(bytes.data(), bytes.size(), &back),
                  OKP_ARM_CODEC_MISSING_REQUIRED);
        // The same gap in the nested record must also stop the encoder.
        get_device_info_response_view missing = r;
        reinterpret_cast<uint8_t*>(&missing.device_info)[okp_arm_device_info_descriptor.fields[drop].presence_offset] = 0;
        EXPECT_EQ(get_device_info_response_encode(&missing, buf, sizeof buf, &n), OKP_ARM_CODEC_MISSING_REQUIRED);
    }
}

TEST(Catalogue, DeviceInfoCapabilitiesAreOptionalAndNamesAreLimited) {
    device_info_view d = complete_device_info();
    uint8_t buf[256];
    uint64_t n = 0;
    ASSERT_EQ(device_info_encode(&d, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    device_info_view back;
    EXPECT_EQ(device_info_decode(buf, n, &back), OKP_ARM_CODEC_OK);
    // Capabilities were never set, so they come back absent and the decode still succeeds.
    EXPECT_EQ(back.has_command_capabilities, 0);

    const std::string long_name(32, 'n');
    d.custom_name = {long_name.data(), 32};
    // With 32 bytes refused and 31 accepted below, the name limit is 31.
    EXPECT_EQ(device_info_encode(&d, buf, sizeof buf, &n), OKP_ARM_CODEC_INVALID);
    // The same on the wire: encode with a 31-byte name, then lengthen it by one byte.
    d.custom_name = {long_name.data(), 31};
    ASSERT_EQ(device_info_encode(&d, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    std::vector<uint8_t> bytes(buf, buf + n);
    // The 31 name bytes are located in the encoding, and the byte just before them must be their
    // length prefix.
    const auto at = std::search(bytes.begin(), bytes.end(), long_name.begin(), long_name.begin() + 31);
    ASSERT_NE(at, bytes.end());
    ASSERT_EQ(*(at - 1), 31);
    *(at - 1) = 32;
    // The prefix now reads 32 and one more byte follows, so the message stays well formed with
    // only the name over the limit.
    bytes.insert(at, 'n');
    EXPECT_EQ(device_info_decode(bytes.data(), bytes.size(), &back), OKP_ARM_CODEC_INVALID);
}

TEST(Catalogue, DeviceSettingsAreRequiredInTheSetRequestOnly) {
    set_device_settings_request_view q;
    set_device_settings_request_clear(&q);
    q.has_operation_id = 1;
    q.operation_id = 1;
    uint8_t buf[256];
    uint64_t n = 0;
    // device_settings is required in the set request, so an encoding of the operation id alone is
    // refused in both directions.
    EXPECT_EQ(set_device_settings_request_encode(&q, buf, sizeof buf, &n), OKP_ARM_CODEC_MISSING_REQUIRED);
    // Tag 1 as a varint with the value 1.
    const uint8_t only_id[] = {0x08, 0x01};
    EXPECT_EQ(set_device_settings_request_decode(only_id, sizeof only_id, &q), OKP_ARM_CODEC_MISSING_REQUIRED);

    q.has_operation_id = 1;
    // 0xFFFFFFFF takes five varint bytes, which brings the total to the table's 212 for this
    // request.
    q.operation_id = 0xFFFFFFFFu;  // at its widest: the most bytes of any request
    q.has_device_settings = 1;
    q.device_settings = complete_device_settings();
    ASSERT_EQ(set_device_settings_request_encode(&q, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    EXPECT_EQ(n, 212u);

    get_device_settings_response_view r;
    // Tags 1 and 2 (values 1 and 0) only; both responses below accept them and leave their
    // remaining fields absent.
    const uint8_t common[] = {0x08, 0x01, 0x10, 0x00};
    EXPECT_EQ(get_device_settings_response_decode(common, sizeof common, &r), OKP_ARM_CODEC_OK);
    EXPECT_EQ(r.has_device_settings, 0);
    motor_register_read_response_view m;
    EXPECT_EQ(motor_register_read_response_decode(common, sizeof common, &m), OKP_ARM_CODEC_OK);
    EXPECT_EQ(m.has_motor + m.has_register_id + m.has_value, 0);
}
