// Every decoder, view and value, fed random bytes and mutations of valid messages. Inputs are
// exactly sized heap buffers so that the sanitizer build catches any read past the end. Whatever
// decodes must re-encode, and the re-encoding must be a fixed point (the canonical form).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/protocol/message_table.h"

using namespace okp_test;

namespace {

void check_input(const message_ops& m, const std::vector<uint8_t>& input, int& decoded) {
    // Copy into a heap block of exactly the input's size.
    std::unique_ptr<uint8_t[]> data(new uint8_t[input.size() ? input.size() : 1]);
    if (!input.empty()) std::memcpy(data.get(), input.data(), input.size());
    record_buffer view, value;
    const okp_arm_codec_status st = m.decode(data.get(), input.size(), view.bytes);
    ASSERT_GE(st, OKP_ARM_CODEC_OK);
    ASSERT_LE(st, OKP_ARM_CODEC_MISSING_REQUIRED);
    ASSERT_EQ(m.value_decode(data.get(), input.size(), value.bytes), st);
    if (st != OKP_ARM_CODEC_OK) return;
    ++decoded;
    const auto once = encode(m, view.bytes);
    ASSERT_FALSE(once.empty()) << "a decoded view must encode";
    EXPECT_LE(once.size(), input.size());  // unknown fields dropped, nothing added
    record_buffer again;
    ASSERT_EQ(m.decode(once.data(), once.size(), again.bytes), OKP_ARM_CODEC_OK);
    EXPECT_TRUE(views_equal(m.descriptor, view.bytes, again.bytes));
    EXPECT_EQ(encode(m, again.bytes), once);
    uint8_t buf[512];
    uint64_t n = 0;
    ASSERT_EQ(m.value_encode(value.bytes, buf, sizeof buf, &n), OKP_ARM_CODEC_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), once);
}

}  // namespace

TEST(Fuzz, RandomBytesIntoEveryDecoder) {
    std::mt19937_64 rng(0x5eed);
    for (const message_ops& m : all_messages()) {
        SCOPED_TRACE(m.name);
        int decoded = 0;
        for (int i = 0; i < 1500; ++i) {
            std::vector<uint8_t> input(rng() % 260);
            for (auto& b : input) b = static_cast<uint8_t>(rng());
            check_input(m, input, decoded);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(Fuzz, MutatedMessagesIntoEveryDecoder) {
    for (const message_ops& m : all_messages()) {
        SCOPED_TRACE(m.name);
        view_filler fill(m.id * 7919ull);
        int decoded = 0;
        for (int i = 0; i < 3000; ++i) {
            record_buffer view{};
            if (i % 2) fill.widest(m.descriptor, view.bytes);
            else fill.random(m.descriptor, view.bytes);
            const auto valid = encode(m, view.bytes);
            ASSERT_FALSE(valid.empty());
            if (i % 100 == 0) check_input(m, valid, decoded);
            check_input(m, mutate(valid, fill.rng()), decoded);
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(decoded, 0);  // some mutations keep the message valid
    }
}
