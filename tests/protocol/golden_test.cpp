// Golden byte vectors worked out by hand from the message tables, one or more per message kind,
// each field holding a distinct value so that a swapped or shifted field shows; and the strict
// decoding rules on catalogue messages.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "tests/protocol/message_table.h"

using namespace okp_test;
using bytes = std::vector<uint8_t>;

namespace {

// Test-side byte builder, independent of the code under test: keys are written literally by
// the tests, this only spells out big-endian numbers.
struct wire {
    // Bytes accumulate in call order, so a chain such as raw followed by be32 lays out a key and
    // then its value.
    bytes b;
    // Appends the given bytes unchanged. The tests use it for keys, lengths and one-byte varints
    // they have worked out themselves.
    wire& raw(std::initializer_list<uint8_t> v) {
        b.insert(b.end(), v);
        return *this;
    }
    // Shifts of 24, 16, 8 and 0 put the most significant byte first: 0xDEADBEEF becomes DE AD BE
    // EF, the order the golden vectors expect for fixed32 fields.
    wire& be32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    // Works like be32 over eight bytes, with shifts from 56 down to 0.
    wire& be64(uint64_t v) {
        for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    // The float's bit pattern goes out as a big-endian fixed32, so 1.0f becomes 3F 80 00 00 and
    // 0.5f becomes 3F 00 00 00.
    wire& f32(float v) { return be32(std::bit_cast<uint32_t>(v)); }
    wire& floats(std::initializer_list<float> v) {
        for (float f : v) f32(f);
        return *this;
    }
};

// Encodes into a 512-byte stack buffer and returns the written prefix. n starts at 0, so if
// nothing is written the result is empty, and EXPECT rather than ASSERT lets the caller still
// compare what came back.
template <typename View>
bytes encode_view(okp_arm_codec_status (*enc)(const View*, uint8_t*, uint64_t, uint64_t*), const View& v) {
    uint8_t buf[512];
    uint64_t n = 0;
    EXPECT_EQ(enc(&v, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    return bytes(buf, buf + n);
}


// Indexes the table by message number, so it relies on the OKP_ARM_MSG_ constants matching the
// positions of the entries built from the catalogue.
const message_ops& ops(int number) { return all_messages()[number]; }

// Decoding `golden` gives a view equal to `expected`, encoding `expected` gives `golden`, and the
// value record of the message agrees with both.
void check_golden(int number, const void* expected, const bytes& golden) {
    const message_ops& m = ops(number);
    // Names the message in every failure below, since one helper serves all the golden tests.
    SCOPED_TRACE(m.name);
    // The encode helper returns an empty vector on failure, so a rejected view shows up as a
    // mismatch against the golden bytes.
    EXPECT_EQ(encode(m, expected), golden);
    record_buffer decoded;
    // ASSERT stops the check here, because comparing views would otherwise read a record the
    // decoder has not filled.
    ASSERT_EQ(m.decode(golden.data(), golden.size(), decoded.bytes), OKP_ARM_CODEC_OK);
    // The views are compared through the descriptor, field by field, so only present fields and
    // string contents count.
    EXPECT_TRUE(views_equal(m.descriptor, expected, decoded.bytes));
    record_buffer value;
    // Second path: the golden bytes go into the value record and back out again, and must come out
    // exactly as they went in.
    ASSERT_EQ(m.value_decode(golden.data(), golden.size(), value.bytes), OKP_ARM_CODEC_OK);
    // 512 bytes covers the largest golden vector here, the 229-byte arm status.
    uint8_t buf[512];
    uint64_t n = 0;
    ASSERT_EQ(m.value_encode(value.bytes, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    EXPECT_EQ(bytes(buf, buf + n), golden);
}

}  // namespace

TEST(Golden, SemanticVersion) {
    // Each field gets its presence flag and then its value, giving version 1.2.3. Keys 08, 10 and
    // 18 are tags 1 to 3 with the varint wire type.
    const semantic_version_view v = {1, 1, 1, 2, 1, 3};
    check_golden(OKP_ARM_MSG_semantic_version, &v, {0x08, 0x01, 0x10, 0x02, 0x18, 0x03});
}

// Key 0A is tag 1 with the length-delimited wire type, so each nested version is a 6-byte
// semantic_version. Key 39 is tag 7 as fixed64, most significant byte first. The whole vector is
// 43 bytes, which GetDeviceInfoResponse relies on.
const bytes k_device_info_bytes = {
    0x0A, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03,           // protocol_version 1.2.3
    0x12, 0x06, 0x08, 0x04, 0x10, 0x05, 0x18, 0x06,           // fw_version 4.5.6
    0x1A, 0x03, 'b', 'r', 'd',                                // board_name
    0x22, 0x04, 'a', 'r', 'm', '1',                           // custom_name
    0x28, 0x04,                                               // fw_type 2, zigzag 4
    0x32, 0x03, 'S', 'N', '9',                                // serial_number
    0x39, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,     // command_capabilities
};

// Shared with the nested response test, so both compare against the same bytes. String fields
// point at literals, with lengths that leave out the terminator.
device_info_view golden_device_info() {
    device_info_view d{};
    d.has_protocol_version = 1;
    d.protocol_version = {1, 1, 1, 2, 1, 3};
    d.has_fw_version = 1;
    d.fw_version = {1, 4, 1, 5, 1, 6};
    d.has_board_name = 1;
    d.board_name = {"brd", 3};
    d.has_custom_name = 1;
    d.custom_name = {"arm1", 4};
    d.has_fw_type = 1;
    d.fw_type = 2;
    d.has_serial_number = 1;
    d.serial_number = {"SN9", 3};
    d.has_command_capabilities = 1;
    // Bytes 01 to 08 in order make a byte swap or a little-endian write visible.
    d.command_capabilities = 0x0102030405060708ull;
    return d;
}

TEST(Golden, DeviceInfoWithNestedVersionsAndStrings) {
    const device_info_view d = golden_device_info();
    check_golden(OKP_ARM_MSG_device_info, &d, k_device_info_bytes);
}

TEST(Golden, ArmDiagnostics) {
    arm_diagnostics_view v{};
    // Every field gets a distinct value. 300 needs two varint bytes, AC 02: 300 & 0x7F is 0x2C,
    // plus the continuation bit, and 300 >> 7 is 2.
    v.has_uptime_s = 1, v.uptime_s = 0x01020304;
    v.has_tick_count = 1, v.tick_count = 0x0A0B0C0D;
    v.has_mode_entry_ms = 1, v.mode_entry_ms = 300;
    v.has_bus_healthy = 1, v.bus_healthy = 1;
    // 200 encodes as C8 01: 0x48 with the continuation bit, then 1.
    v.has_bus_state = 1, v.bus_state = 200;
    v.has_tx_err_count = 1, v.tx_err_count = 300;
    v.has_rx_err_count = 1, v.rx_err_count = 5;
    v.has_joint_healthy_mask = 1, v.joint_healthy_mask = 0x3F;
    v.has_joint_temp_c = 1;
    const float temps[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(v.joint_temp_c, temps, sizeof temps);
    // gripper_healthy is false but present, and the golden vector still carries 50 00, so the
    // presence flag and not the value decides whether a field is written.
    v.has_gripper_healthy = 1, v.gripper_healthy = 0;
    v.has_gripper_temp_c = 1, v.gripper_temp_c = 0.5f;
    v.has_joint_aux_mask = 1, v.joint_aux_mask = 0x41;
    const bytes golden = {
        0x0D, 0x01, 0x02, 0x03, 0x04,   // uptime_s
        0x15, 0x0A, 0x0B, 0x0C, 0x0D,   // tick_count
        0x1D, 0x00, 0x00, 0x01, 0x2C,   // mode_entry_ms 300
        0x20, 0x01,                     // bus_healthy
        0x28, 0xC8, 0x01,               // bus_state 200
        0x30, 0xAC, 0x02,               // tx_err_count 300
        0x38, 0x05,                     // rx_err_count
        0x40, 0x3F,                     // joint_healthy_mask
        0x4A, 0x18,                     // joint_temp_c: 24 bytes
        0x3F, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00,
        0x40, 0x80, 0x00, 0x00, 0x40, 0xA0, 0x00, 0x00, 0x40, 0xC0, 0x00, 0x00,
        0x50, 0x00,                     // gripper_healthy 0, present
        0x5D, 0x3F, 0x00, 0x00, 0x00,   // gripper_temp_c 0.5
        0x60, 0x41,                     // joint_aux_mask
    };
    check_golden(OKP_ARM_MSG_arm_diagnostics, &v, golden);
}

TEST(Golden, ArmStatus) {
    arm_status_view v{};
    // mode 1 goes out as zigzag 2, unlike the unsigned fields.
    v.has_mode = 1, v.mode = 1;
    v.has_seq = 1, v.seq = 0xDEADBEEF;
    v.has_source_timestamp_us = 1, v.source_timestamp_us = 0x0011223344556677ull;
    const float q[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    const float dq[6] = {-1, -2, -3, -4, -5, -6};
    const float tau[6] = {10, 20, 30, 40, 50, 60};
    const float g[3] = {0, 0, -9.81f};
    float t[16], f[6];
    // Sixteen distinct values, 100 to 115, so a misplaced element of the 16-float array changes
    // the bytes.
    for (int i = 0; i < 16; ++i) t[i] = 100.0f + i;
    // Values run from -0.25 down to -1.5.
    for (int i = 0; i < 6; ++i) f[i] = -0.25f * (i + 1);
    // The chained assignment sets all six presence flags to 1.
    v.has_q = v.has_dq = v.has_tau = v.has_base_gravity = v.has_O_T_EE = v.has_F_ext = 1;
    std::memcpy(v.q, q, sizeof q);
    std::memcpy(v.dq, dq, sizeof dq);
    std::memcpy(v.tau, tau, sizeof tau);
    std::memcpy(v.base_gravity, g, sizeof g);
    std::memcpy(v.O_T_EE, t, sizeof t);
    std::memcpy(v.F_ext, f, sizeof f);
    v.has_gripper_q = 1, v.gripper_q = 0.04f;
    v.has_gripper_dq = 1, v.gripper_dq = -0.01f;
    v.has_gripper_tau = 1, v.gripper_tau = 1.5f;
    v.has_errors = 1, v.errors = 0x80000001u;
    v.has_latency_reference_us = 1, v.latency_reference_us = 0xFEDCBA9876543210ull;

    // Fields are written in tag order, so the three gripper floats (tags 8 to 10) come before
    // O_T_EE and F_ext (tags 11 and 12).
    wire w;
    w.raw({0x08, 0x02});                                      // mode 1, zigzag 2
    w.raw({0x15}).be32(0xDEADBEEF);                           // seq
    w.raw({0x19}).be64(0x0011223344556677ull);                // source_timestamp_us
    w.raw({0x22, 0x18}).floats({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
    w.raw({0x2A, 0x18}).floats({-1, -2, -3, -4, -5, -6});
    w.raw({0x32, 0x18}).floats({10, 20, 30, 40, 50, 60});
    w.raw({0x3A, 0x0C}).floats({0, 0, -9.81f});
    w.raw({0x45}).f32(0.04f);                                 // gripper_q, tag 8
    w.raw({0x4D}).f32(-0.01f);                                // gripper_dq, tag 9
    w.raw({0x55}).f32(1.5f);                                  // gripper_tau, tag 10
    // 5A is tag 11 shifted left by three, with wire type 2; 40 is the 64-byte length of sixteen
    // floats.
    w.raw({0x5A, 0x40});                                      // O_T_EE, tag 11: 64 bytes
    for (int i = 0; i < 16; ++i) w.f32(100.0f + i);
    w.raw({0x62, 0x18});                                      // F_ext, tag 12
    for (int i = 0; i < 6; ++i) w.f32(-0.25f * (i + 1));
    // 6D is tag 13 with fixed32 wire type 5, and 71 below is tag 14 with fixed64 wire type 1.
    w.raw({0x6D}).be32(0x80000001u);                          // errors, tag 13
    w.raw({0x71}).be64(0xFEDCBA9876543210ull);                // latency_reference_us, tag 14
    // Checks the hand-built vector before the codec is involved: 2 for mode, 5 and 9 for the fixed
    // fields, 26 each for q, dq and tau, 14 for gravity, 5 per gripper float, 66 for O_T_EE, 26
    // for F_ext, then 5 and 9, for 229 in all.
    ASSERT_EQ(w.b.size(), 2 + 5 + 9 + 26 * 3 + 14 + 15 + 66 + 26 + 5 + 9u);
    check_golden(OKP_ARM_MSG_arm_status, &v, w.b);
}

TEST(Golden, AcquireControlLeaseRequest) {
    acquire_control_lease_request_view v{};
    // 300 needs the two-byte varint AC 02, and lease duration 2000 is the fixed32 00 00 07 D0
    // under key 15.
    v.has_operation_id = 1, v.operation_id = 300;
    v.has_lease_duration_ms = 1, v.lease_duration_ms = 2000;
    v.has_renew_token = 1, v.renew_token = 0x1122334455667788ull;
    check_golden(OKP_ARM_MSG_acquire_control_lease_request, &v,
                 {0x08, 0xAC, 0x02, 0x15, 0x00, 0x00, 0x07, 0xD0, 0x19, 0x11, 0x22, 0x33, 0x44,
                  0x55, 0x66, 0x77, 0x88});
    // Only the flag is cleared, so the stale token value stays in the view. The check still passes
    // because absent fields are neither encoded nor compared.
    v.has_renew_token = 0;  // a new lease: the optional token is left out
    check_golden(OKP_ARM_MSG_acquire_control_lease_request, &v,
                 {0x08, 0xAC, 0x02, 0x15, 0x00, 0x00, 0x07, 0xD0});
}

TEST(Golden, SetDeviceInfoRequestWithUtf8Name) {
    set_device_info_request_view v{};
    v.has_operation_id = 1, v.operation_id = 7;
    // The length 6 counts bytes, including one two-byte UTF-8 sequence, not characters.
    v.has_custom_name = 1, v.custom_name = {"h\xC3\xA9llo", 6};
    check_golden(OKP_ARM_MSG_set_device_info_request, &v,
                 {0x08, 0x07, 0x12, 0x06, 'h', 0xC3, 0xA9, 'l', 'l', 'o'});
}

TEST(Golden, MotorRegisterWriteRequest) {
    motor_register_write_request_view v{};
    v.has_operation_id = 1, v.operation_id = 9;
    v.has_motor = 1, v.motor = 3;
    // 130 is the varint 82 01, and -2.5f below is C0 20 00 00 under key 25, which is tag 4 as
    // fixed32.
    v.has_register_id = 1, v.register_id = 130;
    v.has_value = 1, v.value = -2.5f;
    check_golden(OKP_ARM_MSG_motor_register_write_request, &v,
                 {0x08, 0x09, 0x10, 0x03, 0x18, 0x82, 0x01, 0x25, 0xC0, 0x20, 0x00, 0x00});
}

TEST(Golden, MotorRegisterReadResponseWithNegativeStatus) {
    motor_register_read_response_view v{};
    // 0x12345678 takes five varint bytes, seven bits at a time from the low end: F8 AC D1 91 01.
    v.has_operation_id = 1, v.operation_id = 0x12345678;
    // Zigzag maps -3 to 5 as (-3 << 1) ^ (-3 >> 31), that is -6 ^ -1.
    v.has_status = 1, v.status = -3;
    v.has_motor = 1, v.motor = 2;
    v.has_register_id = 1, v.register_id = 81;
    v.has_value = 1, v.value = 1.5f;
    check_golden(OKP_ARM_MSG_motor_register_read_response, &v,
                 {0x08, 0xF8, 0xAC, 0xD1, 0x91, 0x01,   // operation_id
                  0x10, 0x05,                           // status -3, zigzag 5
                  0x18, 0x02, 0x20, 0x51,               // motor, register_id
                  0x2D, 0x3F, 0xC0, 0x00, 0x00});       // value 1.5
}

TEST(Golden, GetDeviceInfoResponseNestsDeviceInfo) {
    get_device_info_response_view v{};
    v.has_operation_id = 1, v.operation_id = 1;
    v.has_status = 1, v.status = 0;
    v.has_device_info = 1, v.device_info = golden_device_info();
    // 1A is tag 3 length-delimited, and 2B is the 43-byte length of the nested device info.
    bytes golden = {0x08, 0x01, 0x10, 0x00, 0x1A, 0x2B};
    // Keeps the one-byte length above in step with the nested vector.
    ASSERT_EQ(k_device_info_bytes.size(), 0x2Bu);
    golden.insert(golden.end(), k_device_info_bytes.begin(), k_device_info_bytes.end());
    check_golden(OKP_ARM_MSG_get_device_info_response, &v, golden);
}

TEST(Golden, JointVelocityCommand) {
    joint_velocity_command_view v{};
    v.has_dq = 1;
    // Signs and magnitudes differ per element, so any reordering changes the bytes; -1 is BF 80 00
    // 00.
    const float dq[6] = {-1, 0.5f, 2, -2, 0.25f, 8};
    std::memcpy(v.dq, dq, sizeof dq);
    v.has_joint_mask = 1, v.joint_mask = 0x3F;
    v.has_command_sequence = 1, v.command_sequence = 0xA1B2C3D4;
    v.has_timestamp_us = 1, v.timestamp_us = 0x0000018A2B3C4D5Eull;
    v.has_command_token = 1, v.command_token = 0xCAFEBABEDEADBEEFull;
    check_golden(OKP_ARM_MSG_joint_velocity_command, &v,
                 {0x0A, 0x18, 0xBF, 0x80, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00,
                  0xC0, 0x00, 0x00, 0x00, 0x3E, 0x80, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00,
                  0x10, 0x3F,                                            // joint_mask
                  0x1D, 0xA1, 0xB2, 0xC3, 0xD4,                          // command_sequence
                  0x21, 0x00, 0x00, 0x01, 0x8A, 0x2B, 0x3C, 0x4D, 0x5E,  // timestamp_us
                  0x29, 0xCA, 0xFE, 0xBA, 0xBE, 0xDE, 0xAD, 0xBE, 0xEF}); // command_token
}

TEST(Golden, GripperMitCommand) {
    gripper_mit_command_view v{};
    v.has_q = 1, v.q = 1;
    v.has_dq = 1, v.dq = 2;
    v.has_tau = 1, v.tau = 3;
    v.has_kp = 1, v.kp = 4;
    v.has_kd = 1, v.kd = 5;
    // The five floats 1 to 5 take tags 1 to 5 as fixed32. Period, sequence, gravity flag,
    // timestamp and token follow as tags 6 to 10.
    v.has_firmware_period_us = 1, v.firmware_period_us = 2000;
    v.has_command_sequence = 1, v.command_sequence = 7;
    v.has_firmware_gravity = 1, v.firmware_gravity = 1;
    v.has_timestamp_us = 1, v.timestamp_us = 9;
    v.has_command_token = 1, v.command_token = 10;
    check_golden(OKP_ARM_MSG_gripper_mit_command, &v,
                 {0x0D, 0x3F, 0x80, 0x00, 0x00, 0x15, 0x40, 0x00, 0x00, 0x00,
                  0x1D, 0x40, 0x40, 0x00, 0x00, 0x25, 0x40, 0x80, 0x00, 0x00,
                  0x2D, 0x40, 0xA0, 0x00, 0x00,
                  0x35, 0x00, 0x00, 0x07, 0xD0,    // firmware_period_us
                  0x3D, 0x00, 0x00, 0x00, 0x07,    // command_sequence
                  0x40, 0x01,                      // firmware_gravity
                  0x49, 0, 0, 0, 0, 0, 0, 0, 0x09, // timestamp_us
                  0x51, 0, 0, 0, 0, 0, 0, 0, 0x0A}); // command_token
}

TEST(Golden, JointMitCommand) {
    joint_mit_command_view v{};
    wire w;
    // Pointers to the five arrays and their flags let one loop fill the view and the wire bytes in
    // step.
    float* arrays[5] = {v.q, v.dq, v.tau, v.kp, v.kd};
    uint8_t* present[5] = {&v.has_q, &v.has_dq, &v.has_tau, &v.has_kp, &v.has_kd};
    for (int a = 0; a < 5; ++a) {
        *present[a] = 1;
        // Keys 0A, 12, 1A, 22 and 2A: tag a + 1 shifted left by three with wire type 2, each
        // followed by the 24-byte length.
        w.raw({static_cast<uint8_t>(((a + 1) << 3) | 2), 0x18});
        for (int i = 0; i < 6; ++i) {
            // a * 10 + i + 0.5 makes every element distinct, for example 23.5 for a = 2 and i = 3,
            // and the same expression feeds the wire bytes.
            arrays[a][i] = static_cast<float>(a * 10 + i) + 0.5f;
            w.f32(static_cast<float>(a * 10 + i) + 0.5f);
        }
    }
    v.has_firmware_period_us = 1, v.firmware_period_us = 1000;
    v.has_command_sequence = 1, v.command_sequence = 0x01020304;
    // The value is zero but present, so it is still written as 40 00.
    v.has_firmware_gravity = 1, v.firmware_gravity = 0;
    v.has_timestamp_us = 1, v.timestamp_us = 0x1111111122222222ull;
    v.has_command_token = 1, v.command_token = 0x3333333344444444ull;
    w.raw({0x35}).be32(1000);
    w.raw({0x3D}).be32(0x01020304);
    w.raw({0x40, 0x00});
    w.raw({0x49}).be64(0x1111111122222222ull);
    w.raw({0x51}).be64(0x3333333344444444ull);
    check_golden(OKP_ARM_MSG_joint_mit_command, &v, w.b);
}

// ---- Strict decoding ----

namespace {

// One decode case: a label for the failure trace, the message number, the input, and the status
// the decoder must return.
struct strict_case {
    const char* what;
    int message;
    bytes input;
    okp_arm_codec_status expected;
};

// Six big-endian floats, 1 to 6: the 24 bytes a float[6] field carries.
const bytes k_temps = {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0x40, 0x40, 0, 0,
                       0x40, 0x80, 0, 0, 0x40, 0xA0, 0, 0, 0x40, 0xC0, 0, 0};

// Concatenates the parts in order, so a case can splice a field into a valid message.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const bytes k_sv = {0x08, 0x01, 0x10, 0x02, 0x18, 0x03};
const int SV = OKP_ARM_MSG_semantic_version;
const int JV = OKP_ARM_MSG_joint_velocity_command;
// The other fields of joint_velocity_command with small values, so the float[6] cases differ from
// a full message only in dq.
const bytes k_jv_rest = {0x10, 0x3F, 0x1D, 0, 0, 0, 1, 0x21, 0, 0, 0, 0, 0, 0, 0, 2,
                         0x29, 0, 0, 0, 0, 0, 0, 0, 3};

// Each varint case can be traced by hand. 81 00 spells 1 in two bytes and is rejected as longer
// than needed. 80 80 80 80 10 is 0x10 << 28, which is 2^32, one past the uint32 range. F8 FF 1F is
// 524280, the key of tag 65535 with wire type 0, while 80 80 20 gives 2^19, tag 65536. In the
// nested case, device info gets an empty protocol_version, so the inner message's missing required
// field is what the outer decode returns.
const strict_case k_strict[] = {
    {"canonical", SV, k_sv, OKP_ARM_CODEC_OK},
    {"fields in any order", SV, {0x18, 0x03, 0x08, 0x01, 0x10, 0x02}, OKP_ARM_CODEC_OK},
    {"duplicate field", SV, {0x08, 0x01, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03}, OKP_ARM_CODEC_DUPLICATE},
    {"wrong wire type", SV, {0x0D, 0, 0, 0, 1, 0x10, 0x02, 0x18, 0x03}, OKP_ARM_CODEC_WIRE_TYPE},
    {"missing required", SV, {0x08, 0x01, 0x10, 0x02}, OKP_ARM_CODEC_MISSING_REQUIRED},
    {"over-long varint value", SV, {0x08, 0x81, 0x00, 0x10, 0x02, 0x18, 0x03}, OKP_ARM_CODEC_MALFORMED},
    {"over-long zero varint", SV, {0x08, 0x80, 0x80, 0x00, 0x10, 0x02, 0x18, 0x03}, OKP_ARM_CODEC_MALFORMED},
    {"tenth varint byte 02", SV, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, OKP_ARM_CODEC_OVERFLOW},
    {"uint32 above its width", SV, {0x08, 0x80, 0x80, 0x80, 0x80, 0x10}, OKP_ARM_CODEC_OVERFLOW},
    {"truncated varint", SV, {0x08, 0x80}, OKP_ARM_CODEC_MALFORMED},
    {"uint8 of 256", OKP_ARM_MSG_set_zero_request, {0x08, 0x01, 0x10, 0x80, 0x02}, OKP_ARM_CODEC_OVERFLOW},
    {"uint8 of 255", OKP_ARM_MSG_set_zero_request, {0x08, 0x01, 0x10, 0xFF, 0x01}, OKP_ARM_CODEC_OK},
    {"key of tag 0", SV, {0x00, 0x01}, OKP_ARM_CODEC_MALFORMED},
    {"wire type 3", SV, {0x0B}, OKP_ARM_CODEC_MALFORMED},
    {"wire type 4", SV, {0x0C}, OKP_ARM_CODEC_MALFORMED},
    {"wire type 6", SV, {0x0E}, OKP_ARM_CODEC_MALFORMED},
    {"wire type 7", SV, {0x0F}, OKP_ARM_CODEC_MALFORMED},
    {"tag 65536", SV, {0x80, 0x80, 0x20, 0x00}, OKP_ARM_CODEC_MALFORMED},
    {"unknown tag 65535 skipped", SV, cat({{0xF8, 0xFF, 0x1F, 0x05}, k_sv}), OKP_ARM_CODEC_OK},
    {"unknown fields of every wire type skipped", SV,
     cat({{0x20, 0xAC, 0x02}, {0x08, 0x01}, {0x29, 1, 2, 3, 4, 5, 6, 7, 8}, {0x10, 0x02},
          {0x32, 0x02, 0xFF, 0xFE}, {0x18, 0x03}, {0x3D, 9, 9, 9, 9}}),
     OKP_ARM_CODEC_OK},
    {"truncated unknown fixed64", SV, cat({k_sv, {0x29, 1, 2, 3}}), OKP_ARM_CODEC_MALFORMED},
    {"truncated unknown fixed32", SV, cat({k_sv, {0x3D, 1, 2, 3}}), OKP_ARM_CODEC_MALFORMED},
    {"truncated unknown bytes", SV, cat({k_sv, {0x32, 0x05, 1, 2}}), OKP_ARM_CODEC_MALFORMED},
    {"bool of 2", OKP_ARM_MSG_arm_diagnostics, {0x20, 0x02}, OKP_ARM_CODEC_INVALID},
    {"bool over two bytes", OKP_ARM_MSG_arm_diagnostics, {0x20, 0x81, 0x00}, OKP_ARM_CODEC_MALFORMED},
    {"float[6] of 24 bytes", JV, cat({{0x0A, 0x18}, k_temps, k_jv_rest}), OKP_ARM_CODEC_OK},
    {"float[6] of 20 bytes", JV, cat({{0x0A, 0x14}, bytes(k_temps.begin(), k_temps.begin() + 20), k_jv_rest}), OKP_ARM_CODEC_MALFORMED},
    {"float[6] twice", JV, cat({{0x0A, 0x18}, k_temps, {0x0A, 0x18}, k_temps, k_jv_rest}), OKP_ARM_CODEC_DUPLICATE},
    {"float[6] as wire type 5", JV, {0x0D, 0x3F, 0x80, 0, 0}, OKP_ARM_CODEC_WIRE_TYPE},
    {"float[6] cut short", JV, cat({{0x0A, 0x18}, bytes(k_temps.begin(), k_temps.begin() + 10)}), OKP_ARM_CODEC_MALFORMED},
    {"truncated fixed32", JV, {0x1D, 0, 0}, OKP_ARM_CODEC_MALFORMED},
    {"bad UTF-8: overlong NUL", OKP_ARM_MSG_set_device_info_request, {0x08, 0x01, 0x12, 0x02, 0xC0, 0x80}, OKP_ARM_CODEC_BAD_UTF8},
    {"bad UTF-8: surrogate", OKP_ARM_MSG_set_device_info_request, {0x08, 0x01, 0x12, 0x03, 0xED, 0xA0, 0x80}, OKP_ARM_CODEC_BAD_UTF8},
    {"bad UTF-8: above U+10FFFF", OKP_ARM_MSG_set_device_info_request, {0x08, 0x01, 0x12, 0x04, 0xF4, 0x90, 0x80, 0x80}, OKP_ARM_CODEC_BAD_UTF8},
    {"empty string", OKP_ARM_MSG_set_device_info_request, {0x08, 0x01, 0x12, 0x00}, OKP_ARM_CODEC_OK},
    {"string longer than the input", OKP_ARM_MSG_set_device_info_request, {0x08, 0x01, 0x12, 0x05, 'a'}, OKP_ARM_CODEC_MALFORMED},
    {"sub-message longer than the input", OKP_ARM_MSG_get_device_info_response, {0x08, 0x01, 0x10, 0x00, 0x1A, 0x10, 0x0A}, OKP_ARM_CODEC_MALFORMED},
    {"sub-message with a bad field", OKP_ARM_MSG_get_device_info_response, {0x08, 0x01, 0x10, 0x00, 0x1A, 0x02, 0x0A, 0x00}, OKP_ARM_CODEC_MISSING_REQUIRED},
};

}  // namespace

// Every case decodes through its type-erased table entry, so one loop covers several message
// kinds.
TEST(StrictDecode, CasesOnCatalogueMessages) {
    for (const strict_case& c : k_strict) {
        SCOPED_TRACE(c.what);
        record_buffer view;
        // Exactly sized heap copy, so that any read past the end is caught by the sanitizers.
        const std::vector<uint8_t> input(c.input);
        EXPECT_EQ(ops(c.message).decode(input.data(), input.size(), view.bytes), c.expected);
    }
}

// The custom name accepts 31 bytes. A 32-byte name is well-formed on the wire but breaks the
// length limit, hence INVALID rather than MALFORMED.
TEST(StrictDecode, StringsOfThirtyOneBytesPassAndThirtyTwoDoNot) {
    bytes ok = {0x08, 0x01, 0x12, 31};
    ok.insert(ok.end(), 31, 'x');
    set_device_info_request_view v;
    ASSERT_EQ(set_device_info_request_decode(ok.data(), ok.size(), &v), OKP_ARM_CODEC_OK);
    EXPECT_EQ(v.custom_name.len, 31u);
    bytes over = {0x08, 0x01, 0x12, 32};
    over.insert(over.end(), 32, 'x');
    EXPECT_EQ(set_device_info_request_decode(over.data(), over.size(), &v), OKP_ARM_CODEC_INVALID);
}

TEST(StrictDecode, UnknownFieldsAreDroppedOnReencoding) {
    // Fields in reverse order, with an unknown one-byte field of tag 6 among them.
    const bytes noisy = cat({{0x18, 0x03}, {0x32, 0x01, 0x00}, {0x10, 0x02}, {0x08, 0x01}});
    semantic_version_view v;
    ASSERT_EQ(semantic_version_decode(noisy.data(), noisy.size(), &v), OKP_ARM_CODEC_OK);
    // Re-encoding writes the known fields in tag order and nothing for the unknown one, so the
    // canonical bytes come back.
    EXPECT_EQ(encode_view(semantic_version_encode, v), k_sv);
}

// Enums and signed values are zigzag-decoded whatever their length, one byte included, so that
// a decoded request re-encodes to the bytes it came from.
TEST(StrictDecode, OneByteEnumsAreZigzagDecoded) {
    // Zigzag pairs: an even raw n gives n / 2 and an odd one gives -(n + 1) / 2, so 7F is -64 and
    // 7E is 63.
    struct row {
        uint8_t raw;
        int32_t value;
    } rows[] = {{0x00, 0}, {0x01, -1}, {0x02, 1}, {0x03, -2}, {0x04, 2}, {0x7F, -64}, {0x7E, 63}};
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.raw));
        // operation_id 1, followed by tag 2, the arm mode, as a one-byte varint.
        const bytes in = {0x08, 0x01, 0x10, r.raw};
        set_arm_mode_request_view v;
        ASSERT_EQ(set_arm_mode_request_decode(in.data(), in.size(), &v), OKP_ARM_CODEC_OK);
        EXPECT_EQ(v.arm_mode, r.value);
        // Re-encoding must reproduce the single byte, so the encoder zigzags the value back.
        EXPECT_EQ(encode_view(set_arm_mode_request_encode, v), in);
    }
    // FF FF FF FF 0F is 0xFFFFFFFF, the largest 32-bit zigzag value, which decodes to INT32_MIN.
    const bytes wide = {0x08, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    set_arm_mode_request_view v;
    ASSERT_EQ(set_arm_mode_request_decode(wide.data(), wide.size(), &v), OKP_ARM_CODEC_OK);
    EXPECT_EQ(v.arm_mode, INT32_MIN);
    // 80 80 80 80 10 is 2^32, one past what a 32-bit enum can hold.
    const bytes too_wide = {0x08, 0x01, 0x10, 0x80, 0x80, 0x80, 0x80, 0x10};
    EXPECT_EQ(set_arm_mode_request_decode(too_wide.data(), too_wide.size(), &v), OKP_ARM_CODEC_OVERFLOW);
}

TEST(StrictDecode, EnumOfMinusOneEncodesAsOne) {
    set_zero_response_view v{};
    v.has_operation_id = 1, v.operation_id = 2;
    v.has_status = 1, v.status = -1;
    // -1 zigzags to 1, so the status is the single byte 01.
    EXPECT_EQ(encode_view(set_zero_response_encode, v), (bytes{0x08, 0x02, 0x10, 0x01}));
}
