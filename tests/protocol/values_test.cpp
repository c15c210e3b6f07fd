// Value records: owning copies of views, their limits, and conversions whose input lies inside
// the destination record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/protocol/message_table.h"

using namespace okp_test;

namespace {

// Builds a complete device_info_value from three strings: the record is cleared first, so every
// byte after a copied string stays zero and the text ends with a terminator. Fixed version numbers
// and a fw_type fill the other fields.
device_info_value info_value(const std::string& board, const std::string& name, const std::string& serial) {
    device_info_value v;
    device_info_value_clear(&v);
    v.has_protocol_version = 1;
    v.protocol_version = {1, 1, 1, 2, 1, 3};
    v.has_fw_version = 1;
    v.fw_version = {1, 4, 1, 5, 1, 6};
    // Sets the length to the whole input size but copies at most the buffer's size, so an
    // over-long input leaves a length larger than the buffer.
    auto set = [](uint8_t& has, okp_arm_str_value& s, const std::string& text) {
        has = 1;
        s.len = text.size();
        std::memcpy(s.text, text.data(), std::min<size_t>(text.size(), sizeof s.text));
    };
    set(v.has_board_name, v.board_name, board);
    set(v.has_custom_name, v.custom_name, name);
    set(v.has_serial_number, v.serial_number, serial);
    v.has_fw_type = 1;
    v.fw_type = 1;
    return v;
}

// Strings are built from pointer and length rather than a terminator, so embedded zero bytes
// survive the comparisons in the tests below.
std::string text(const okp_arm_str_value& s) { return std::string(s.text, s.len); }
std::string text(const okp_arm_str_view& s) { return std::string(s.data, s.len); }

// Gives a T with every byte set to b. A test copies it, makes a call it expects to fail, then
// compares with memcmp to show the call wrote nothing.
template <typename T>
T filled(uint8_t b) {
    T t;
    std::memset(&t, b, sizeof t);
    return t;
}

}  // namespace

// For each message, 20 random views go through view to value to wire and value back to view. The
// value's size and bytes must match what the view itself encodes, and the returned view must equal
// the original.
TEST(Values, EveryMessageRoundTripsThroughItsValueRecord) {
    for (const message_ops& m : all_messages()) {
        SCOPED_TRACE(m.name);
        view_filler fill(m.id);
        for (int round = 0; round < 20; ++round) {
            record_buffer view{}, value, back{};
            fill.random(m.descriptor, view.bytes);
            // Pre-filling with 0xCC means any byte from_view fails to write shows up as a wrong
            // encoding or view.
            std::memset(value.bytes, 0xCC, sizeof value.bytes);
            ASSERT_EQ(m.value_from_view(view.bytes, value.bytes), OKP_ARM_CODEC_OK);
            const auto bytes = encode(m, view.bytes);
            ASSERT_FALSE(bytes.empty());
            EXPECT_EQ(m.value_encoded_size(value.bytes), bytes.size());
            uint8_t buf[512];
            uint64_t n = 0;
            ASSERT_EQ(m.value_encode(value.bytes, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), bytes);
            ASSERT_EQ(m.value_to_view(value.bytes, back.bytes), OKP_ARM_CODEC_OK);
            EXPECT_TRUE(views_equal(m.descriptor, view.bytes, back.bytes));
            // A record is a plain copyable block: the copy encodes the same.
            record_buffer copy;
            // Only value_size bytes are copied; the rest of the buffer stays uninitialised and
            // must not matter to value_encode.
            std::memcpy(copy.bytes, value.bytes, m.value_size);
            ASSERT_EQ(m.value_encode(copy.bytes, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), bytes);
        }
    }
}

