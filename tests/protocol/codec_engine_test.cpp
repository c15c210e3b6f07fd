// The codec engine on descriptors written here, covering the types and field kinds that no
// catalogue message uses (repeated fields, bytes, double, 64-bit and small signed integers,
// non-zero defaults) as well as varint, zigzag and UTF-8 rules.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "protocol/okp_arm_codec.h"

using bytes = std::vector<uint8_t>;

namespace {

// Holds one required signed 64-bit field, so any element without it is incomplete.
struct inner_view {
    uint8_t has_a;
    int64_t a;
};

// Each singular value follows its presence byte, while repeated fields use pointer, count and
// capacity and carry no presence byte.
struct all_view {
    uint8_t has_s8;
    int8_t s8;
    uint8_t has_s16;
    int16_t s16;
    uint8_t has_s64;
    int64_t s64;
    uint8_t has_u64;
    uint64_t u64;
    uint8_t has_d;
    double d;
    uint8_t has_raw;
    okp_arm_str_view raw;
    uint8_t has_name;
    okp_arm_str_view name;
    uint8_t has_u32;
    uint32_t u32;
    uint8_t has_flag;
    uint8_t flag;
    // Points at storage the caller owns; decoding fills it up to nums_capacity.
    uint32_t* nums;  // repeated uint32
    uint64_t nums_count;
    uint64_t nums_capacity;
    uint8_t has_pair;
    double pair[2];
    inner_view* inners;  // repeated message
    uint64_t inners_count;
    uint64_t inners_capacity;
};

// Any descriptor member not set here stays zero, so the field is optional and has no default.
okp_arm_field_descriptor single(uint16_t tag, uint8_t type, uint64_t value, uint64_t presence,
                                uint64_t size) {
    okp_arm_field_descriptor f{};
    f.tag = tag;
    f.kind = OKP_ARM_FIELD_SINGULAR;
    f.type = type;
    f.value_offset = value;
    f.presence_offset = presence;
    f.element_size = size;
    return f;
}

// The lambda lets required be set inside a const array initializer.
const okp_arm_field_descriptor k_inner_fields[] = {
    [] {
        auto f = single(1, OKP_ARM_TYPE_S64, offsetof(inner_view, a), offsetof(inner_view, has_a), 8);
        f.required = 1;
        return f;
    }(),
};
const okp_arm_message_descriptor k_inner = {k_inner_fields, 1};

// The order is fixed: index 8 is pair and index 0 is s8, which the tests below change through
// fields[8] and fields[0]. Tag 8 is skipped and tags 20 and 3000 test longer keys.
std::vector<okp_arm_field_descriptor> all_fields() {
    std::vector<okp_arm_field_descriptor> v;
    v.push_back(single(1, OKP_ARM_TYPE_S8, offsetof(all_view, s8), offsetof(all_view, has_s8), 1));
    v.back().default_signed = -3;
    v.push_back(single(2, OKP_ARM_TYPE_S16, offsetof(all_view, s16), offsetof(all_view, has_s16), 2));
    v.push_back(single(3, OKP_ARM_TYPE_S64, offsetof(all_view, s64), offsetof(all_view, has_s64), 8));
    v.push_back(single(4, OKP_ARM_TYPE_U64, offsetof(all_view, u64), offsetof(all_view, has_u64), 8));
    v.push_back(single(5, OKP_ARM_TYPE_DOUBLE, offsetof(all_view, d), offsetof(all_view, has_d), 8));
    v.push_back(single(6, OKP_ARM_TYPE_BYTES, offsetof(all_view, raw), offsetof(all_view, has_raw), 16));
    v.back().max_length = 4;
    v.push_back(single(7, OKP_ARM_TYPE_STRING, offsetof(all_view, name), offsetof(all_view, has_name), 16));
    v.back().default_data = "dflt";
    // For the string default, default_unsigned holds the length of "dflt".
    v.back().default_unsigned = 4;
    okp_arm_field_descriptor nums{};
    nums.tag = 9;
    nums.kind = OKP_ARM_FIELD_REPEATED;
    nums.type = OKP_ARM_TYPE_U32;
    nums.value_offset = offsetof(all_view, nums);
    nums.count_offset = offsetof(all_view, nums_count);
    nums.capacity_offset = offsetof(all_view, nums_capacity);
    nums.element_size = 4;
    v.push_back(nums);
    okp_arm_field_descriptor pair{};
    pair.tag = 10;
    pair.kind = OKP_ARM_FIELD_FIXED_ARRAY;
    pair.type = OKP_ARM_TYPE_DOUBLE;
    pair.value_offset = offsetof(all_view, pair);
    pair.presence_offset = offsetof(all_view, has_pair);
    pair.element_size = 8;
    pair.array_length = 2;
    v.push_back(pair);
    // Copying nums carries over the repeated kind before the fields that differ are replaced.
    okp_arm_field_descriptor inners = nums;
    inners.tag = 11;
    inners.type = OKP_ARM_TYPE_MESSAGE;
    inners.value_offset = offsetof(all_view, inners);
    inners.count_offset = offsetof(all_view, inners_count);
    inners.capacity_offset = offsetof(all_view, inners_capacity);
    inners.element_size = sizeof(inner_view);
    inners.message = &k_inner;
    v.push_back(inners);
    v.push_back(single(20, OKP_ARM_TYPE_U32, offsetof(all_view, u32), offsetof(all_view, has_u32), 4));
    v.back().default_unsigned = 0x100000005ull;  // truncated to 5
    v.push_back(single(3000, OKP_ARM_TYPE_BOOL, offsetof(all_view, flag), offsetof(all_view, has_flag), 1));
    v.back().default_unsigned = 9;  // any non-zero default is true
    return v;
}

// desc points into fields, so a test may alter fields[i] and the engine sees the change; fields
// must be declared before desc for that pointer to be valid.
class Engine : public ::testing::Test {
protected:
    std::vector<okp_arm_field_descriptor> fields = all_fields();
    okp_arm_message_descriptor desc{fields.data(), fields.size()};
    uint32_t nums[4] = {};
    inner_view inners[2] = {};
    all_view v{};

