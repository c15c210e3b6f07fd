// Test support: every arm message's named functions (codecs, value records, sender) behind one
// type-erased record, so that a test can run a table over all 54, and descriptor-driven view
// fillers.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "protocol/okp_arm_send.h"
#include "protocol/okp_arm_values.h"

namespace okp_test {

struct message_ops {
    const char* name;
    uint16_t id;
    const okp_arm_message_descriptor* descriptor;
    size_t view_size;
    size_t value_size;
    void (*clear)(void* view);
    uint64_t (*encoded_size)(const void* view);
    okp_arm_codec_status (*encode)(const void* view, uint8_t* buf, uint64_t cap, uint64_t* out);
    okp_arm_codec_status (*decode)(const uint8_t* data, uint64_t len, void* view);
    void (*value_clear)(void* value);
    okp_arm_codec_status (*value_from_view)(const void* view, void* value);
    okp_arm_codec_status (*value_to_view)(const void* value, void* view);
    uint64_t (*value_encoded_size)(const void* value);
    okp_arm_codec_status (*value_encode)(const void* value, uint8_t* buf, uint64_t cap, uint64_t* out);
    okp_arm_codec_status (*value_decode)(const uint8_t* data, uint64_t len, void* value);
    okp_arm_send_result (*send)(qn_ctx* ctx, const void* view, int32_t mode, uint32_t now);
};

// All 54, in catalogue order.
const std::vector<message_ops>& all_messages();

// Storage for a view or value of any message, suitably aligned.
struct record_buffer {
    alignas(16) uint8_t bytes[1024];
};

// Fills a view through its descriptor. Strings point into storage the filler owns, so the
// filler must outlive the views it filled.
class view_filler {
public:
    explicit view_filler(uint64_t seed) : rng_(seed) {}

    // Every field present and at its widest: unsigned values all ones, signed and enum values at
    // their most negative (the widest zigzag), strings of 31 bytes, floats non-zero.
    void widest(const okp_arm_message_descriptor* d, void* view);

    // Random valid content: required fields present, optional ones at random, bools 0 or 1,
    // strings of random valid UTF-8 up to their limit, arbitrary float bits.
    void random(const okp_arm_message_descriptor* d, void* view);

    std::mt19937_64& rng() { return rng_; }

private:
    const char* keep(std::string s);
    std::mt19937_64 rng_;
    std::vector<std::unique_ptr<std::string>> strings_;
};

// Field-by-field equality of two views through the descriptor (strings by content, absent
// fields ignored).
bool views_equal(const okp_arm_message_descriptor* d, const void* a, const void* b);

std::vector<uint8_t> encode(const message_ops& m, const void* view);

// One to four random edits of a valid encoding: bit flips, byte changes, truncation, inserted and
// removed bytes, a repeated slice (duplicate fields), length and varint bytes at an extreme.
std::vector<uint8_t> mutate(std::vector<uint8_t> b, std::mt19937_64& rng);

}  // namespace okp_test