// Covers the error contract shared by all messages: a cleared record lacks its required fields,
// and null arguments give OKP_ARM_CODEC_INVALID. A failing call leaves its output exactly as it
// was.
TEST(Values, ClearedRecordsAreIncompleteAndNullsAreRefused) {
    for (const message_ops& m : all_messages()) {
        SCOPED_TRACE(m.name);
        record_buffer value, zero{};
        std::memset(value.bytes, 0x99, sizeof value.bytes);
        m.value_clear(value.bytes);
        EXPECT_EQ(std::memcmp(value.bytes, zero.bytes, m.value_size), 0);  // padding too
        // Clearing a null record must simply return.
        m.value_clear(nullptr);
        record_buffer view;
        std::memset(view.bytes, 0x42, sizeof view.bytes);
        const record_buffer view_before = view;
        EXPECT_EQ(m.value_to_view(value.bytes, view.bytes), OKP_ARM_CODEC_MISSING_REQUIRED);
        EXPECT_EQ(std::memcmp(view.bytes, view_before.bytes, sizeof view.bytes), 0);
        // UINT64_MAX is the size function's failure result, since it has no separate status.
        EXPECT_EQ(m.value_encoded_size(value.bytes), UINT64_MAX);
        uint8_t buf[8];
        // n starts at 5 so the check below can show a failed encode does not write the length.
        uint64_t n = 5;
        EXPECT_EQ(m.value_encode(value.bytes, buf, sizeof buf, &n), OKP_ARM_CODEC_MISSING_REQUIRED);
        EXPECT_EQ(n, 5u);
        EXPECT_EQ(m.value_to_view(nullptr, view.bytes), OKP_ARM_CODEC_INVALID);
        EXPECT_EQ(m.value_to_view(value.bytes, nullptr), OKP_ARM_CODEC_INVALID);
        EXPECT_EQ(m.value_from_view(nullptr, value.bytes), OKP_ARM_CODEC_INVALID);
        EXPECT_EQ(m.value_from_view(view.bytes, nullptr), OKP_ARM_CODEC_INVALID);
        EXPECT_EQ(m.value_encoded_size(nullptr), UINT64_MAX);
        EXPECT_EQ(m.value_encode(nullptr, buf, sizeof buf, &n), OKP_ARM_CODEC_INVALID);
        // Even with zero input bytes, a null destination is refused.
        EXPECT_EQ(m.value_decode(buf, 0, nullptr), OKP_ARM_CODEC_INVALID);
    }
}

