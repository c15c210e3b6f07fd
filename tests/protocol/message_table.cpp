/*
 * Builds one table of type-erased codec operations per catalogue message, plus the
 * descriptor-driven helpers the protocol tests use to fill, compare, encode and mutate message
 * views. Each table entry comes from expanding the catalogue list through a macro, so its lambdas
 * cast void pointers back to that message's own view and value types. The helpers never know a
 * view's type: they walk the message descriptor, reach each field through its presence offset and
 * value offset, and recurse into nested messages. view_filler owns the strings it puts into views,
 * so those views stay usable only while the filler lives.
 */
#include "tests/protocol/message_table.h"

#include <algorithm>
#include <cstring>

namespace okp_test {

// Built once, on the first call, as a function-local static. Entries appear in catalogue order,
// which is the order the tests rely on when they index the table by message number.
const std::vector<message_ops>& all_messages() {
    static const std::vector<message_ops> table = {
#define OKP_ARM_MESSAGE(N, NAME, ID, KIND, FIELDS, MAX)                                                    \
    {#NAME,                                                                                               \
     ID,                                                                                                  \
     &okp_arm_##NAME##_descriptor,                                                                        \
     sizeof(NAME##_view),                                                                                 \
     sizeof(NAME##_value),                                                                                \
     [](void* v) { NAME##_clear(static_cast<NAME##_view*>(v)); },                                         \
     [](const void* v) { return NAME##_encoded_size(static_cast<const NAME##_view*>(v)); },               \
     [](const void* v, uint8_t* b, uint64_t c, uint64_t* o) {                                             \
         return NAME##_encode(static_cast<const NAME##_view*>(v), b, c, o);                               \
     },                                                                                                   \
     [](const uint8_t* d, uint64_t n, void* v) { return NAME##_decode(d, n, static_cast<NAME##_view*>(v)); }, \
     [](void* r) { NAME##_value_clear(static_cast<NAME##_value*>(r)); },                                  \
     [](const void* v, void* r) {                                                                         \
         return NAME##_value_from_view(static_cast<const NAME##_view*>(v), static_cast<NAME##_value*>(r)); \
     },                                                                                                   \
     [](const void* r, void* v) {                                                                         \
         return NAME##_value_to_view(static_cast<const NAME##_value*>(r), static_cast<NAME##_view*>(v));  \
     },                                                                                                   \
     [](const void* r) { return NAME##_value_encoded_size(static_cast<const NAME##_value*>(r)); },        \
     [](const void* r, uint8_t* b, uint64_t c, uint64_t* o) {                                             \
         return NAME##_value_encode(static_cast<const NAME##_value*>(r), b, c, o);                        \
     },                                                                                                   \
     [](const uint8_t* d, uint64_t n, void* r) {                                                          \
         return NAME##_value_decode(d, n, static_cast<NAME##_value*>(r));                                 \
     },                                                                                                   \
     [](qn_ctx* c, const void* v, int32_t mode, uint32_t now) {                                           \
         return okp_arm_##NAME##_send(c, static_cast<const NAME##_view*>(v), mode, now);                  \
     }},
#include "protocol/okp_arm_catalogue.def"
    };
    return table;
}

namespace {

// memcpy can write into any byte offset of a view without alignment or aliasing concerns; get
// below reads back the same way.
template <typename T>
void put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

template <typename T>
T get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Width in bytes that a scalar field takes in a view. Any type not listed falls to 8, which covers
// the 64-bit types that reach this switch.
uint64_t scalar_width(uint8_t type) {
    switch (type) {
    case OKP_ARM_TYPE_BOOL:
    case OKP_ARM_TYPE_U8:
    case OKP_ARM_TYPE_S8: return 1;
    case OKP_ARM_TYPE_U16:
    case OKP_ARM_TYPE_S16: return 2;
    case OKP_ARM_TYPE_U32:
    case OKP_ARM_TYPE_S32:
    case OKP_ARM_TYPE_ENUM:
    case OKP_ARM_TYPE_FIXED32:
    case OKP_ARM_TYPE_FLOAT: return 4;
    default: return 8;
    }
}

}  // namespace

// Each string is heap-allocated behind a unique_ptr, so when a later push_back moves the vector,
// the characters behind the returned pointer stay where they are.
const char* view_filler::keep(std::string s) {
    strings_.push_back(std::make_unique<std::string>(std::move(s)));
    return strings_.back()->data();
}

// Makes every field present and gives it its extreme value, so that encoding reaches its largest
// size. Unsigned fields get all ones, signed fields and enums their minimum, strings their full
// length, and arrays and other fixed-width types a 0x5A pattern.
void view_filler::widest(const okp_arm_message_descriptor* d, void* view) {
    auto* v = static_cast<uint8_t*>(view);
    for (uint64_t i = 0; i < d->field_count; ++i) {
        const okp_arm_field_descriptor& f = d->fields[i];
        v[f.presence_offset] = 1;
        uint8_t* p = v + f.value_offset;
        if (f.kind == OKP_ARM_FIELD_FIXED_ARRAY) {
            std::memset(p, 0x5A, f.array_length * f.element_size);
            continue;
        }
        switch (f.type) {
        case OKP_ARM_TYPE_BOOL: *p = 1; break;
        case OKP_ARM_TYPE_U8: *p = 0xFF; break;
        case OKP_ARM_TYPE_U16: put<uint16_t>(p, 0xFFFF); break;
        case OKP_ARM_TYPE_U32: put<uint32_t>(p, 0xFFFFFFFFu); break;
        case OKP_ARM_TYPE_U64: put<uint64_t>(p, ~0ull); break;
        case OKP_ARM_TYPE_S8: put<int8_t>(p, INT8_MIN); break;
        case OKP_ARM_TYPE_S16: put<int16_t>(p, INT16_MIN); break;
        case OKP_ARM_TYPE_S32:
        case OKP_ARM_TYPE_ENUM: put<int32_t>(p, INT32_MIN); break;
        case OKP_ARM_TYPE_S64: put<int64_t>(p, INT64_MIN); break;
        case OKP_ARM_TYPE_STRING:
        case OKP_ARM_TYPE_BYTES: {
            // A max_length of 0 falls back to 31 bytes.
            const uint64_t n = f.max_length ? f.max_length : 31;
            put(p, okp_arm_str_view{keep(std::string(n, 'w')), n});
            break;
        }
        // Nested messages are filled in place through the same descriptor walk.
        case OKP_ARM_TYPE_MESSAGE: widest(f.message, p); break;
        default: std::memset(p, 0x5A, scalar_width(f.type)); break;
        }
    }
}

// Clears the view first, so that the optional fields the dice skip stay absent, then fills the
// remaining fields with random content.
void view_filler::random(const okp_arm_message_descriptor* d, void* view) {
    auto* v = static_cast<uint8_t*>(view);
    okp_arm_codec_clear(d, view);
    for (uint64_t i = 0; i < d->field_count; ++i) {
        const okp_arm_field_descriptor& f = d->fields[i];
        // Required fields are always set; optional ones are skipped about one time in three.
        if (!f.required && rng_() % 3 == 0) continue;
        v[f.presence_offset] = static_cast<uint8_t>(1 + rng_() % 3);  // any non-zero is present
        uint8_t* p = v + f.value_offset;
        if (f.kind == OKP_ARM_FIELD_FIXED_ARRAY) {
            for (uint64_t b = 0; b < f.array_length * f.element_size; ++b) p[b] = static_cast<uint8_t>(rng_());
            continue;
        }
        // A shift of 60 leaves at most four bits, while a shift of 0 keeps all 64.
        const uint64_t r = rng_() >> (rng_() % 64);  // small and large values alike
        switch (f.type) {
        case OKP_ARM_TYPE_BOOL: *p = static_cast<uint8_t>(r & 1); break;
        case OKP_ARM_TYPE_STRING: {
            static const char* fragments[] = {"a", "Z", "0", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " ", "_"};
            std::string s;
            // The length target runs from 0 to max_length bytes. Fragments are whole UTF-8
            // sequences of one to four bytes, and the loop stops at the first one that would pass
            // the target, so the string stays valid UTF-8 and never exceeds the target.
            const uint64_t target = rng_() % (f.max_length + 1);
            for (;;) {
                const std::string fragment = fragments[rng_() % 8];
                if (s.size() + fragment.size() > target) break;
                s += fragment;
            }
            put(p, okp_arm_str_view{keep(s), s.size()});
            break;
        }
        case OKP_ARM_TYPE_MESSAGE: random(f.message, p); break;
        // Copies the first scalar_width bytes of r's object representation, so a narrower field
        // gets only part of r.
        default: {
            uint8_t bytes[8];
            std::memcpy(bytes, &r, 8);
            std::memcpy(p, bytes, scalar_width(f.type));
            break;
        }
        }
    }
}

// Compares two views of one message by walking its descriptor rather than comparing raw memory.
// Padding and the values of absent fields are therefore ignored, and presence counts only as zero
// or non-zero.
bool views_equal(const okp_arm_message_descriptor* d, const void* a, const void* b) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (uint64_t i = 0; i < d->field_count; ++i) {
        const okp_arm_field_descriptor& f = d->fields[i];
        const bool px = x[f.presence_offset] != 0, py = y[f.presence_offset] != 0;
        if (px != py) return false;
        if (!px) continue;
        const uint8_t* p = x + f.value_offset;
        const uint8_t* q = y + f.value_offset;
        if (f.kind == OKP_ARM_FIELD_FIXED_ARRAY) {
            if (std::memcmp(p, q, f.array_length * f.element_size) != 0) return false;
        } else if (f.type == OKP_ARM_TYPE_STRING || f.type == OKP_ARM_TYPE_BYTES) {
            const auto s = get<okp_arm_str_view>(p), t = get<okp_arm_str_view>(q);
            // Strings and bytes compare by length and content, not by pointer, so a decoded view
            // pointing into its input equals one built from literals. memcmp is skipped when the
            // length is 0.
            if (s.len != t.len || (s.len != 0 && std::memcmp(s.data, t.data, s.len) != 0)) return false;
        } else if (f.type == OKP_ARM_TYPE_MESSAGE) {
            if (!views_equal(f.message, p, q)) return false;
        } else if (std::memcmp(p, q, scalar_width(f.type)) != 0) {
            return false;
        }
    }
    return true;
}

// Encodes into a 512-byte buffer. Any encoder error gives an empty vector, which callers then see
// as a mismatch against the expected bytes.
std::vector<uint8_t> encode(const message_ops& m, const void* view) {
    std::vector<uint8_t> out(512);
    uint64_t n = 0;
    if (m.encode(view, out.data(), out.size(), &n) != OKP_ARM_CODEC_OK) return {};
    out.resize(n);
    return out;
}

// Applies one to four random edits to a copy of the input and returns it. The position is drawn
// once per edit, and it is 0 when the buffer is empty.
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
            // Cutting at the drawn position keeps only the bytes before it; an empty buffer stays
            // empty.
            b.resize(at);  // truncate
            break;
        case 3:
            // Inserting also works on an empty buffer, at position 0.
            b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
            break;
        case 4:
            if (!b.empty()) b.erase(b.begin() + static_cast<long>(at));
            break;
        case 5: {  // repeat a slice: duplicate fields
            // The slice is clipped at the end of the buffer. With 10 bytes, at = 7 and len = 12,
            // end is 10, so three bytes are inserted at 7, giving 13.
            const size_t len = 1 + rng() % 12;
            const size_t end = std::min(b.size(), at + len);
            std::vector<uint8_t> slice(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(end));
            b.insert(b.begin() + static_cast<long>(at), slice.begin(), slice.end());
            break;
        }
        default:  // a length or varint byte at an extreme
            // 0xFF and 0x80 both have the continuation bit set, so a varint or length at that spot
            // runs on into the bytes that follow.
            if (!b.empty()) b[at] = (rng() & 1) ? 0xFF : 0x80;
            break;
        }
    }
    return b;
}


}  // namespace okp_test