    // Storage is attached after construction; clear leaves it attached, as the first test checks.
    void SetUp() override {
        v.nums = nums;
        v.nums_capacity = 4;
        v.inners = inners;
        v.inners_capacity = 2;
    }

    // The buffer gets one spare byte, and the cursor must stop exactly at size, which proves
    // encode writes what encoded_size promised.
    bytes enc() {
        uint64_t size = 0;
        EXPECT_EQ(okp_arm_codec_encoded_size(&desc, &v, &size), OKP_ARM_CODEC_OK);
        bytes out(size + 1);
        uint8_t* c = out.data();
        EXPECT_EQ(okp_arm_codec_encode(&desc, &v, &c), OKP_ARM_CODEC_OK);
        EXPECT_EQ(static_cast<uint64_t>(c - out.data()), size);
        out.resize(size);
        return out;
    }

    // Decodes into the fixture's view v, replacing what it held.
    okp_arm_codec_status dec(const bytes& in) {
        const bytes copy(in);  // exact size for the sanitizers
        return okp_arm_codec_decode(&desc, copy.data(), copy.size(), &v);
    }
};

}  // namespace

TEST_F(Engine, ClearSetsDefaultsAndKeepsRepeatedStorage) {
    // Fills every byte from has_s8 through flag, padding included, with 0xFF so that clear has to
    // reset each singular field.
    std::memset(&v.has_s8, 0xFF, offsetof(all_view, nums));
    v.nums_count = 3;
    v.has_pair = 1;
    v.pair[0] = 7;
    okp_arm_codec_clear(&desc, &v);
    EXPECT_EQ(v.has_s8, 0);
    EXPECT_EQ(v.s8, -3);
    EXPECT_EQ(v.s16, 0);
    EXPECT_EQ(v.u32, 5u);
    EXPECT_EQ(v.flag, 1);
    EXPECT_EQ(v.raw.data, nullptr);
    EXPECT_EQ(v.raw.len, 0u);
    EXPECT_EQ(std::string(v.name.data, v.name.len), "dflt");
    EXPECT_EQ(v.d, 0.0);
    EXPECT_EQ(v.has_pair, 0);
    EXPECT_EQ(v.pair[0], 0.0);
    EXPECT_EQ(v.nums_count, 0u);
    EXPECT_EQ(v.nums, nums);
    EXPECT_EQ(v.nums_capacity, 4u);
    // Null arguments return without touching anything.
    okp_arm_codec_clear(nullptr, &v);
    okp_arm_codec_clear(&desc, nullptr);
}

