// The per-message view functions: argument handling, buffer limits, presence, borrowing and
// canonical re-encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/protocol/message_table.h"

using namespace okp_test;

namespace {

// Fills every field through the message descriptor with view_filler seeded 11. The next test
// asserts the result has a finite encoded size before relying on it.
arm_status_view full_arm_status() {
    arm_status_view v{};
    view_filler fill(11);
    fill.random(&okp_arm_arm_status_descriptor, &v);
    return v;
}

}  // namespace

// Runs over every entry of all_messages(), so a message added to the table is covered without
// touching this test.
TEST(Views, NullAndClearedViewsOfEveryMessage) {
    for (const message_ops& m : all_messages()) {
        SCOPED_TRACE(m.name);
        m.clear(nullptr);  // ignored
        EXPECT_EQ(m.encoded_size(nullptr), UINT64_MAX);
        record_buffer view;
        // Pre-filling with 0x77 means the equality check below only passes if clear really
        // overwrites every field.
        std::memset(view.bytes, 0x77, sizeof view.bytes);
        m.clear(view.bytes);
        // Every catalogue default is zero: a cleared view is all zero but for padding.
        record_buffer zero{};
        EXPECT_TRUE(views_equal(m.descriptor, view.bytes, zero.bytes));
        EXPECT_EQ(m.encoded_size(view.bytes), UINT64_MAX);
        uint8_t buf[16];
        uint64_t n = 99;
        // A failed encode must leave the caller's length untouched, hence the sentinel 99.
        EXPECT_EQ(m.encode(view.bytes, buf, sizeof buf, &n), OKP_ARM_CODEC_MISSING_REQUIRED);
        EXPECT_EQ(n, 99u);
        // A null view is an argument error, reported apart from a view that merely lacks required
        // fields.
        EXPECT_EQ(m.encode(nullptr, buf, sizeof buf, &n), OKP_ARM_CODEC_INVALID);
    }
}

