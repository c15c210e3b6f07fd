// Frames, COBS and CRCs against wire bytes derived by hand and from an independent reference
// implementation (never from this code).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "link/qn_crc_detail.h"
#include "link/qn_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes repeat(uint8_t v, size_t n) { return Bytes(n, v); }
// Takes the first vector by value so that nested calls such as cat(cat(a, b), c) build the result
// without changing any named vector.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------- CRC

TEST(Crc, CheckValuesOf123456789) {
    const char* s = "123456789";
    // These are the standard check values of CRC-16/CCITT-FALSE and CRC-32C over the nine ASCII
    // digits.
    EXPECT_EQ(qn_crc16_ccitt_false(s, 9), 0x29B1);
    EXPECT_EQ(qn_crc32c(s, 9), 0xE3069283u);
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    // The detail paths take and return the bare register, so the caller supplies the 0xFFFFFFFF
    // seed and the final inversion that qn_crc32c applies itself; the result must still equal the
    // check value.
    EXPECT_EQ(quillnet::detail::crc32c_update_table(0xFFFFFFFFu, p, 9) ^ 0xFFFFFFFFu, 0xE3069283u);
    // The instruction path is only compared when the CPU reports it, so the test passes on
    // machines without it.
    if (quillnet::detail::crc32c_hw_available()) {
        EXPECT_EQ(quillnet::detail::crc32c_update_sse42(0xFFFFFFFFu, p, 9) ^ 0xFFFFFFFFu,
                  0xE3069283u);
    }
}

TEST(Crc, UpdateContinuesAcrossChunks) {
    const char* s = "123456789";
    // CRC-16/CCITT-FALSE has no final XOR, so chaining update calls from the 0xFFFF seed yields
    // the finished value 0x29B1 with no last step.
    uint16_t c16 = qn_crc16_ccitt_false_update(0xFFFF, s, 4);
    EXPECT_EQ(qn_crc16_ccitt_false_update(c16, s + 4, 5), 0x29B1);
    uint32_t c32 = qn_crc32c_update(0xFFFFFFFFu, s, 2);
    // The CRC-32C update returns the register without inverting it, so only the value after the
    // last chunk is XORed with 0xFFFFFFFF; a 2 + 7 split must match the one-shot value.
    EXPECT_EQ(qn_crc32c_update(c32, s + 2, 7) ^ 0xFFFFFFFFu, 0xE3069283u);
    // A zero-length update must return the incoming state unchanged, whatever that state is.
    EXPECT_EQ(qn_crc16_ccitt_false_update(0x1234, s, 0), 0x1234);
    EXPECT_EQ(qn_crc32c_update(0x12345678u, s, 0), 0x12345678u);
}

TEST(Crc, NullDataWithLengthGivesZero) {
    // With no data but a nonzero length both functions return 0 instead of reading anything.
    EXPECT_EQ(qn_crc16_ccitt_false(nullptr, 3), 0);
    EXPECT_EQ(qn_crc32c(nullptr, 3), 0u);
    EXPECT_EQ(qn_crc16_ccitt_false(nullptr, 0), 0xFFFF);  // CRC of nothing
    // CRC-32C of nothing is 0 (seed 0xFFFFFFFF inverted back), the same value the null-with-length
    // case gives, while CRC-16 of nothing stays at its 0xFFFF seed.
    EXPECT_EQ(qn_crc32c(nullptr, 0), 0u);
}

TEST(Crc, SizeLooksAtLowByteOnly) {
    EXPECT_EQ(qn_crc_size_bytes(0), 0u);
    EXPECT_EQ(qn_crc_size_bytes(1), 2u);
    EXPECT_EQ(qn_crc_size_bytes(2), 4u);
    // Values 0, 1 and 2 map to no CRC, two bytes and four bytes; any other low byte gives 0.
    EXPECT_EQ(qn_crc_size_bytes(3), 0u);
    // 0x101 and 0x202 show that the upper bits are ignored: only 0x01 and 0x02 are looked at.
    EXPECT_EQ(qn_crc_size_bytes(0x101), 2u);
    EXPECT_EQ(qn_crc_size_bytes(0x202), 4u);
}

// The instruction path splits long buffers into three streams and joins them; every length and
// alignment must give what the byte-wise table gives.
TEST(Crc, HardwarePathMatchesTableForEveryLengthAndOffset) {
    if (!quillnet::detail::crc32c_hw_available()) GTEST_SKIP() << "no SSE4.2 on this machine";
    // A fixed seed makes every run use the same buffer contents, lengths and seeds, so a failure
    // can be reproduced.
    std::mt19937 rng(7);
    Bytes buf(4096 + 16);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Offsets 0 to 7 start the data on every alignment of an 8-byte word.
    for (size_t off = 0; off < 8; ++off) {
        // Every length up to 800 is tried one by one, then longer ones in steps of 37 up to 2400,
        // to keep the run short.
        for (size_t len = 0; len <= 2400; len += (len < 800 ? 1 : 37)) {
            // A random seed for each comparison checks that both paths carry any register value,
            // not only the standard 0xFFFFFFFF start.
            const uint32_t seed = static_cast<uint32_t>(rng());
            EXPECT_EQ(quillnet::detail::crc32c_update_sse42(seed, buf.data() + off, len),
                      quillnet::detail::crc32c_update_table(seed, buf.data() + off, len))
                << "len " << len << " offset " << off;
        }
    }
    // A zero seed over the whole aligned 4096-byte buffer adds one long run beyond the stepped
    // lengths.
    EXPECT_EQ(quillnet::detail::crc32c_update_sse42(0, buf.data(), 4096),
              quillnet::detail::crc32c_update_table(0, buf.data(), 4096));
}