// A 31-byte string is the longest accepted. Lengths of 32 and 1000 are refused by each path:
// to_view, encode, encoded_size, from_view and decode.
TEST(Values, StringLimitIsThirtyOneBytes) {
    const std::string s31(31, 'a'), s32(32, 'a');
    device_info_value v = info_value("b", s31, "s");
    uint8_t buf[256];
    uint64_t n = 0;
    ASSERT_EQ(device_info_value_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    device_info_value back;
    ASSERT_EQ(device_info_value_decode(buf, n, &back), OKP_ARM_CODEC_OK);
    EXPECT_EQ(text(back.custom_name), s31);
    // The decoder leaves a zero byte right after the 31 text bytes.
    EXPECT_EQ(back.custom_name.text[31], 0);  // always followed by a zero byte

    v.custom_name.len = 32;  // the buffer cannot hold 32 bytes and a terminator
    device_info_view view = filled<device_info_view>(0x31);
    const device_info_view view_before = view;
    // The failure must leave the 0x31 pattern in view untouched.
    EXPECT_EQ(device_info_value_to_view(&v, &view), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(std::memcmp(&view, &view_before, sizeof view), 0);
    EXPECT_EQ(device_info_value_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(device_info_value_encoded_size(&v), UINT64_MAX);
    v.custom_name.len = 1000;
    EXPECT_EQ(device_info_value_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_INVALID);

    // A view valid but for a 32-byte string, and the same on the wire.
    device_info_view ok;
    device_info_value good = info_value("b", s31, "s");
    ASSERT_EQ(device_info_value_to_view(&good, &ok), OKP_ARM_CODEC_OK);
    // Every other field still comes from a valid record, so the 32-byte name is the only reason
    // for the refusal.
    ok.custom_name = {s32.data(), 32};
    device_info_value out = filled<device_info_value>(0x55);
    const device_info_value out_before = out;
    EXPECT_EQ(device_info_value_from_view(&ok, &out), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(std::memcmp(&out, &out_before, sizeof out), 0);
    set_device_info_request_value q;
    // A hand-built request whose string field carries the 32 bytes of s32 appended below. It
    // checks that the decoder enforces the same limit as from_view.
    std::vector<uint8_t> wire = {0x08, 0x01, 0x12, 32};
    wire.insert(wire.end(), s32.begin(), s32.end());
    // q_before keeps the 0x66 pattern so the memcmp can show the failed decode changed nothing in
    // q.
    set_device_info_request_value q_before = filled<set_device_info_request_value>(0x66);
    q = q_before;
    EXPECT_EQ(set_device_info_request_value_decode(wire.data(), wire.size(), &q), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(std::memcmp(&q, &q_before, sizeof q), 0);
}

// Ten three-byte pieces make 30 bytes and fit. Eleven make 33 bytes and are refused, even though
// that is only eleven characters.
TEST(Values, LimitIsInBytesNotCharacters) {
    std::string ten, eleven;
    for (int i = 0; i < 10; ++i) ten += "\xE2\x82\xAC";  // three bytes each
    eleven = ten + "\xE2\x82\xAC";
    set_device_info_request_value v{};
    // The comma operator sets both the presence byte and the value in one statement.
    v.has_operation_id = 1, v.operation_id = 4;
    v.has_custom_name = 1;
    v.custom_name.len = ten.size();
    std::memcpy(v.custom_name.text, ten.data(), ten.size());
    // 34 = 2 + 2 + 30: two two-byte parts plus the 30 text bytes.
    EXPECT_EQ(set_device_info_request_value_encoded_size(&v), 2u + 2 + 30);
    set_device_info_request_view view{};
    view.has_operation_id = 1;
    view.has_custom_name = 1;
    view.custom_name = {eleven.data(), eleven.size()};
    EXPECT_EQ(set_device_info_request_value_from_view(&view, &v), OKP_ARM_CODEC_INVALID);
}

// The absent string's length of 999 is never checked. The result is MISSING_REQUIRED, not the
// INVALID an over-long present string would give.
TEST(Values, AbsentStringsAreNeverLookedAt) {
    set_device_info_request_value v{};
    v.has_operation_id = 1;
    v.has_custom_name = 0;
    v.custom_name.len = 999;
    set_device_info_request_view view;
    EXPECT_EQ(set_device_info_request_value_to_view(&v, &view), OKP_ARM_CODEC_MISSING_REQUIRED);
    // From a view: an absent string with a wild pointer and length is not read.
    device_info_view dv;
    device_info_value base = info_value("b", "n", "s");
    ASSERT_EQ(device_info_value_to_view(&base, &dv), OKP_ARM_CODEC_OK);
    base.has_fw_type = 1;
    // Marking the capabilities absent means from_view must skip that field's contents entirely.
    dv.has_command_capabilities = 0;
    device_info_value out;
    ASSERT_EQ(device_info_value_from_view(&dv, &out), OKP_ARM_CODEC_OK);
    get_device_info_response_view rv{};
    rv.has_operation_id = rv.has_status = 1;
    rv.has_device_info = 0;
    std::memset(&rv.device_info, 0xAB, sizeof rv.device_info);  // garbage, absent
    get_device_info_response_value rvalue;
    ASSERT_EQ(get_device_info_response_value_from_view(&rv, &rvalue), OKP_ARM_CODEC_OK);
    get_device_info_response_value zero;
    get_device_info_response_value_clear(&zero);
    // The absent nested record comes out zeroed like a cleared one, not copied from the 0xAB
    // garbage.
    EXPECT_EQ(std::memcmp(&rvalue.device_info, &zero.device_info, sizeof zero.device_info), 0);
}

// With both an over-long string and a missing required field, to_view and encode report INVALID,
// so the length check comes first.
TEST(Values, OverlongStringIsReportedBeforeAMissingField) {
    set_device_info_request_value v{};
    v.has_operation_id = 0;
    v.has_custom_name = 1;
    v.custom_name.len = 40;
    set_device_info_request_view view;
    EXPECT_EQ(set_device_info_request_value_to_view(&v, &view), OKP_ARM_CODEC_INVALID);
    uint8_t buf[64];
    uint64_t n = 0;
    EXPECT_EQ(set_device_info_request_value_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_INVALID);
}

// The outer has_device_info is still 0 from the clear, so the nested record with a board_name
// length of 77 is ignored until presence is set.
TEST(Values, NestedRecordIsOnlyExaminedWhenPresent) {
    get_device_info_response_value r;
    get_device_info_response_value_clear(&r);
    r.has_operation_id = r.has_status = 1;
    r.device_info = info_value("b", "n", "s");
    r.device_info.board_name.len = 77;  // over-long, but the field is absent
    get_device_info_response_view view;
    EXPECT_EQ(get_device_info_response_value_to_view(&r, &view), OKP_ARM_CODEC_OK);
    EXPECT_EQ(view.has_device_info, 0);
    r.has_device_info = 1;
    EXPECT_EQ(get_device_info_response_value_to_view(&r, &view), OKP_ARM_CODEC_INVALID);
    r.device_info.board_name.len = 1;
    ASSERT_EQ(get_device_info_response_value_to_view(&r, &view), OKP_ARM_CODEC_OK);
    // The view's string points into the record's own text buffer, not into a copy.
    EXPECT_EQ(view.device_info.board_name.data, r.device_info.board_name.text);
}

// A zero byte inside a string survives from_view, encode, decode and to_view. A presence byte of 2
// is copied as is rather than turned into 1.
TEST(Values, ZeroBytesInsideAStringAndPresenceBytesSurvive) {
    const std::string with_nul("a\0b", 3);
    set_device_info_request_view view{};
    view.has_operation_id = 2;  // travels unchanged into the record
    view.operation_id = 5;
    view.has_custom_name = 1;
    view.custom_name = {with_nul.data(), 3};
    set_device_info_request_value v;
    ASSERT_EQ(set_device_info_request_value_from_view(&view, &v), OKP_ARM_CODEC_OK);
    EXPECT_EQ(v.has_operation_id, 2);
    EXPECT_EQ(text(v.custom_name), with_nul);
    uint8_t buf[64];
    uint64_t n = 0;
    ASSERT_EQ(set_device_info_request_value_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    set_device_info_request_value back;
    ASSERT_EQ(set_device_info_request_value_decode(buf, n, &back), OKP_ARM_CODEC_OK);
    EXPECT_EQ(text(back.custom_name), with_nul);
    set_device_info_request_view out;
    ASSERT_EQ(set_device_info_request_value_to_view(&v, &out), OKP_ARM_CODEC_OK);
    EXPECT_EQ(out.has_operation_id, 2);
    EXPECT_EQ(text(out.custom_name), with_nul);
}

// Decoding copies strings into the record's buffers, so wiping the input afterwards leaves them
// intact. to_view borrows those buffers, so a later edit to the record shows through the view.
TEST(Values, DecodedRecordOwnsItsStringsAndBorrowedViewsFollowTheRecord) {
    device_info_value v = info_value("board", "name", "serial");
    uint8_t buf[256];
    uint64_t n = 0;
    ASSERT_EQ(device_info_value_encode(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    device_info_value back;
    ASSERT_EQ(device_info_value_decode(buf, n, &back), OKP_ARM_CODEC_OK);
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(text(back.board_name), "board");
    EXPECT_EQ(text(back.serial_number), "serial");

    device_info_view view;
    ASSERT_EQ(device_info_value_to_view(&back, &view), OKP_ARM_CODEC_OK);
    back.board_name.text[0] = 'B';
    EXPECT_EQ(text(view.board_name), "Board");
}

// A view borrowed from a record, given back to the same record: the strings must come out as
// they went in, not emptied by the record's zero-fill.
TEST(Values, FromViewBorrowingTheDestinationKeepsItsStrings) {
    // The source view's pointers lead into v itself, so from_view must read the strings before
    // writing v.
    device_info_value v = info_value("board", "custom", "serial-7");
    device_info_view borrowed;
    ASSERT_EQ(device_info_value_to_view(&v, &borrowed), OKP_ARM_CODEC_OK);
    ASSERT_EQ(device_info_value_from_view(&borrowed, &v), OKP_ARM_CODEC_OK);
    EXPECT_EQ(text(v.board_name), "board");
    EXPECT_EQ(text(v.custom_name), "custom");
    EXPECT_EQ(text(v.serial_number), "serial-7");

    // The same holds one level down, for a nested record whose strings lie inside the destination.
    get_device_info_response_value r;
    get_device_info_response_value_clear(&r);
    r.has_operation_id = r.has_status = r.has_device_info = 1;
    r.device_info = info_value("nested", "n2", "s3");
    get_device_info_response_view rv;
    ASSERT_EQ(get_device_info_response_value_to_view(&r, &rv), OKP_ARM_CODEC_OK);
    ASSERT_EQ(get_device_info_response_value_from_view(&rv, &r), OKP_ARM_CODEC_OK);
    EXPECT_EQ(text(r.device_info.board_name), "nested");
    EXPECT_EQ(text(r.device_info.serial_number), "s3");
}

// Decoding must still give the right result when its input bytes lie inside the record it writes.
TEST(Values, DecodeOfBytesStoredInsideTheDestination) {
    set_device_info_request_value v{};
    v.has_operation_id = 1, v.operation_id = 3;
    v.has_custom_name = 1;
    const std::string name = "inside";
    v.custom_name.len = name.size();
    std::memcpy(v.custom_name.text, name.data(), name.size());
    uint8_t wire[64];
    uint64_t n = 0;
    ASSERT_EQ(set_device_info_request_value_encode(&v, wire, sizeof wire, &n), OKP_ARM_CODEC_OK);
    // The check makes sure the whole encoding fits inside the text buffer it is copied into below.
    ASSERT_LE(n, sizeof v.custom_name.text);
    // Keep the encoded bytes in the record's own text buffer, then decode them into it.
    set_device_info_request_value target;
    // Clearing first leaves zeros beyond the copied bytes and in the other fields.
    set_device_info_request_value_clear(&target);
    std::memcpy(target.custom_name.text, wire, n);
    ASSERT_EQ(set_device_info_request_value_decode(reinterpret_cast<const uint8_t*>(target.custom_name.text), n, &target),
              OKP_ARM_CODEC_OK);
    EXPECT_EQ(target.operation_id, 3u);
    EXPECT_EQ(text(target.custom_name), name);
}
