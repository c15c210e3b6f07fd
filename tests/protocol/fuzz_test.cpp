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

std::vector<uint8_t> mutate(std::vector<uint8_t> b, std::mt19937_64& rng) {
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        const size_t at = b.empty() ? 0 : rng() % b.size();
        switch (rng() % 7) {
        case 0:
            if (!b.empty()) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            if (!b.empty()) b[at] = static_cast<uint8_t>(rng());
            break;
        case 2:
            b.resize(at);  // truncate
            break;
        case 3:
            b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
            break;
        case 4:
            if (!b.empty()) b.erase(b.begin() + static_cast<long>(at));
            break;
        case 5: {  // repeat a slice: duplicate fields
            const size_t len = 1 + rng() % 12;
            const size_t end = std::min(b.size(), at + len);
            std::vector<uint8_t> slice(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(end));
            b.insert(b.begin() + static_cast<long>(at), slice.begin(), slice.end());
            break;
        }
        default:  // a length or varint byte at an extreme
            if (!b.empty()) b[at] = (rng() & 1) ? 0xFF : 0x80;
            break;
        }
    }
    return b;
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