// ---------------------------------------------------------------- COBS

struct CobsCase {
    const char* name;
    // The input before encoding; encoded holds the expected COBS bytes without the frame
    // delimiter.
    Bytes plain;
    Bytes encoded;
};

// Hand-derived vectors. For {11 22 00 33} the code 0x03 means two data bytes followed by an
// implied zero, then 0x02 means one byte (0x33) with nothing implied at the end. A run of 254
// non-zero bytes fills a 0xFF block, which implies no zero, so a final empty 0x01 block ends the
// data.
std::vector<CobsCase> cobs_cases() {
    return {
        {"empty", {}, {0x01}},
        {"one zero", {0x00}, {0x01, 0x01}},
        {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
        {"mixed", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {"trailing zero", {0x11, 0x00}, {0x02, 0x11, 0x01}},
        {"253 non-zero", repeat(0x01, 253), cat({0xFE}, repeat(0x01, 253))},
        {"254 non-zero", repeat(0x01, 254), cat(cat({0xFF}, repeat(0x01, 254)), {0x01})},
        {"255 non-zero", repeat(0x01, 255),
         cat(cat({0xFF}, repeat(0x01, 254)), {0x02, 0x01})},
        {"254 then zero", cat(repeat(0x01, 254), {0x00}),
         cat(cat({0xFF}, repeat(0x01, 254)), {0x01, 0x01})},
        {"508 non-zero", repeat(0x07, 508),
         cat(cat(cat(cat({0xFF}, repeat(0x07, 254)), {0xFF}), repeat(0x07, 254)), {0x01})},
    };
}

TEST(Cobs, EncodesAndDecodesKnownVectors) {
    for (const auto& c : cobs_cases()) {
        SCOPED_TRACE(c.name);
        // The output is padded with 0xEE and n starts at 99, so the check sees both the reported
        // length and the bytes actually written.
        Bytes out(c.encoded.size() + 8, 0xEE);
        size_t n = 99;
        ASSERT_EQ(qn_cobs_encode(c.plain.data(), c.plain.size(), out.data(), out.size(), &n), 0);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), c.encoded);
        // An exact-size destination is enough.
        Bytes exact(c.encoded.size());
        ASSERT_EQ(qn_cobs_encode(c.plain.data(), c.plain.size(), exact.data(), exact.size(), &n), 0);
        EXPECT_EQ(exact, c.encoded);
        if (!c.encoded.empty()) {
            // One byte short of the exact size must fail with -11.
            Bytes small(c.encoded.size() - 1, 0xEE);
            EXPECT_EQ(qn_cobs_encode(c.plain.data(), c.plain.size(), small.data(), small.size(), &n),
                      -11);
            // On failure the out-length is reset to 0, and the destination is left exactly as it
            // was, so a too-small buffer never holds partial output.
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(small, Bytes(c.encoded.size() - 1, 0xEE));
        }

        Bytes dec(c.plain.size() + 4, 0xEE);
        ASSERT_EQ(qn_cobs_decode(c.encoded.data(), c.encoded.size(), dec.data(), dec.size(), &n), 0);
        EXPECT_EQ(Bytes(dec.begin(), dec.begin() + static_cast<long>(n)), c.plain);

        Bytes inplace = c.encoded;
        // In-place decoding is possible because the decoded data is never longer than its
        // encoding; the result starts at the front of the same buffer.
        ASSERT_EQ(qn_cobs_decode_in_place(inplace.data(), inplace.size(), &n), 0);
        EXPECT_EQ(Bytes(inplace.begin(), inplace.begin() + static_cast<long>(n)), c.plain);
        // The reported maximum must not exceed n + n/254 + 1, and every actual encoding must fit
        // within it.
        EXPECT_LE(qn_cobs_encoded_max_size(c.plain.size()) , c.plain.size() + c.plain.size() / 254 + 1);
        EXPECT_LE(c.encoded.size(), qn_cobs_encoded_max_size(c.plain.size()));
    }
}

TEST(Cobs, DecodeOneByteOverCapacityWritesNothing) {
    // Decoding this needs four bytes, so three bytes of capacity must fail before anything is
    // written.
    const Bytes enc = {0x03, 0x11, 0x22, 0x02, 0x33};  // decodes to 4 bytes
    Bytes dst(3, 0xEE);
    size_t n = 7;
    EXPECT_EQ(qn_cobs_decode(enc.data(), enc.size(), dst.data(), dst.size(), &n), -11);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(dst, Bytes(3, 0xEE));
}