TEST(Views, EncodeNeedsExactlyTheEncodedSize) {
    const arm_status_view v = full_arm_status();
    const uint64_t size = arm_status_encoded_size(&v);
    ASSERT_NE(size, UINT64_MAX);
    // Eight guard bytes of 0xEE past the exact size reveal any write beyond the encoding.
    std::vector<uint8_t> buf(size + 8, 0xEE);
    uint64_t n = 0;
    ASSERT_EQ(arm_status_encode(&v, buf.data(), size, &n), OKP_ARM_CODEC_OK);
    EXPECT_EQ(n, size);
    EXPECT_EQ(buf[size], 0xEE);  // nothing past the encoding

    // One byte short must fail with NO_SPACE before anything is written: the buffer and the length
    // both stay as they were.
    std::vector<uint8_t> small(size - 1, 0xEE);
    n = 12345;
    EXPECT_EQ(arm_status_encode(&v, small.data(), size - 1, &n), OKP_ARM_CODEC_NO_SPACE);
    EXPECT_EQ(n, 12345u);
    EXPECT_EQ(small, std::vector<uint8_t>(size - 1, 0xEE));

    EXPECT_EQ(arm_status_encode(&v, buf.data(), buf.size(), nullptr), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(arm_status_encode(&v, nullptr, 1000, &n), OKP_ARM_CODEC_INVALID);
    // A null buffer is refused even with capacity zero, unlike decode, which accepts null data of
    // length zero.
    EXPECT_EQ(arm_status_encode(&v, nullptr, 0, &n), OKP_ARM_CODEC_INVALID);
}

TEST(Views, DecodeArgumentChecksLeaveTheViewAlone) {
    arm_status_view v = full_arm_status();
    const arm_status_view before = v;
    EXPECT_EQ(arm_status_decode(nullptr, 5, &v), OKP_ARM_CODEC_INVALID);
    // memcmp compares every byte, padding included, so a rejected decode may not touch the view at
    // all.
    EXPECT_EQ(std::memcmp(&v, &before, sizeof v), 0);
    const uint8_t byte = 0;
    EXPECT_EQ(arm_status_decode(&byte, 1, nullptr), OKP_ARM_CODEC_INVALID);
    // Length 0 with null data decodes the empty message: cleared, then missing fields.
    EXPECT_EQ(arm_status_decode(nullptr, 0, &v), OKP_ARM_CODEC_MISSING_REQUIRED);
    EXPECT_EQ(v.has_mode, 0);
    EXPECT_EQ(v.has_latency_reference_us, 0);
}

TEST(Views, PresenceNotValueDecidesAndAnyNonZeroByteIsPresent) {
    acquire_control_lease_request_view v{};
    v.has_operation_id = 2;  // present, written once
    v.operation_id = 0;
    v.has_lease_duration_ms = 0xFF;
    v.lease_duration_ms = 0;
    v.has_renew_token = 0;
    v.renew_token = 0x1234;  // absent: not written whatever it holds
    uint8_t buf[32];
    uint64_t n = 0;
    ASSERT_EQ(acquire_control_lease_request_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    // Key 0x08 is field 1 as a varint with value 0. Key 0x15 is field 2 as fixed32, with four zero
    // bytes. That gives 7 bytes, and renew_token contributes none.
    const uint8_t expected[] = {0x08, 0x00, 0x15, 0, 0, 0, 0};
    ASSERT_EQ(n, sizeof expected);
    EXPECT_EQ(std::memcmp(buf, expected, n), 0);
    acquire_control_lease_request_view back;
    ASSERT_EQ(acquire_control_lease_request_decode(buf, n, &back), OKP_ARM_CODEC_OK);
    EXPECT_EQ(back.has_operation_id, 1);  // decoding writes 1
}

TEST(Views, StoredBoolAboveOneIsRefusedNotEncoded) {
    // A bool of 2 would be refused by a strict peer; one of 128 or more would be written as the
    // first byte of a two-byte varint and swallow the next field's key.
    for (uint8_t bad : {uint8_t{2}, uint8_t{127}, uint8_t{128}, uint8_t{255}}) {
        SCOPED_TRACE(static_cast<int>(bad));
        joint_mit_command_view v{};
        view_filler fill(bad);
        fill.widest(&okp_arm_joint_mit_command_descriptor, &v);
        // Set after widest so the bad byte is in the bool however the filler treats it.
        v.firmware_gravity = bad;
        EXPECT_EQ(joint_mit_command_encoded_size(&v), UINT64_MAX);
        uint8_t buf[256];
        // 77 is a sentinel: rejection must not write a length.
        uint64_t n = 77;
        EXPECT_EQ(joint_mit_command_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_INVALID);
        EXPECT_EQ(n, 77u);
        // An absent bool is not looked at.
        arm_diagnostics_view d{};
        fill.widest(&okp_arm_arm_diagnostics_descriptor, &d);
        d.bus_healthy = bad;
        EXPECT_EQ(arm_diagnostics_encoded_size(&d), UINT64_MAX);
    }
}

TEST(Views, StringValidationOnEncode) {
    set_device_info_request_view v{};
    v.has_operation_id = 1, v.operation_id = 1;
    v.has_custom_name = 1;
    // A null pointer with a nonzero length cannot be read, so both size and encode refuse it.
    v.custom_name = {nullptr, 3};
    EXPECT_EQ(set_device_info_request_encoded_size(&v), UINT64_MAX);
    uint8_t buf[64];
    uint64_t n = 0;
    EXPECT_EQ(set_device_info_request_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_INVALID);
    v.custom_name = {nullptr, 0};  // a present empty string may have no pointer
    EXPECT_EQ(set_device_info_request_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    // 4 bytes: key and value of operation_id (0x08 0x01), then custom_name's key and a zero length
    // byte.
    EXPECT_EQ(n, 4u);
    v.custom_name = {"\xC0\x80", 2};
    EXPECT_EQ(set_device_info_request_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_BAD_UTF8);
    const std::string s32(32, 's');
    v.custom_name = {s32.data(), 32};
    // A 32-byte name is over the field's limit and refused as INVALID, not truncated.
    EXPECT_EQ(set_device_info_request_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_INVALID);
    v.has_custom_name = 0;
    // Without the name the request lacks a required field, so it gets MISSING_REQUIRED rather than
    // INVALID.
    EXPECT_EQ(set_device_info_request_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_MISSING_REQUIRED);
}

TEST(Views, DecodedStringsPointIntoTheInput) {
    // Two nested records of three varints, then "brd" at offset 18, a zero-length string (0x22
    // 0x00), a zero varint and a one-byte string.
    std::vector<uint8_t> in = {0x0A, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x12, 0x06, 0x08,
                               0x04, 0x10, 0x05, 0x18, 0x06, 0x1A, 0x03, 'b',  'r',  'd',  0x22,
                               0x00, 0x28, 0x00, 0x32, 0x01, 'S'};
    device_info_view d;
    ASSERT_EQ(device_info_decode(in.data(), in.size(), &d), OKP_ARM_CODEC_OK);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(d.board_name.data), in.data() + 18);
    EXPECT_EQ(std::string(d.board_name.data, d.board_name.len), "brd");
    // Changing the input changes the decoded string, so the input buffer must outlive the view.
    in[18] = 'B';
    EXPECT_EQ(std::string(d.board_name.data, d.board_name.len), "Brd");
    EXPECT_EQ(d.custom_name.len, 0u);
    EXPECT_EQ(d.has_custom_name, 1);
}

TEST(Views, DecodingThenEncodingGivesTheCanonicalForm) {
    get_device_settings_response_view r{};
    view_filler fill(5);
    fill.random(&okp_arm_get_device_settings_response_descriptor, &r);
    // The filler on the response does not reach the nested settings, so presence is set and they
    // are filled separately.
    r.has_device_settings = 1;
    fill.random(&okp_arm_device_settings_descriptor, &r.device_settings);
    const auto canonical = encode(all_messages()[OKP_ARM_MSG_get_device_settings_response], &r);
    ASSERT_FALSE(canonical.empty());
    // Re-order: move the first field (operation_id) to the end and put an unknown field first.
    std::vector<uint8_t> shuffled = {0x78, 0x05};  // tag 15, varint, unknown
    // The first key is one byte. The loop steps over value bytes with the continuation bit set,
    // and the increment takes the last value byte: for 0x08 0x96 0x01 first_len ends at 3.
    size_t first_len = 1;
    while (canonical[first_len] & 0x80) ++first_len;
    ++first_len;
    shuffled.insert(shuffled.end(), canonical.begin() + first_len, canonical.end());
    shuffled.insert(shuffled.end(), canonical.begin(), canonical.begin() + first_len);
    get_device_settings_response_view back;
    ASSERT_EQ(get_device_settings_response_decode(shuffled.data(), shuffled.size(), &back), OKP_ARM_CODEC_OK);
    // Out-of-order and unknown fields decode to the same view, so re-encoding reproduces the
    // canonical bytes exactly.
    EXPECT_EQ(encode(all_messages()[OKP_ARM_MSG_get_device_settings_response], &back), canonical);
}