TEST_F(Engine, SignedValuesTravelZigzagged) {
    okp_arm_codec_clear(&desc, &v);
    // -128 zigzags to 255, which is the varint FF 01; 127 becomes 254, giving FE 01.
    v.has_s8 = 1, v.s8 = -128;
    EXPECT_EQ(enc(), (bytes{0x08, 0xFF, 0x01}));
    v.s8 = 127;
    EXPECT_EQ(enc(), (bytes{0x08, 0xFE, 0x01}));
    v.has_s8 = 0;
    v.has_s16 = 1, v.s16 = INT16_MIN;
    // INT16_MIN zigzags to 65535, giving FF FF 03; -1 becomes 1; INT64_MIN becomes 2^64−1, which
    // takes ten bytes.
    EXPECT_EQ(enc(), (bytes{0x10, 0xFF, 0xFF, 0x03}));
    v.has_s16 = 0;
    v.has_s64 = 1, v.s64 = -1;
    EXPECT_EQ(enc(), (bytes{0x18, 0x01}));
    v.s64 = INT64_MIN;
    EXPECT_EQ(enc(), (bytes{0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

    // One-byte and longer encodings alike are zigzag-decoded.
    ASSERT_EQ(dec({0x08, 0x03}), OKP_ARM_CODEC_OK);
    EXPECT_EQ(v.s8, -2);
    ASSERT_EQ(dec({0x08, 0xFF, 0x01}), OKP_ARM_CODEC_OK);
    EXPECT_EQ(v.s8, -128);
    EXPECT_EQ(dec({0x08, 0x80, 0x02}), OKP_ARM_CODEC_OVERFLOW);  // 256 > sint8's 255
    ASSERT_EQ(dec({0x10, 0xFF, 0xFF, 0x03}), OKP_ARM_CODEC_OK);
    EXPECT_EQ(v.s16, INT16_MIN);
    // 0x80 0x80 0x04 is 65536, one more than the largest zigzagged sint16.
    EXPECT_EQ(dec({0x10, 0x80, 0x80, 0x04}), OKP_ARM_CODEC_OVERFLOW);
    ASSERT_EQ(dec({0x18, 0x05}), OKP_ARM_CODEC_OK);
    // 5 decodes to −3.
    EXPECT_EQ(v.s64, -3);
    ASSERT_EQ(dec({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), OKP_ARM_CODEC_OK);
    EXPECT_EQ(v.s64, INT64_MIN);
}

TEST_F(Engine, WideUnsignedDoubleBytesAndLongKeys) {
    okp_arm_codec_clear(&desc, &v);
    v.has_u64 = 1, v.u64 = ~0ull;
    v.has_d = 1, v.d = 1.0;
    v.has_raw = 1, v.raw = {"\xC0\x80", 2};  // bytes are not UTF-8 checked
    v.has_name = 1, v.name = {"", 0};
    v.has_u32 = 1, v.u32 = 1;
    v.has_flag = 1, v.flag = 0;
    // 0x20 is tag 4 as a varint, 0x29 tag 5 as 64-bit, 0x32 and 0x3A tags 6 and 7 as
    // length-delimited. Tag 3000 gives 3000 × 8 = 24000, the varint C0 BB 01. The empty name and
    // the false flag are still written because presence, not value, decides what is emitted.
    const bytes expected = {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                            0x29, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0,  // double 1.0, big-endian
                            0x32, 0x02, 0xC0, 0x80, 0x3A, 0x00,
                            0xA0, 0x01, 0x01,                    // tag 20: two-byte key
                            0xC0, 0xBB, 0x01, 0x00};             // tag 3000: three-byte key
    EXPECT_EQ(enc(), expected);
    // Copying v gives back the repeated storage pointers it needs.
    all_view back = v;
    ASSERT_EQ(okp_arm_codec_decode(&desc, expected.data(), expected.size(), &back), OKP_ARM_CODEC_OK);
    EXPECT_EQ(back.u64, ~0ull);
    EXPECT_EQ(back.d, 1.0);
    EXPECT_EQ(back.raw.len, 2u);
    EXPECT_EQ(back.flag, 0);
    v.raw = {"12345", 5};  // above max_length 4
    uint64_t size = 0;
    EXPECT_EQ(okp_arm_codec_encoded_size(&desc, &v, &size), OKP_ARM_CODEC_INVALID);
    // A length of 5 is above max_length, so the decoder refuses it too.
    EXPECT_EQ(dec({0x32, 0x05, 1, 2, 3, 4, 5}), OKP_ARM_CODEC_INVALID);
}

TEST_F(Engine, RepeatedFieldsWriteOneKeyPerElement) {
    okp_arm_codec_clear(&desc, &v);
    v.has_flag = 0;
    nums[0] = 1, nums[1] = 300, nums[2] = 0;
    v.nums_count = 3;
    inners[0] = {1, -1};
    v.inners_count = 1;
    // Each element gets its own 0x48 key (tag 9); 300 encodes as AC 02. The inner element is 0x5A,
    // length 2, then 08 01, which is a = −1 zigzagged.
    EXPECT_EQ(enc(), (bytes{0x48, 0x01, 0x48, 0xAC, 0x02, 0x48, 0x00, 0x5A, 0x02, 0x08, 0x01}));

    // A count above the capacity, or a count with no storage, is invalid before any byte is
    // written.
    v.nums_count = 5;  // above the capacity
    uint64_t size = 0;
    EXPECT_EQ(okp_arm_codec_encoded_size(&desc, &v, &size), OKP_ARM_CODEC_INVALID);
    v.nums_count = 1;
    v.nums = nullptr;
    EXPECT_EQ(okp_arm_codec_encoded_size(&desc, &v, &size), OKP_ARM_CODEC_INVALID);
    v.nums = nums;

    // Decoding appends in arrival order and refuses an element past the capacity.
    ASSERT_EQ(dec({0x48, 0x07, 0x48, 0x08, 0x5A, 0x02, 0x08, 0x04}), OKP_ARM_CODEC_OK);
    EXPECT_EQ(v.nums_count, 2u);
    EXPECT_EQ(nums[0], 7u);
    EXPECT_EQ(nums[1], 8u);
    EXPECT_EQ(v.inners_count, 1u);
    EXPECT_EQ(inners[0].a, 2);
    // The fifth element does not fit the capacity of 4.
    EXPECT_EQ(dec({0x48, 1, 0x48, 2, 0x48, 3, 0x48, 4, 0x48, 5}), OKP_ARM_CODEC_NO_SPACE);
    // A repeated sub-message must be complete.
    EXPECT_EQ(dec({0x5A, 0x00}), OKP_ARM_CODEC_MISSING_REQUIRED);
    v.inners = nullptr;
    // An element that arrives with no storage to put it in is refused.
    EXPECT_EQ(dec({0x5A, 0x02, 0x08, 0x04}), OKP_ARM_CODEC_INVALID);
}

TEST_F(Engine, FixedArrayOfDoubles) {
    okp_arm_codec_clear(&desc, &v);
    v.has_flag = 0;
    v.has_pair = 1;
    v.pair[0] = 1.0;
    v.pair[1] = -2.0;
    // One 0x52 key (tag 10), a length of 16 = 2 × 8, then two big-endian doubles; a length of 8
    // does not match the array and is malformed.
    const bytes expected = {0x52, 0x10, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(enc(), expected);
    ASSERT_EQ(dec(expected), OKP_ARM_CODEC_OK);
    EXPECT_EQ(v.pair[1], -2.0);
    EXPECT_EQ(dec({0x52, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}), OKP_ARM_CODEC_MALFORMED);
}

TEST_F(Engine, StoredBoolAboveOneIsInvalidInSizeAndEncode) {
    okp_arm_codec_clear(&desc, &v);
    // Only 0 and 1 are valid stored bools, so the encoder checks the byte rather than testing it
    // for non-zero.
    v.has_flag = 1;
    for (uint8_t bad : {uint8_t{2}, uint8_t{128}}) {
        v.flag = bad;
        uint64_t size = 0;
        EXPECT_EQ(okp_arm_codec_encoded_size(&desc, &v, &size), OKP_ARM_CODEC_INVALID);
        uint8_t buf[64];
        uint8_t* c = buf;
        EXPECT_EQ(okp_arm_codec_encode(&desc, &v, &c), OKP_ARM_CODEC_INVALID);
    }
    // The same rule applies on decode: tag 3000 carrying 128 as a two-byte varint is refused.
    EXPECT_EQ(dec({0xC0, 0xBB, 0x01, 0x80, 0x01}), OKP_ARM_CODEC_INVALID);  // 128 over two bytes
}

TEST_F(Engine, InconsistentArrayDescriptorIsRefusedRatherThanOverrun) {
    // element_size disagreeing with the element type's width would make the length prefix
    // disagree with the bytes written, and decoding write past the array.
    fields[8].element_size = 4;
    okp_arm_codec_clear(&desc, &v);
    v.has_flag = 0;
    v.has_pair = 1;
    uint64_t size = 0;
    EXPECT_EQ(okp_arm_codec_encoded_size(&desc, &v, &size), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(dec({0x52, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}), OKP_ARM_CODEC_INVALID);
    // The width now matches again, so the remaining failure comes from the element type alone.
    fields[8].element_size = 8;
    fields[8].type = OKP_ARM_TYPE_U64;  // not an array element type
    v.has_pair = 1;  // the failed decode cleared the view
    EXPECT_EQ(okp_arm_codec_encoded_size(&desc, &v, &size), OKP_ARM_CODEC_INVALID);
}

TEST_F(Engine, NullArgumentsAndInvalidTypes) {
    uint64_t size = 0;
    // A null descriptor, view, size pointer, cursor pointer or input with non-zero length is
    // refused as INVALID.
    EXPECT_EQ(okp_arm_codec_encoded_size(nullptr, &v, &size), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(okp_arm_codec_encoded_size(&desc, nullptr, &size), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(okp_arm_codec_encoded_size(&desc, &v, nullptr), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(okp_arm_codec_encode(&desc, &v, nullptr), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(okp_arm_codec_decode(&desc, nullptr, 1, &v), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(okp_arm_codec_decode(&desc, nullptr, 0, nullptr), OKP_ARM_CODEC_INVALID);
    // The view size helper signals failure with UINT64_MAX.
    EXPECT_EQ(okp_arm_view_encoded_size(&desc, nullptr), UINT64_MAX);
    // The type codes set here are values the engine must refuse for this field, both when sizing
    // and when decoding.
    fields[0].type = 2;
    okp_arm_codec_clear(&desc, &v);
    v.has_s8 = 1;
    EXPECT_EQ(okp_arm_codec_encoded_size(&desc, &v, &size), OKP_ARM_CODEC_INVALID);
    EXPECT_EQ(dec({0x08, 0x01}), OKP_ARM_CODEC_INVALID);
    fields[0].type = 20;
    EXPECT_EQ(dec({0x08, 0x01}), OKP_ARM_CODEC_INVALID);
}

// The valid rows sit at encoding boundaries, up to U+10FFFF. The invalid rows cover stray
// continuation bytes, overlong forms, surrogates, values past U+10FFFF, bytes never used in UTF-8,
// and truncated sequences.
TEST(Utf8, WellFormedTable) {
    struct row {
        bytes text;
        bool ok;
    } rows[] = {
        {{}, true},
        {{0x00}, true},
        {{'a', 'b'}, true},
        {{0xC2, 0x80}, true},
        {{0xDF, 0xBF}, true},
        {{0xE0, 0xA0, 0x80}, true},
        {{0xED, 0x9F, 0xBF}, true},
        {{0xEF, 0xBF, 0xBF}, true},
        {{0xF0, 0x90, 0x80, 0x80}, true},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},
        {{0x80}, false},
        {{0xC0, 0x80}, false},
        {{0xC1, 0xBF}, false},
        {{0xC2}, false},
        {{0xC2, 0x41}, false},
        {{0xE0, 0x9F, 0xBF}, false},
        {{0xED, 0xA0, 0x80}, false},
        {{0xE1, 0x80}, false},
        {{0xF0, 0x8F, 0xBF, 0xBF}, false},
        {{0xF4, 0x90, 0x80, 0x80}, false},
        {{0xF5, 0x80, 0x80, 0x80}, false},
        {{0xFF}, false},
        {{0xF0, 0x90, 0x80}, false},
        {{'a', 0xE2, 0x82}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.text));
        // The copy has exactly the row's length, so a read past the end is caught.
        const bytes copy(r.text);
        EXPECT_EQ(okp_arm_codec_utf8_validate(copy.data(), copy.size()), r.ok);
    }
}