TEST(Cobs, DecodeRejectsMalformedInput) {
    struct Bad {
        const char* name;
        Bytes in;
        int rc;
    } cases[] = {
        {"zero code", {0x00}, -21},
        {"zero code later", {0x02, 0x11, 0x00}, -21},
        {"block past end", {0x05, 0x11, 0x22}, -21},
        {"last block past end", {0x02, 0x11, 0x03, 0x22}, -21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes dst(16);
        size_t n = 5;
        EXPECT_EQ(qn_cobs_decode(c.in.data(), c.in.size(), dst.data(), dst.size(), &n), c.rc);
        EXPECT_EQ(n, 0u);
    }
    size_t n = 0;
    uint8_t d[4];
    // Empty input is malformed (-21) even from a null pointer, because even empty data encodes to
    // the single byte 0x01. A null pointer with a nonzero length is an argument error instead.
    EXPECT_EQ(qn_cobs_decode(nullptr, 0, d, 4, &n), -21);
    EXPECT_EQ(qn_cobs_decode(nullptr, 3, d, 4, &n), -1);
    const uint8_t e[1] = {0x01};
    EXPECT_EQ(qn_cobs_decode(e, 0, d, 4, &n), -21);
    EXPECT_EQ(qn_cobs_decode(e, 1, d, 4, nullptr), -1);
    // {0x01} decodes to zero bytes, so a null destination with no capacity is accepted.
    EXPECT_EQ(qn_cobs_decode(e, 1, nullptr, 0, &n), 0);  // empty result needs no destination
    const uint8_t two[2] = {0x01, 0x01};
    // {0x01, 0x01} decodes to one zero byte, which needs a destination, so a null one is rejected
    // even though a capacity is given.
    EXPECT_EQ(qn_cobs_decode(two, 2, nullptr, 4, &n), -1);
}

TEST(Cobs, EncodeArgumentChecks) {
    size_t n = 9;
    uint8_t d[4];
    // A null out-length is an argument error even for empty input.
    EXPECT_EQ(qn_cobs_encode(nullptr, 0, d, 4, nullptr), -1);
    // The out-length is cleared even when the call fails on arguments.
    EXPECT_EQ(qn_cobs_encode(nullptr, 2, d, 4, &n), -1);
    EXPECT_EQ(n, 0u);
    // A null source is allowed for length 0, but the one-byte encoding 0x01 still needs capacity,
    // so zero capacity gives -11.
    EXPECT_EQ(qn_cobs_encode(nullptr, 0, d, 0, &n), -11);
    EXPECT_EQ(qn_cobs_encode(nullptr, 0, nullptr, 4, &n), -1);
    const uint8_t s[2] = {1, 2};
    EXPECT_EQ(qn_cobs_encode(s, 2, nullptr, 8, &n), -1);
}

TEST(Cobs, MaxSize) {
    // n + n/254 + 1: 253 gives 254, 254 gives 256, and 272 gives 274.
    EXPECT_EQ(qn_cobs_encoded_max_size(0), 1u);
    EXPECT_EQ(qn_cobs_encoded_max_size(1), 2u);
    EXPECT_EQ(qn_cobs_encoded_max_size(253), 254u);
    EXPECT_EQ(qn_cobs_encoded_max_size(254), 256u);
    EXPECT_EQ(qn_cobs_encoded_max_size(272), 274u);
    // Near SIZE_MAX the result saturates at SIZE_MAX instead of wrapping to a small size.
    EXPECT_EQ(qn_cobs_encoded_max_size(SIZE_MAX), SIZE_MAX);
    EXPECT_EQ(qn_cobs_encoded_max_size(SIZE_MAX - 10), SIZE_MAX);
}

TEST(Cobs, RandomRoundTripNeverEmitsZero) {
    std::mt19937 rng(11);
    for (int iter = 0; iter < 400; ++iter) {
        const size_t len = rng() % 1200;
        // zero_odds from 1 to 300 makes each byte zero with probability 1/zero_odds, so inputs
        // range from all zeros to long non-zero runs that cross the 254-byte block limit.
        const unsigned zero_odds = 1 + rng() % 300;  // from dense zeros to almost none
        Bytes plain(len);
        for (auto& b : plain) b = (rng() % zero_odds == 0) ? 0 : static_cast<uint8_t>(1 + rng() % 255);
        // The maximum size must always be enough: encoding into exactly that buffer has to
        // succeed.
        Bytes enc(qn_cobs_encoded_max_size(len));
        size_t n = 0;
        ASSERT_EQ(qn_cobs_encode(plain.data(), len, enc.data(), enc.size(), &n), 0);
        enc.resize(n);
        // A COBS encoding must contain no zero byte, since zero is reserved as the frame
        // delimiter.
        EXPECT_EQ(std::memchr(enc.data(), 0, enc.size()), nullptr);
        size_t m = 0;
        ASSERT_EQ(qn_cobs_decode_in_place(enc.data(), enc.size(), &m), 0);
        EXPECT_EQ(Bytes(enc.begin(), enc.begin() + static_cast<long>(m)), plain);
    }
}

// ---------------------------------------------------------------- frames

struct FrameCase {
    const char* name;
    // In the tables below, 1 marks a data frame and 2 an acknowledgement.
    int32_t kind;
    uint8_t reliable;
    uint16_t msg_id;
    uint64_t session;
    uint32_t seq;
    Bytes payload;
    // 0 for no CRC, 1 for CRC-16 and 2 for CRC-32C, which are appended big-endian after the
    // payload.
    uint32_t crc;
    // 0 is COBS followed by a 0x00 delimiter, 1 is the raw frame, and 2 is the raw frame behind a
    // two-byte big-endian length, e.g. 0x0007 for the seven-byte unreliable frame.
    uint32_t framing;
    Bytes wire;
};

// The payload holds a zero so that the COBS cases must split it into blocks.
const Bytes kU = {0x11, 0x00, 0x22};
const Bytes kR = {0xAA};
// Distinct byte values make the big-endian layout of the session visible in the expected wire
// bytes.
constexpr uint64_t kS = 0x0102030405060708ull;

std::vector<FrameCase> frame_cases() {
    // An unreliable raw frame is the header byte, a zero byte, the message id (big-endian) and the
    // payload: A4 00 01 02 11 00 22. Reliable frames and acks add the 8-byte session and 4-byte
    // sequence for a 16-byte header. COBS of the unreliable frame is 02 A4 | 04 01 02 11 | 02 22,
    // followed by the 00 delimiter.
    return {
        {"unrel none cobs", 1, 0, 0x0102, 0, 0, kU, 0, 0, {0x02, 0xA4, 0x04, 0x01, 0x02, 0x11, 0x02, 0x22, 0x00}},
        {"unrel none raw", 1, 0, 0x0102, 0, 0, kU, 0, 1, {0xA4, 0x00, 0x01, 0x02, 0x11, 0x00, 0x22}},
        {"unrel none len", 1, 0, 0x0102, 0, 0, kU, 0, 2, {0x00, 0x07, 0xA4, 0x00, 0x01, 0x02, 0x11, 0x00, 0x22}},
        {"unrel crc16 cobs", 1, 0, 0x0102, 0, 0, kU, 1, 0, {0x02, 0xA4, 0x04, 0x01, 0x02, 0x11, 0x04, 0x22, 0xC2, 0x4D, 0x00}},
        {"unrel crc16 raw", 1, 0, 0x0102, 0, 0, kU, 1, 1, {0xA4, 0x00, 0x01, 0x02, 0x11, 0x00, 0x22, 0xC2, 0x4D}},
        {"unrel crc16 len", 1, 0, 0x0102, 0, 0, kU, 1, 2, {0x00, 0x09, 0xA4, 0x00, 0x01, 0x02, 0x11, 0x00, 0x22, 0xC2, 0x4D}},
        {"unrel crc32c cobs", 1, 0, 0x0102, 0, 0, kU, 2, 0, {0x02, 0xA4, 0x04, 0x01, 0x02, 0x11, 0x06, 0x22, 0x45, 0xF8, 0x7F, 0x05, 0x00}},
        {"unrel crc32c raw", 1, 0, 0x0102, 0, 0, kU, 2, 1, {0xA4, 0x00, 0x01, 0x02, 0x11, 0x00, 0x22, 0x45, 0xF8, 0x7F, 0x05}},
        {"unrel crc32c len", 1, 0, 0x0102, 0, 0, kU, 2, 2, {0x00, 0x0B, 0xA4, 0x00, 0x01, 0x02, 0x11, 0x00, 0x22, 0x45, 0xF8, 0x7F, 0x05}},
        {"rel none cobs", 1, 1, 0x0010, kS, 5, kR, 0, 0, {0x02, 0xA5, 0x01, 0x0A, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x01, 0x01, 0x03, 0x05, 0xAA, 0x00}},
        {"rel none raw", 1, 1, 0x0010, kS, 5, kR, 0, 1, {0xA5, 0x00, 0x00, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0xAA}},
        {"rel none len", 1, 1, 0x0010, kS, 5, kR, 0, 2, {0x00, 0x11, 0xA5, 0x00, 0x00, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0xAA}},
        {"rel crc16 cobs", 1, 1, 0x0010, kS, 5, kR, 1, 0, {0x02, 0xA5, 0x01, 0x0A, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x01, 0x01, 0x03, 0x05, 0xAA, 0x02, 0x69, 0x00}},
        {"rel crc16 raw", 1, 1, 0x0010, kS, 5, kR, 1, 1, {0xA5, 0x00, 0x00, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0xAA, 0x00, 0x69}},
        {"rel crc16 len", 1, 1, 0x0010, kS, 5, kR, 1, 2, {0x00, 0x13, 0xA5, 0x00, 0x00, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0xAA, 0x00, 0x69}},
        {"rel crc32c cobs", 1, 1, 0x0010, kS, 5, kR, 2, 0, {0x02, 0xA5, 0x01, 0x0A, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x01, 0x01, 0x07, 0x05, 0xAA, 0xB4, 0x40, 0x0B, 0x21, 0x00}},
        {"rel crc32c raw", 1, 1, 0x0010, kS, 5, kR, 2, 1, {0xA5, 0x00, 0x00, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0xAA, 0xB4, 0x40, 0x0B, 0x21}},
        {"rel crc32c len", 1, 1, 0x0010, kS, 5, kR, 2, 2, {0x00, 0x15, 0xA5, 0x00, 0x00, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0xAA, 0xB4, 0x40, 0x0B, 0x21}},
        {"ack none cobs", 2, 0, 0, kS, 5, {}, 0, 0, {0x02, 0xA6, 0x01, 0x01, 0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x01, 0x01, 0x02, 0x05, 0x00}},
        {"ack none raw", 2, 0, 0, kS, 5, {}, 0, 1, {0xA6, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05}},
        {"ack none len", 2, 0, 0, kS, 5, {}, 0, 2, {0x00, 0x10, 0xA6, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05}},
        {"ack crc16 cobs", 2, 0, 0, kS, 5, {}, 1, 0, {0x02, 0xA6, 0x01, 0x01, 0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x01, 0x01, 0x04, 0x05, 0x19, 0x60, 0x00}},
        {"ack crc16 raw", 2, 0, 0, kS, 5, {}, 1, 1, {0xA6, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0x19, 0x60}},
        {"ack crc16 len", 2, 0, 0, kS, 5, {}, 1, 2, {0x00, 0x12, 0xA6, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0x19, 0x60}},
        {"ack crc32c cobs", 2, 0, 0, kS, 5, {}, 2, 0, {0x02, 0xA6, 0x01, 0x01, 0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x01, 0x01, 0x06, 0x05, 0x0F, 0x42, 0xBA, 0xCF, 0x00}},
        {"ack crc32c raw", 2, 0, 0, kS, 5, {}, 2, 1, {0xA6, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0x0F, 0x42, 0xBA, 0xCF}},
        {"ack crc32c len", 2, 0, 0, kS, 5, {}, 2, 2, {0x00, 0x14, 0xA6, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0x0F, 0x42, 0xBA, 0xCF}},
    };
}

qn_frame_t make_frame(const FrameCase& c) {
    qn_frame_t f{};
    f.kind = c.kind;
    f.crc_kind = c.crc;
    f.reliable = c.reliable;
    f.msg_id = c.msg_id;
    f.session = c.session;
    f.seq = c.seq;
    // An empty payload is passed as null. The encoder accepts null only when the length is 0, as
    // the ack cases need.
    f.payload = c.payload.empty() ? nullptr : c.payload.data();
    f.payload_len = c.payload.size();
    return f;
}

// The raw frame inside a wire unit, with the framing removed by the test itself.
Bytes unframe(const FrameCase& c) {
    if (c.framing == 1) return c.wire;
    // Strips the two-byte length prefix.
    if (c.framing == 2) return Bytes(c.wire.begin() + 2, c.wire.end());
    Bytes raw(c.wire.size());
    size_t n = 0;
    // The trailing 0x00 delimiter is left out, since the decoder rejects a zero byte inside the
    // encoding; the raw frame is never longer than the wire, so raw.size() is enough.
    EXPECT_EQ(qn_cobs_decode(c.wire.data(), c.wire.size() - 1, raw.data(), raw.size(), &n), 0);
    raw.resize(n);
    return raw;
}

TEST(Frame, EncodesGoldenWireBytes) {
    for (const auto& c : frame_cases()) {
        SCOPED_TRACE(c.name);
        const qn_frame_t f = make_frame(c);
        // Sixteen bytes of 0xEE slack make sure the reported length, not the buffer size, bounds
        // the output.
        Bytes out(c.wire.size() + 16, 0xEE);
        size_t n = 0;
        ASSERT_EQ(qn_frame_encode(&f, c.framing, out.data(), out.size(), &n), 0);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), c.wire);

        // One byte short: -11 and the destination untouched.
        Bytes small(c.wire.size() - 1, 0xEE);
        EXPECT_EQ(qn_frame_encode(&f, c.framing, small.data(), small.size(), &n), -11);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(small, Bytes(c.wire.size() - 1, 0xEE));
        // A null destination is an argument error even with capacity given.
        EXPECT_EQ(qn_frame_encode(&f, c.framing, nullptr, out.size(), &n), -1);
    }
}

TEST(Frame, DecodesGoldenFrames) {
    for (const auto& c : frame_cases()) {
        SCOPED_TRACE(c.name);
        // The decoder takes the raw frame only, so each framing is removed first.
        const Bytes raw = unframe(c);
        qn_frame_view_t v{};
        ASSERT_EQ(qn_frame_decode(raw.data(), raw.size(), c.crc, &v), 0);
        EXPECT_EQ(v.kind, static_cast<uint32_t>(c.kind));
        EXPECT_EQ(v.reliable, c.reliable);
        EXPECT_EQ(v.msg_id, c.msg_id);
        // Session and sequence come back only for reliable frames and acks; an unreliable frame
        // reports 0 for both.
        EXPECT_EQ(v.session, c.reliable || c.kind == 2 ? c.session : 0u);
        EXPECT_EQ(v.seq, c.reliable || c.kind == 2 ? c.seq : 0u);
        EXPECT_EQ(v.crc_kind, c.crc);
        EXPECT_EQ(Bytes(v.payload, v.payload + v.payload_len), c.payload);
        EXPECT_EQ(v.frame_len, raw.size());
        const size_t crc_len = c.crc == 0 ? 0 : c.crc == 1 ? 2 : 4;
        EXPECT_EQ(v.crc_len, crc_len);
        if (crc_len == 0) {
            EXPECT_EQ(v.crc, nullptr);
        } else {
            // The view points at the CRC bytes inside the input, at its tail, instead of copying
            // them.
            EXPECT_EQ(v.crc, raw.data() + raw.size() - crc_len);
        }
    }
}

TEST(Frame, EncodeRejectsBadFrames) {
    const uint8_t pl[1] = {1};
    qn_frame_t good{};
    good.kind = 1;
    good.msg_id = 7;
    good.payload = pl;
    good.payload_len = 1;
    struct Bad {
        const char* name;
        qn_frame_t f;
        uint32_t framing;
        int rc;
    };
    // Each case copies the valid frame and changes one field, so that one rule decides its result.
    auto with = [&](auto fn) {
        qn_frame_t f = good;
        fn(f);
        return f;
    };
    // A reliable frame or an ack needs a nonzero session. An ack may carry neither a message id
    // nor a payload and may not be reliable. A data frame needs a nonzero id. A payload over 2048
    // bytes gives -37, an unknown kind gives -3, and the other cases give -1.
    const Bad cases[] = {
        {"payload null", with([](qn_frame_t& f) { f.payload = nullptr; }), 0, -1},
        {"framing 3", good, 3, -1},
        {"crc 3", with([](qn_frame_t& f) { f.crc_kind = 3; }), 0, -1},
        {"data id 0", with([](qn_frame_t& f) { f.msg_id = 0; }), 0, -1},
        {"reliable 2", with([](qn_frame_t& f) { f.reliable = 2; }), 0, -1},
        {"reliable session 0", with([](qn_frame_t& f) { f.reliable = 1; }), 0, -1},
        {"payload 2049", with([](qn_frame_t& f) { f.payload_len = 2049; }), 0, -37},
        {"ack with id", with([](qn_frame_t& f) { f.kind = 2; f.payload_len = 0; f.session = 1; }), 0, -1},
        {"ack with payload", with([](qn_frame_t& f) { f.kind = 2; f.msg_id = 0; f.session = 1; }), 0, -1},
        {"ack reliable", with([](qn_frame_t& f) { f.kind = 2; f.msg_id = 0; f.payload_len = 0; f.session = 1; f.reliable = 1; }), 0, -1},
        {"ack session 0", with([](qn_frame_t& f) { f.kind = 2; f.msg_id = 0; f.payload_len = 0; }), 0, -1},
        {"kind 0", with([](qn_frame_t& f) { f.kind = 0; }), 0, -3},
        {"kind 3", with([](qn_frame_t& f) { f.kind = 3; }), 1, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t dst[64];
        std::memset(dst, 0xEE, sizeof dst);
        size_t n = 5;
        EXPECT_EQ(qn_frame_encode(&c.f, c.framing, dst, sizeof dst, &n), c.rc);
        EXPECT_EQ(n, 0u);
        // A rejected frame leaves even the first destination byte untouched.
        EXPECT_EQ(dst[0], 0xEE);
    }
    size_t n = 0;
    uint8_t dst[8];
    EXPECT_EQ(qn_frame_encode(&good, 0, dst, sizeof dst, nullptr), -1);
    EXPECT_EQ(qn_frame_encode(nullptr, 0, dst, sizeof dst, &n), -1);
}

TEST(Frame, LargestPayloadEncodesAndDecodes) {
    Bytes pl(2048);
    for (size_t i = 0; i < pl.size(); ++i) pl[i] = static_cast<uint8_t>(i * 7);
    for (uint32_t framing = 0; framing < 3; ++framing) {
        for (uint32_t crc = 0; crc < 3; ++crc) {
            // The fields in order are kind, CRC kind, reliable, message id, session, sequence,
            // payload and length, as make_frame sets them.
            qn_frame_t f{1, crc, 1, 0x4242, 99, 3, pl.data(), 2048};
            // 2100 bytes cover 2048 of payload plus the 16-byte header, the CRC and the worst-case
            // framing.
            Bytes out(2100);
            size_t n = 0;
            ASSERT_EQ(qn_frame_encode(&f, framing, out.data(), out.size(), &n), 0);
            f.payload_len = 2049;
            Bytes big(2049);
            f.payload = big.data();
            size_t m = 0;
            // One byte over the limit fails with -37 under every framing and CRC kind, even with
            // room in the destination.
            EXPECT_EQ(qn_frame_encode(&f, framing, out.data(), out.size(), &m), -37);
        }
    }
    // A raw unreliable frame whose payload works out at 2049 bytes.
    Bytes raw(4 + 2049, 0x01);
    raw[0] = 0xA4;
    raw[1] = 0;
    qn_frame_view_t v{};
    EXPECT_EQ(qn_frame_decode(raw.data(), raw.size(), 0, &v), -23);
    Bytes rel(16 + 2049 + 2, 0x01);
    rel[0] = 0xA5;
    rel[1] = 0;
    // The two trailing bytes cannot be a valid CRC-16 of this frame, so getting -23 and not -22
    // shows the length is checked before the CRC.
    EXPECT_EQ(qn_frame_decode(rel.data(), rel.size(), 1, &v), -23);
}

TEST(Frame, DecodeRejectsBadFrames) {
    const Bytes unrel = {0xA4, 0x00, 0x01, 0x02, 0x11};
    const Bytes rel = {0xA5, 0x00, 0x00, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0xAA};
    const Bytes ack = {0xA6, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05};
    auto set = [](Bytes b, size_t i, uint8_t v) {
        b[i] = v;
        return b;
    };
    struct Bad {
        const char* name;
        Bytes raw;
        uint32_t crc;
        int rc;
    } cases[] = {
        {"reserved 1", set(unrel, 1, 0x01), 0, -20},
        {"version 2", set(unrel, 0, 0xA8), 0, -40},
        {"version 0", set(unrel, 0, 0xA0), 0, -40},
        {"code 3", set(unrel, 0, 0xA7), 0, -3},
        {"nibble", set(unrel, 0, 0xB4), 0, -20},
        {"ack payload", cat(ack, {0x01}), 0, -20},
        {"ack with id", set(ack, 3, 0x01), 0, -20},
        {"ack session 0", Bytes{0xA6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 0, -20},
        {"unrel id 0", set(set(unrel, 2, 0), 3, 0), 0, -20},
        {"reliable session 0", Bytes{0xA5, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, -20},
        {"short", Bytes{0xA4, 0x00, 0x01}, 0, -20},
        {"short for crc", Bytes{0xA4, 0x00, 0x01, 0x02, 0x11}, 2, -20},
        {"reliable short", Bytes(rel.begin(), rel.begin() + 15), 0, -20},
        {"crc16 mismatch", Bytes{0xA5, 0x00, 0x00, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05, 0xAA, 0x00, 0x68}, 1, -22},
        {"crc32c mismatch", Bytes{0xA4, 0x00, 0x01, 0x02, 0x11, 0x00, 0x23, 0x45, 0xF8, 0x7F, 0x05}, 2, -22},
        {"crc kind 3", unrel, 3, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qn_frame_view_t v{};
        // A sentinel in the view shows that a failing decode writes none of its fields.
        v.msg_id = 0x7777;
        EXPECT_EQ(qn_frame_decode(c.raw.data(), c.raw.size(), c.crc, &v), c.rc);
        EXPECT_EQ(v.msg_id, 0x7777);  // untouched on failure
    }
    qn_frame_view_t v{};
    EXPECT_EQ(qn_frame_decode(nullptr, 4, 0, &v), -1);
    EXPECT_EQ(qn_frame_decode(unrel.data(), unrel.size(), 0, nullptr), -1);
    // A reliable sequence of 0 is valid.
    const Bytes seq0 = {0xA5, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0};
    EXPECT_EQ(qn_frame_decode(seq0.data(), seq0.size(), 0, &v), 0);
    EXPECT_EQ(v.seq, 0u);
    EXPECT_EQ(v.payload_len, 0u);
}

TEST(Frame, ValidateHeaderRules) {
    // Each of the three headers passes; every check below changes one field of a copy.
    qn_frame_header_t ok_unrel{0xA4, 0, 1, 4, 1, 0, 0, 0, 5, 10};
    qn_frame_header_t ok_rel{0xA5, 0, 1, 16, 1, 1, 9, 0, 5, 10};
    qn_frame_header_t ok_ack{0xA6, 0, 1, 16, 2, 0, 9, 3, 0, 0};
    EXPECT_EQ(qn_frame_validate_header(&ok_unrel), 0);
    EXPECT_EQ(qn_frame_validate_header(&ok_rel), 0);
    EXPECT_EQ(qn_frame_validate_header(&ok_ack), 0);
    EXPECT_EQ(qn_frame_validate_header(nullptr), -1);
    auto h = ok_unrel;
    h.payload_len = 2049;
    EXPECT_EQ(qn_frame_validate_header(&h), -23);
    h = ok_unrel;
    h.session = 1;
    // An unreliable header may carry no session.
    EXPECT_EQ(qn_frame_validate_header(&h), -20);
    h = ok_unrel;
    h.header_len = 16;
    // The header length must match the kind and the reliable flag: 4 for unreliable data, and 16
    // for reliable data and acks.
    EXPECT_EQ(qn_frame_validate_header(&h), -20);
    h = ok_rel;
    h.header_len = 4;
    EXPECT_EQ(qn_frame_validate_header(&h), -20);
    h = ok_ack;
    h.reliable = 1;
    EXPECT_EQ(qn_frame_validate_header(&h), -20);
    h = ok_ack;
    h.kind = 9;
    EXPECT_EQ(qn_frame_validate_header(&h), -3);
    h = ok_ack;
    h.version = 2;
    EXPECT_EQ(qn_frame_validate_header(&h), -40);
}

TEST(Frame, SizeFunctions) {
    // The arguments are CRC kind then framing: 16 header bytes + the CRC length + 2 bytes for COBS
    // or for the length prefix, and 0 for raw. So (0,0) gives 18 and (1,2) gives 16 + 2 + 2 = 20.
    EXPECT_EQ(qn_frame_encode_overhead(0, 0), 18u);
    EXPECT_EQ(qn_frame_encode_overhead(1, 2), 20u);
    EXPECT_EQ(qn_frame_encode_overhead(2, 1), 20u);
    EXPECT_EQ(qn_frame_encode_overhead(3, 0), 0u);
    EXPECT_EQ(qn_frame_encode_overhead(0, 3), 0u);
    // Raw size is payload + 16 + CRC length: 256 gives 272, and 276 with CRC-32C.
    EXPECT_EQ(qn_frame_raw_size(256, 0), 272u);
    EXPECT_EQ(qn_frame_raw_size(256, 2), 276u);
    EXPECT_EQ(qn_frame_raw_size(256, 3), 0u);
    // A size that would overflow gives 0, the same as an unknown CRC kind.
    EXPECT_EQ(qn_frame_raw_size(SIZE_MAX - 3, 0), 0u);
    EXPECT_EQ(qn_frame_overhead(0), 16u);
    EXPECT_EQ(qn_frame_overhead(1), 18u);
    EXPECT_EQ(qn_frame_overhead(2), 20u);
    EXPECT_EQ(qn_frame_overhead(3), 0u);
    // The arguments are kind and reliable: unreliable data has a 4-byte header and reliable data
    // or an ack a 16-byte one, while a reliable ack gives 0.
    EXPECT_EQ(qn_frame_packet_header_size(1, 0), 4u);
    EXPECT_EQ(qn_frame_packet_header_size(1, 1), 16u);
    EXPECT_EQ(qn_frame_packet_header_size(2, 0), 16u);
    EXPECT_EQ(qn_frame_packet_header_size(2, 1), 0u);
    EXPECT_EQ(qn_frame_packet_header_size(3, 0), 0u);
}

// The zero-copy claim leaves the payload inside the destination; encoding must give the same
// bytes as from a separate buffer, for every framing.
TEST(Frame, EncodesWithPayloadInsideDestination) {
    std::mt19937 rng(3);
    for (uint32_t framing = 0; framing < 3; ++framing) {
        for (uint32_t crc = 0; crc < 3; ++crc) {
            // The lengths cover empty payloads, the 253/254 COBS block boundary and the 2048-byte
            // maximum.
            for (size_t len : {0u, 1u, 7u, 253u, 254u, 300u, 600u, 2048u}) {
                for (int rel = 0; rel < 2; ++rel) {
                    Bytes pl(len);
                    // About one byte in five is zero, so COBS has blocks to split in place.
                    for (auto& b : pl) b = (rng() % 5 == 0) ? 0 : static_cast<uint8_t>(rng());
                    qn_frame_t f{1, crc, static_cast<uint8_t>(rel), 0x0101, 77, 8, pl.data(), len};
                    Bytes expect(2200);
                    size_t en = 0;
                    ASSERT_EQ(qn_frame_encode(&f, framing, expect.data(), expect.size(), &en), 0);
                    expect.resize(en);
                    const size_t hlen = rel ? 16 : 4;
                    // Offset hlen is where raw framing writes the payload and hlen + 2 is where
                    // the length-prefixed form writes it, so the payload may already sit exactly
                    // where it belongs. Offsets 0 and 5 overlap the header, which is written over
                    // it.
                    for (size_t at : {size_t{0}, hlen, hlen + 2, size_t{5}}) {
                        Bytes dst(2200, 0xEE);
                        if (len != 0) std::memcpy(dst.data() + at, pl.data(), len);
                        f.payload = dst.data() + at;
                        size_t n = 0;
                        ASSERT_EQ(qn_frame_encode(&f, framing, dst.data(), dst.size(), &n), 0);
                        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<long>(n)), expect)
                            << "framing " << framing << " crc " << crc << " len " << len
                            << " at " << at;
                    }
                }
            }
        }
    }
}

// Random and mutated bytes: the decoders return a clear code and never read or write outside
// their buffers (the sanitizer build checks the latter).
TEST(Frame, DecodersSurviveRandomAndMutatedInput) {
    std::mt19937 rng(5);
    // All arguments are valid here, so -1 never appears; any code outside these lists fails the
    // test.
    const std::vector<int> frame_codes = {0, -3, -20, -22, -23, -40};
    const std::vector<int> cobs_codes = {0, -11, -21};
    Bytes good(2100);
    for (int iter = 0; iter < 20000; ++iter) {
        Bytes in;
        // Even iterations feed pure noise. Odd ones feed a valid raw frame with one to three
        // flipped bits and sometimes cut it short, which reaches the deeper checks.
        if (iter % 2 == 0) {
            in.resize(rng() % 80);
            for (auto& b : in) b = static_cast<uint8_t>(rng());
        } else {
            Bytes pl(rng() % 40);
            for (auto& b : pl) b = static_cast<uint8_t>(rng());
            const uint32_t crc = rng() % 3;
            qn_frame_t f{1, crc, static_cast<uint8_t>(rng() % 2), 9, 5, 6, pl.data(), pl.size()};
            size_t n = 0;
            ASSERT_EQ(qn_frame_encode(&f, 1, good.data(), good.size(), &n), 0);
            in.assign(good.begin(), good.begin() + static_cast<long>(n));
            const int flips = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < flips; ++k) in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            if (rng() % 4 == 0) in.resize(rng() % (in.size() + 1));
        }
        // Exactly-sized heap copies so that any overrun trips the address sanitizer.
        std::vector<uint8_t> exact(in);
        qn_frame_view_t v{};
        // For empty input a non-null pointer is passed, so the decoder sees a zero length rather
        // than a null argument; the CRC kind is drawn anew, so it may differ from the one used in
        // encoding.
        const int rc = qn_frame_decode(exact.empty() ? good.data() : exact.data(), exact.size(),
                                       rng() % 3, &v);
        EXPECT_NE(std::find(frame_codes.begin(), frame_codes.end(), rc), frame_codes.end()) << rc;
        if (rc == 0) {
            // A frame that decodes must have its payload end inside the input.
            EXPECT_LE(v.payload + v.payload_len, (exact.empty() ? good.data() : exact.data()) + exact.size());
        }
        // A random output size of up to 89 bytes also drives the capacity check (-11).
        std::vector<uint8_t> out(rng() % 90);
        size_t n = 0;
        const int crc = qn_cobs_decode(exact.data(), exact.size(), out.data(), out.size(), &n);
        // Empty input is skipped here because data() may then be null, which is an argument error
        // outside the COBS codes.
        if (!exact.empty()) {
            EXPECT_NE(std::find(cobs_codes.begin(), cobs_codes.end(), crc), cobs_codes.end()) << crc;
            EXPECT_LE(n, out.size());
            // This runs after the checks on the copy, since in-place decoding changes the buffer.
            const int ip = qn_cobs_decode_in_place(exact.data(), exact.size(), &n);
            EXPECT_NE(std::find(cobs_codes.begin(), cobs_codes.end(), ip), cobs_codes.end());
        }
    }
}

}  // namespace
