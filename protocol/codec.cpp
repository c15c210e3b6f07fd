// Table-driven codec engine of the arm protocol. View memory is reached only through memcpy at
// descriptor offsets, so any view layout (and any byte in a bool) is read without undefined
// behaviour.
#include "protocol/okp_arm_codec.h"

#include <cstring>

namespace {

// Highest tag the decoder accepts. With it, a key (tag << 3 | wire type) stays below 2^21 and so
// takes at most three varint bytes: (65535 << 3) | 7 = 524287.
constexpr uint64_t k_max_tag = 65535;

using status = okp_arm_codec_status;

// Reads a T from any address, aligned or not, without breaking aliasing rules. store is the
// matching write.
template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Bytes in the base-128 form of v: the index of the highest set bit, divided by 7, plus one. For
// 300 the highest bit is 8, so 8 / 7 + 1 = 2; for 16384 it is 14, giving 3. Values below 128
// return early, which also keeps 0 away from __builtin_clzll, which is undefined for 0.
uint64_t varint_size(uint64_t v) {
    if (v < 128) return 1;
    return static_cast<uint64_t>(63 - __builtin_clzll(v)) / 7 + 1;
}

// Interleaves signs so small magnitudes stay short: 0 → 0, -1 → 1, 1 → 2, -2 → 3. S8 and S16
// values are widened to int32 first, so -1 of any width encodes as the single byte 1.
uint32_t zigzag32(int32_t v) {
    return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}

uint64_t zigzag64(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

// Inverse of zigzag: the low bit decides whether the shifted value is inverted. For raw 3, 3 >> 1
// = 1, the low bit 1 gives the mask 0xFFFFFFFF, and 1 ^ mask = -2.
int32_t unzigzag32(uint32_t raw) {
    return static_cast<int32_t>((raw >> 1) ^ (0u - (raw & 1u)));
}

int64_t unzigzag64(uint64_t raw) {
    return static_cast<int64_t>((raw >> 1) ^ (0ull - (raw & 1ull)));
}

// The encoder and decoder call this before wire_type_of, whose default of 0 would otherwise also
// cover unknown type numbers.
bool valid_type(uint8_t type) {
    return type >= OKP_ARM_TYPE_BOOL && type <= OKP_ARM_TYPE_MESSAGE;
}

// Low three bits of a key: 5 for four fixed bytes, 1 for eight, 2 for a length prefix, 0 for a
// varint. Fixed values go out big-endian through put_be32 and put_be64.
uint32_t wire_type_of(uint8_t type) {
    switch (type) {
    case OKP_ARM_TYPE_FIXED32:
    case OKP_ARM_TYPE_FLOAT: return 5;
    case OKP_ARM_TYPE_FIXED64:
    case OKP_ARM_TYPE_DOUBLE: return 1;
    case OKP_ARM_TYPE_BYTES:
    case OKP_ARM_TYPE_STRING:
    case OKP_ARM_TYPE_MESSAGE: return 2;
    default: return 0;
    }
}

// Width on the wire of a fixed-array element type; 0 for a type that cannot be an element.
uint64_t array_element_width(uint8_t type) {
    switch (type) {
    case OKP_ARM_TYPE_FIXED32:
    case OKP_ARM_TYPE_FLOAT: return 4;
    case OKP_ARM_TYPE_FIXED64:
    case OKP_ARM_TYPE_DOUBLE: return 8;
    default: return 0;
    }
}

// Adds v to total and returns false on wraparound. Every caller then returns OVERFLOW at once, so
// the wrapped total left behind is never used.
bool add(uint64_t& total, uint64_t v) { return !__builtin_add_overflow(total, v, &total); }

// ---------------------------------------------------------------------------------------------
// Encoded size

status message_size(const okp_arm_message_descriptor* d, const uint8_t* view, uint64_t* out);

// Bytes that a present value takes after its key. It applies the same checks the encoder relies
// on: bool bytes, string limits, UTF-8 and nested required fields.
status value_size(const okp_arm_field_descriptor& f, const uint8_t* p, uint64_t* out) {
    switch (f.type) {
    case OKP_ARM_TYPE_BOOL:
        // A stored byte above 1 is not a bool: a strict peer rejects 2 to 127, and 128 or more
        // would be written as a varint's first byte and swallow the next one.
        if (*p > 1) return OKP_ARM_CODEC_INVALID;
        *out = 1;
        return OKP_ARM_CODEC_OK;
    // U8 is a varint too, so values from 128 upward take two bytes.
    case OKP_ARM_TYPE_U8: *out = varint_size(*p); return OKP_ARM_CODEC_OK;
    case OKP_ARM_TYPE_U16: *out = varint_size(load<uint16_t>(p)); return OKP_ARM_CODEC_OK;
    case OKP_ARM_TYPE_U32: *out = varint_size(load<uint32_t>(p)); return OKP_ARM_CODEC_OK;
    case OKP_ARM_TYPE_U64: *out = varint_size(load<uint64_t>(p)); return OKP_ARM_CODEC_OK;
    // Sign-extended to int32 before zigzag: -64 maps to 127 and takes one byte, while -65 maps to
    // 129 and takes two.
    case OKP_ARM_TYPE_S8: *out = varint_size(zigzag32(load<int8_t>(p))); return OKP_ARM_CODEC_OK;
    case OKP_ARM_TYPE_S16: *out = varint_size(zigzag32(load<int16_t>(p))); return OKP_ARM_CODEC_OK;
    case OKP_ARM_TYPE_S32:
    case OKP_ARM_TYPE_ENUM: *out = varint_size(zigzag32(load<int32_t>(p))); return OKP_ARM_CODEC_OK;
    case OKP_ARM_TYPE_S64: *out = varint_size(zigzag64(load<int64_t>(p))); return OKP_ARM_CODEC_OK;
    case OKP_ARM_TYPE_FIXED32:
    case OKP_ARM_TYPE_FLOAT: *out = 4; return OKP_ARM_CODEC_OK;
    case OKP_ARM_TYPE_FIXED64:
    case OKP_ARM_TYPE_DOUBLE: *out = 8; return OKP_ARM_CODEC_OK;
    case OKP_ARM_TYPE_BYTES:
    case OKP_ARM_TYPE_STRING: {
        const auto s = load<okp_arm_str_view>(p);
        // A max_length of 0 means no limit. A non-empty value needs a data pointer; an empty one
        // may have none.
        if (f.max_length != 0 && s.len > f.max_length) return OKP_ARM_CODEC_INVALID;
        if (s.len != 0 && s.data == nullptr) return OKP_ARM_CODEC_INVALID;
        // Only STRING is checked for UTF-8; BYTES may carry any octets.
        if (f.type == OKP_ARM_TYPE_STRING &&
            !okp_arm_codec_utf8_validate(reinterpret_cast<const uint8_t*>(s.data), s.len))
            return OKP_ARM_CODEC_BAD_UTF8;
        // Length prefix plus payload: a 200-byte string takes 2 + 200 = 202 bytes.
        uint64_t n = varint_size(s.len);
        if (!add(n, s.len)) return OKP_ARM_CODEC_OVERFLOW;
        *out = n;
        return OKP_ARM_CODEC_OK;
    }
    case OKP_ARM_TYPE_MESSAGE: {
        if (f.message == nullptr) return OKP_ARM_CODEC_INVALID;
        uint64_t sub = 0;
        // The nested size is computed recursively, and its failures, including missing nested
        // required fields, are passed up unchanged.
        const status st = message_size(f.message, p, &sub);
        if (st != OKP_ARM_CODEC_OK) return st;
        // A nested message is length-prefixed exactly like a string.
        uint64_t n = varint_size(sub);
        if (!add(n, sub)) return OKP_ARM_CODEC_OVERFLOW;
        *out = n;
        return OKP_ARM_CODEC_OK;
    }
    default: return OKP_ARM_CODEC_INVALID;
    }
}

// Sums key plus payload, in descriptor order, for every field that will be written. The key size
// comes from tag << 3 alone, because the wire type fills only the low three bits and does not
// change the byte count. Tag 15 gives 120, one byte; tag 16 gives 128, two bytes. The first
// failure ends the sum and leaves *out untouched.
status message_size(const okp_arm_message_descriptor* d, const uint8_t* view, uint64_t* out) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < d->field_count; ++i) {
        const okp_arm_field_descriptor& f = d->fields[i];
        const uint64_t key = varint_size(static_cast<uint64_t>(f.tag) << 3);
        if (f.kind == OKP_ARM_FIELD_FIXED_ARRAY) {
            if (view[f.presence_offset] == 0) {
                if (f.required) return OKP_ARM_CODEC_MISSING_REQUIRED;
                continue;
            }
            // The wire length is array_length * element_size while the elements are written at
            // their type's width: a descriptor where the two differ would overrun the buffer.
            const uint64_t width = array_element_width(f.type);
            if (width == 0 || width != f.element_size) return OKP_ARM_CODEC_INVALID;
            // A present array is always written whole. Three floats give 12 bytes, so with tag 4
            // the field takes 1 + 1 + 12 = 14.
            uint64_t bytes = 0;
            if (__builtin_mul_overflow(f.array_length, f.element_size, &bytes))
                return OKP_ARM_CODEC_OVERFLOW;
            if (!add(total, key) || !add(total, varint_size(bytes)) || !add(total, bytes))
                return OKP_ARM_CODEC_OVERFLOW;
        } else if (f.kind == OKP_ARM_FIELD_SINGULAR) {
            if (view[f.presence_offset] == 0) {
                if (f.required) return OKP_ARM_CODEC_MISSING_REQUIRED;
                continue;
            }
            uint64_t n = 0;
            const status st = value_size(f, view + f.value_offset, &n);
            if (st != OKP_ARM_CODEC_OK) return st;
            if (!add(total, key) || !add(total, n)) return OKP_ARM_CODEC_OVERFLOW;
        } else if (f.kind == OKP_ARM_FIELD_REPEATED) {
            // A repeated field has no presence byte: the count alone decides, and each element is
            // written with its own key rather than packed behind one length. A count above the
            // capacity is refused here, and the encoder does not repeat this check.
            const uint64_t count = load<uint64_t>(view + f.count_offset);
            if (count == 0) continue;
            const auto* elems = load<const uint8_t*>(view + f.value_offset);
            const uint64_t capacity = load<uint64_t>(view + f.capacity_offset);
            if (elems == nullptr || capacity < count) return OKP_ARM_CODEC_INVALID;
            for (uint64_t e = 0; e < count; ++e) {
                uint64_t n = 0;
                const status st = value_size(f, elems + e * f.element_size, &n);
                if (st != OKP_ARM_CODEC_OK) return st;
                if (!add(total, key) || !add(total, n)) return OKP_ARM_CODEC_OVERFLOW;
            }
        } else {
            return OKP_ARM_CODEC_INVALID;
        }
    }
    *out = total;
    return OKP_ARM_CODEC_OK;
}

// ---------------------------------------------------------------------------------------------
// Clear

void clear_message(const okp_arm_message_descriptor* d, uint8_t* view) {
    // Puts every field into its absent state. A repeated field keeps its element pointer and
    // capacity, which belong to the caller; only its count goes to 0, so a decode refills the same
    // buffer.
    for (uint64_t i = 0; i < d->field_count; ++i) {
        const okp_arm_field_descriptor& f = d->fields[i];
        if (f.kind == OKP_ARM_FIELD_REPEATED) {
            store<uint64_t>(view + f.count_offset, 0);
            continue;
        }
        // Presence goes to 0, and the value slot below still receives its default, so an absent
        // field reads as that default.
        view[f.presence_offset] = 0;
        uint8_t* p = view + f.value_offset;
        if (f.kind == OKP_ARM_FIELD_FIXED_ARRAY) {
            uint64_t bytes = 0;
            // If the byte count would overflow, the array's bytes are left as they were.
            if (!__builtin_mul_overflow(f.array_length, f.element_size, &bytes))
                std::memset(p, 0, bytes);
            continue;
        }
        switch (f.type) {
        // Defaults come from the descriptor, narrowed to the slot's width. A nonzero bool default
        // is stored as 1 so that it passes the encoder's byte check.
        case OKP_ARM_TYPE_BOOL: *p = f.default_unsigned != 0 ? 1 : 0; break;
        case OKP_ARM_TYPE_U8: *p = static_cast<uint8_t>(f.default_unsigned); break;
        case OKP_ARM_TYPE_U16: store(p, static_cast<uint16_t>(f.default_unsigned)); break;
        case OKP_ARM_TYPE_U32:
        case OKP_ARM_TYPE_FIXED32: store(p, static_cast<uint32_t>(f.default_unsigned)); break;
        case OKP_ARM_TYPE_U64:
        case OKP_ARM_TYPE_FIXED64: store(p, f.default_unsigned); break;
        case OKP_ARM_TYPE_S8: store(p, static_cast<int8_t>(f.default_signed)); break;
        case OKP_ARM_TYPE_S16: store(p, static_cast<int16_t>(f.default_signed)); break;
        case OKP_ARM_TYPE_S32:
        case OKP_ARM_TYPE_ENUM: store(p, static_cast<int32_t>(f.default_signed)); break;
        case OKP_ARM_TYPE_S64: store(p, f.default_signed); break;
        // Floating-point fields always clear to all-zero bits, whatever default the descriptor
        // holds.
        case OKP_ARM_TYPE_FLOAT: std::memset(p, 0, 4); break;
        case OKP_ARM_TYPE_DOUBLE: std::memset(p, 0, 8); break;
        case OKP_ARM_TYPE_BYTES: store(p, okp_arm_str_view{nullptr, 0}); break;
        // A string default is borrowed, not copied: data comes from default_data and length from
        // default_unsigned. Bytes always clear to a null, empty view.
        case OKP_ARM_TYPE_STRING: store(p, okp_arm_str_view{f.default_data, f.default_unsigned}); break;
        case OKP_ARM_TYPE_MESSAGE:
            // A nested message is cleared in place, recursively, including its own repeated
            // counts.
            if (f.message != nullptr) clear_message(f.message, p);
            break;
        default: break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Encode

inline void put_varint(uint8_t*& c, uint64_t v) {
    // Seven bits per byte, lowest first, with the high bit set on every byte but the last: 300 is
    // written as 0xAC 0x02.
    while (v >= 0x80) {
        *c++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *c++ = static_cast<uint8_t>(v);
}

// Swaps the bytes and copies four of them; reader::be32 applies the same swap, so a round trip on
// one host restores the value.
inline void put_be32(uint8_t*& c, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(c, &v, 4);
    c += 4;
}

inline void put_be64(uint8_t*& c, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(c, &v, 8);
    c += 8;
}

status encode_message(const okp_arm_message_descriptor* d, const uint8_t* view, uint8_t*& c);

// Writes the key and the payload with no bounds check, so the caller must provide the room that
// message_size reports. The bool check is repeated here because okp_arm_codec_encode reaches this
// without a size pass.
status encode_value(const okp_arm_field_descriptor& f, const uint8_t* p, uint8_t*& c) {
    if (!valid_type(f.type)) return OKP_ARM_CODEC_INVALID;
    if (f.type == OKP_ARM_TYPE_BOOL && *p > 1) return OKP_ARM_CODEC_INVALID;
    put_varint(c, (static_cast<uint64_t>(f.tag) << 3) | wire_type_of(f.type));
    switch (f.type) {
    case OKP_ARM_TYPE_BOOL:
    case OKP_ARM_TYPE_U8: put_varint(c, *p); break;
    case OKP_ARM_TYPE_U16: put_varint(c, load<uint16_t>(p)); break;
    case OKP_ARM_TYPE_U32: put_varint(c, load<uint32_t>(p)); break;
    case OKP_ARM_TYPE_U64: put_varint(c, load<uint64_t>(p)); break;
    case OKP_ARM_TYPE_S8: put_varint(c, zigzag32(load<int8_t>(p))); break;
    case OKP_ARM_TYPE_S16: put_varint(c, zigzag32(load<int16_t>(p))); break;
    case OKP_ARM_TYPE_S32:
    case OKP_ARM_TYPE_ENUM: put_varint(c, zigzag32(load<int32_t>(p))); break;
    case OKP_ARM_TYPE_S64: put_varint(c, zigzag64(load<int64_t>(p))); break;
    case OKP_ARM_TYPE_FIXED32:
    case OKP_ARM_TYPE_FLOAT: put_be32(c, load<uint32_t>(p)); break;
    case OKP_ARM_TYPE_FIXED64:
    case OKP_ARM_TYPE_DOUBLE: put_be64(c, load<uint64_t>(p)); break;
    case OKP_ARM_TYPE_BYTES:
    case OKP_ARM_TYPE_STRING: {
        const auto s = load<okp_arm_str_view>(p);
        put_varint(c, s.len);
        if (s.len != 0) {
            std::memcpy(c, s.data, s.len);
            c += s.len;
        }
        break;
    }
    case OKP_ARM_TYPE_MESSAGE: {
        if (f.message == nullptr) return OKP_ARM_CODEC_INVALID;
        uint64_t sub = 0;
        // The length prefix needs the nested size before the body, so each nesting level sizes its
        // subtree again before encoding it.
        status st = message_size(f.message, p, &sub);
        if (st != OKP_ARM_CODEC_OK) return st;
        put_varint(c, sub);
        st = encode_message(f.message, p, c);
        if (st != OKP_ARM_CODEC_OK) return st;
        break;
    }
    default: return OKP_ARM_CODEC_INVALID;
    }
    return OKP_ARM_CODEC_OK;
}

// Fields are written in the order of d->fields, not sorted by tag.
status encode_message(const okp_arm_message_descriptor* d, const uint8_t* view, uint8_t*& c) {
    for (uint64_t i = 0; i < d->field_count; ++i) {
        const okp_arm_field_descriptor& f = d->fields[i];
        if (f.kind == OKP_ARM_FIELD_FIXED_ARRAY) {
            if (view[f.presence_offset] == 0) continue;
            uint64_t bytes = 0;
            if (__builtin_mul_overflow(f.array_length, f.element_size, &bytes))
                return OKP_ARM_CODEC_OVERFLOW;
            // A fixed array is one length-delimited field whose payload is its elements back to
            // back, each big-endian at its own width.
            put_varint(c, (static_cast<uint64_t>(f.tag) << 3) | 2u);
            put_varint(c, bytes);
            const uint64_t width = array_element_width(f.type);
            if (width == 0 || width != f.element_size) return OKP_ARM_CODEC_INVALID;
            const uint8_t* p = view + f.value_offset;
            if (width == 4) {
                for (uint64_t e = 0; e < f.array_length; ++e) put_be32(c, load<uint32_t>(p + 4 * e));
            } else {
                for (uint64_t e = 0; e < f.array_length; ++e) put_be64(c, load<uint64_t>(p + 8 * e));
            }
        } else if (f.kind == OKP_ARM_FIELD_SINGULAR) {
            if (view[f.presence_offset] == 0) continue;
            const status st = encode_value(f, view + f.value_offset, c);
            if (st != OKP_ARM_CODEC_OK) return st;
        } else if (f.kind == OKP_ARM_FIELD_REPEATED) {
            // Each element gets its own key and is encoded alone. Capacity is not consulted here;
            // message_size is where it is checked against the count.
            const uint64_t count = load<uint64_t>(view + f.count_offset);
            if (count == 0) continue;
            const auto* elems = load<const uint8_t*>(view + f.value_offset);
            if (elems == nullptr) return OKP_ARM_CODEC_INVALID;
            for (uint64_t e = 0; e < count; ++e) {
                const status st = encode_value(f, elems + e * f.element_size, c);
                if (st != OKP_ARM_CODEC_OK) return st;
            }
        } else {
            return OKP_ARM_CODEC_INVALID;
        }
    }
    return OKP_ARM_CODEC_OK;
}

// ---------------------------------------------------------------------------------------------
// Decode

struct reader {
    // Borrowed input that the reader never writes. varint checks pos before each byte, while be32
    // and be64 read without checking and rely on a prior left() test by their caller.
    const uint8_t* data;
    uint64_t len;
    uint64_t pos;

    // Bytes not yet consumed. This holds only while pos ≤ len, since the subtraction is unsigned.
    uint64_t left() const { return len - pos; }

    // Little-endian base 128, at most ten bytes, minimal.
    status varint(uint64_t* out) {
        uint64_t v = 0;
        unsigned n = 0;
        for (;;) {
            if (pos >= len) return OKP_ARM_CODEC_MALFORMED;
            const uint8_t b = data[pos++];
            // The tenth byte can hold only bit 63, so it must be 0 or 1. Any larger value,
            // including one with the continuation bit set, cannot fit 64 bits.
            if (n == 9) {
                if (b > 1) return OKP_ARM_CODEC_OVERFLOW;
                v |= static_cast<uint64_t>(b) << 63;
                ++n;
                break;
            }
            v |= static_cast<uint64_t>(b & 0x7F) << (7 * n);
            ++n;
            if ((b & 0x80) == 0) break;
        }
        // Rejects padded forms so that each value has one encoding. For example, 0x80 0x00 decodes
        // to 0 in two bytes and is MALFORMED, as is a ten-byte form whose last byte is 0, since
        // that value fits in nine.
        if (n >= 2 && (v < 128 || varint_size(v) != n)) return OKP_ARM_CODEC_MALFORMED;
        *out = v;
        return OKP_ARM_CODEC_OK;
    }

    // No bounds check here: decode_value and decode_array test left() before calling.
    uint32_t be32() {
        uint32_t v;
        std::memcpy(&v, data + pos, 4);
        pos += 4;
        return __builtin_bswap32(v);
    }

    uint64_t be64() {
        uint64_t v;
        std::memcpy(&v, data + pos, 8);
        pos += 8;
        return __builtin_bswap64(v);
    }
};

// Steps over an unknown field by its wire type: 0 consumes one varint, 1 and 5 fixed 8 and 4
// bytes, and 2 a varint length followed by that many bytes. decode_message refuses wire types 3,
// 4, 6 and 7 before calling, so the default branch sees only 2.
status skip(reader& r, uint32_t wire_type) {
    uint64_t n = 0;
    switch (wire_type) {
    case 0: return r.varint(&n);
    case 1: n = 8; break;
    case 5: n = 4; break;
    default: {
        const status st = r.varint(&n);
        if (st != OKP_ARM_CODEC_OK) return st;
        break;
    }
    }
    // Compared against left() rather than computing pos + n, so a huge length cannot wrap the sum.
    if (r.left() < n) return OKP_ARM_CODEC_MALFORMED;
    r.pos += n;
    return OKP_ARM_CODEC_OK;
}

// When two fields share a tag, the one at index tag - 1 wins if it matches, and otherwise the
// first in order.
const okp_arm_field_descriptor* find_field(const okp_arm_message_descriptor* d, uint64_t tag) {
    // Tags normally run 1, 2, 3 ... so the field is usually at index tag - 1.
    if (tag - 1 < d->field_count && d->fields[tag - 1].tag == tag) return &d->fields[tag - 1];
    // Fallback scan for sparse tags. It returns null for an unknown tag, which the decoder then
    // skips.
    for (uint64_t i = 0; i < d->field_count; ++i)
        if (d->fields[i].tag == tag) return &d->fields[i];
    return nullptr;
}

status decode_message(const okp_arm_message_descriptor* d, const uint8_t* data, uint64_t len,
                      uint8_t* view);

// Reads one value of f's type into target. Strings and bytes are not copied: the stored view
// points into the input, so the input must outlive the decoded view. Fixed-width types are read
// big-endian.
status decode_value(const okp_arm_field_descriptor& f, reader& r, uint8_t* target) {
    switch (f.type) {
    case OKP_ARM_TYPE_FIXED32:
    case OKP_ARM_TYPE_FLOAT:
        if (r.left() < 4) return OKP_ARM_CODEC_MALFORMED;
        store(target, r.be32());
        return OKP_ARM_CODEC_OK;
    case OKP_ARM_TYPE_FIXED64:
    case OKP_ARM_TYPE_DOUBLE:
        if (r.left() < 8) return OKP_ARM_CODEC_MALFORMED;
        store(target, r.be64());
        return OKP_ARM_CODEC_OK;
    case OKP_ARM_TYPE_BYTES:
    case OKP_ARM_TYPE_STRING: {
        uint64_t n = 0;
        const status st = r.varint(&n);
        if (st != OKP_ARM_CODEC_OK) return st;
        // The length limit is tested before the bounds check, so an over-long field is INVALID
        // even when the input is also truncated.
        if (f.max_length != 0 && n > f.max_length) return OKP_ARM_CODEC_INVALID;
        if (r.left() < n) return OKP_ARM_CODEC_MALFORMED;
        const uint8_t* bytes = r.data + r.pos;
        if (f.type == OKP_ARM_TYPE_STRING && !okp_arm_codec_utf8_validate(bytes, n))
            return OKP_ARM_CODEC_BAD_UTF8;
        store(target, okp_arm_str_view{reinterpret_cast<const char*>(bytes), n});
        r.pos += n;
        return OKP_ARM_CODEC_OK;
    }
    case OKP_ARM_TYPE_MESSAGE: {
        uint64_t n = 0;
        status st = r.varint(&n);
        if (st != OKP_ARM_CODEC_OK) return st;
        if (r.left() < n) return OKP_ARM_CODEC_MALFORMED;
        if (f.message == nullptr || target == nullptr) return OKP_ARM_CODEC_INVALID;
        // The nested message decodes in place from a reader limited to its n bytes, so it cannot
        // read past its own length; the outer reader then jumps over those bytes.
        st = decode_message(f.message, r.data + r.pos, n, target);
        if (st != OKP_ARM_CODEC_OK) return st;
        r.pos += n;
        return OKP_ARM_CODEC_OK;
    }
    default: break;
    }
    if (!valid_type(f.type)) return OKP_ARM_CODEC_INVALID;

    uint64_t raw = 0;
    const status st = r.varint(&raw);
    if (st != OKP_ARM_CODEC_OK) return st;
    // Every length is handled alike: a one-byte signed value or enum is zigzag-decoded too, so
    // that decoding and re-encoding a message reproduces it.
    switch (f.type) {
    case OKP_ARM_TYPE_BOOL:
        if (raw > 1) return OKP_ARM_CODEC_INVALID;
        *target = static_cast<uint8_t>(raw);
        break;
    case OKP_ARM_TYPE_U8:
        if (raw > 0xFF) return OKP_ARM_CODEC_OVERFLOW;
        *target = static_cast<uint8_t>(raw);
        break;
    case OKP_ARM_TYPE_U16:
        if (raw > 0xFFFF) return OKP_ARM_CODEC_OVERFLOW;
        store(target, static_cast<uint16_t>(raw));
        break;
    case OKP_ARM_TYPE_U32:
        if (raw > 0xFFFFFFFFu) return OKP_ARM_CODEC_OVERFLOW;
        store(target, static_cast<uint32_t>(raw));
        break;
    case OKP_ARM_TYPE_U64: store(target, raw); break;
    case OKP_ARM_TYPE_S8:
        // The zigzag form of an int8 spans exactly 0 to 255: 254 decodes to 127 and 255 to -128,
        // so comparing raw with 0xFF is the whole range check. S16 and S32 follow the same
        // pattern.
        if (raw > 0xFF) return OKP_ARM_CODEC_OVERFLOW;
        store(target, static_cast<int8_t>(unzigzag32(static_cast<uint32_t>(raw))));
        break;
    case OKP_ARM_TYPE_S16:
        if (raw > 0xFFFF) return OKP_ARM_CODEC_OVERFLOW;
        store(target, static_cast<int16_t>(unzigzag32(static_cast<uint32_t>(raw))));
        break;
    case OKP_ARM_TYPE_S32:
    case OKP_ARM_TYPE_ENUM:
        if (raw > 0xFFFFFFFFu) return OKP_ARM_CODEC_OVERFLOW;
        store(target, unzigzag32(static_cast<uint32_t>(raw)));
        break;
    case OKP_ARM_TYPE_S64: store(target, unzigzag64(raw)); break;
    default: return OKP_ARM_CODEC_INVALID;
    }
    return OKP_ARM_CODEC_OK;
}

// The length prefix must equal array_length * element_size exactly; a shorter or longer payload is
// MALFORMED, not truncated or padded. A zero-length array accepts only an empty payload and is
// then marked present.
status decode_array(const okp_arm_field_descriptor& f, reader& r, uint8_t* view) {
    uint64_t n = 0;
    const status st = r.varint(&n);
    if (st != OKP_ARM_CODEC_OK) return st;
    const uint64_t width = array_element_width(f.type);
    if (f.array_length == 0) {
        if (n != 0) return OKP_ARM_CODEC_MALFORMED;
        if (width == 0) return OKP_ARM_CODEC_INVALID;
    } else {
        uint64_t bytes = 0;
        if (__builtin_mul_overflow(f.array_length, f.element_size, &bytes))
            return OKP_ARM_CODEC_OVERFLOW;
        if (bytes != n || r.left() < n) return OKP_ARM_CODEC_MALFORMED;
        // Elements are stored at their type's width: a differing element_size would write past
        // the array in the view.
        if (width == 0 || width != f.element_size) return OKP_ARM_CODEC_INVALID;
        uint8_t* p = view + f.value_offset;
        if (width == 4) {
            for (uint64_t e = 0; e < f.array_length; ++e) store(p + 4 * e, r.be32());
        } else {
            for (uint64_t e = 0; e < f.array_length; ++e) store(p + 8 * e, r.be64());
        }
    }
    view[f.presence_offset] = 1;
    return OKP_ARM_CODEC_OK;
}

status decode_message(const okp_arm_message_descriptor* d, const uint8_t* data, uint64_t len,
                      uint8_t* view) {
    // Clearing first sets the defaults, zeroes the presence bytes the duplicate checks depend on,
    // and restarts repeated counts at 0. The caller must therefore set element pointers and
    // capacities before decoding.
    clear_message(d, view);
    reader r{data, len, 0};
    while (r.pos < r.len) {
        uint64_t key = 0;
        status st = r.varint(&key);
        if (st != OKP_ARM_CODEC_OK) return st;
        const uint64_t tag = key >> 3;
        const uint32_t wt = static_cast<uint32_t>(key & 7);
        // Tag 0 and tags above k_max_tag are refused, and so are wire types 3, 4, 6 and 7.
        if (tag == 0 || tag > k_max_tag) return OKP_ARM_CODEC_MALFORMED;
        if (wt != 0 && wt != 1 && wt != 2 && wt != 5) return OKP_ARM_CODEC_MALFORMED;

        // Unknown tags are skipped by their wire type rather than rejected.
        const okp_arm_field_descriptor* f = find_field(d, tag);
        if (f == nullptr) {
            st = skip(r, wt);
            if (st != OKP_ARM_CODEC_OK) return st;
            continue;
        }
        if (f->kind == OKP_ARM_FIELD_FIXED_ARRAY) {
            if (wt != 2) return OKP_ARM_CODEC_WIRE_TYPE;
            // Each singular field or array may appear once. A second occurrence is DUPLICATE and
            // does not overwrite the first.
            if (view[f->presence_offset] != 0) return OKP_ARM_CODEC_DUPLICATE;
            st = decode_array(*f, r, view);
            if (st != OKP_ARM_CODEC_OK) return st;
            continue;
        }
        if (!valid_type(f->type)) return OKP_ARM_CODEC_INVALID;
        // The key's wire type must match the field's declared type: a varint where a string is
        // expected is WIRE_TYPE.
        if (wt != wire_type_of(f->type)) return OKP_ARM_CODEC_WIRE_TYPE;
        if (f->kind == OKP_ARM_FIELD_SINGULAR) {
            if (view[f->presence_offset] != 0) return OKP_ARM_CODEC_DUPLICATE;
            st = decode_value(*f, r, view + f->value_offset);
            if (st != OKP_ARM_CODEC_OK) return st;
            // Presence is set only after the value decodes, so a failing field stays absent. The
            // view as a whole may still be partly filled when an error is returned.
            view[f->presence_offset] = 1;
        } else if (f->kind == OKP_ARM_FIELD_REPEATED) {
            const uint64_t count = load<uint64_t>(view + f->count_offset);
            const uint64_t capacity = load<uint64_t>(view + f->capacity_offset);
            // Elements go into the caller's buffer at index count. Once count reaches capacity the
            // next element is NO_SPACE, e.g. a fourth element with capacity 3.
            if (count >= capacity) return OKP_ARM_CODEC_NO_SPACE;
            auto* elems = load<uint8_t*>(view + f->value_offset);
            if (elems == nullptr) return OKP_ARM_CODEC_INVALID;
            st = decode_value(*f, r, elems + count * f->element_size);
            if (st != OKP_ARM_CODEC_OK) return st;
            store<uint64_t>(view + f->count_offset, count + 1);
        } else {
            return OKP_ARM_CODEC_INVALID;
        }
    }
    // Required fields are checked only after the whole input is read, because fields may arrive in
    // any order.
    for (uint64_t i = 0; i < d->field_count; ++i) {
        const okp_arm_field_descriptor& f = d->fields[i];
        // A repeated field has no presence byte; its count is all there is.
        if (f.required && f.kind != OKP_ARM_FIELD_REPEATED && view[f.presence_offset] == 0)
            return OKP_ARM_CODEC_MISSING_REQUIRED;
    }
    return OKP_ARM_CODEC_OK;
}

}  // namespace

extern "C" {

// Null arguments give INVALID before any view memory is read.
okp_arm_codec_status okp_arm_codec_encoded_size(const okp_arm_message_descriptor* descriptor,
                                                const void* view, uint64_t* size) {
    if (descriptor == nullptr || view == nullptr || size == nullptr) return OKP_ARM_CODEC_INVALID;
    return message_size(descriptor, static_cast<const uint8_t*>(view), size);
}

void okp_arm_codec_clear(const okp_arm_message_descriptor* descriptor, void* view) {
    if (descriptor == nullptr || view == nullptr) return;
    clear_message(descriptor, static_cast<uint8_t*>(view));
}

// Encodes at *cursor and advances it past the written bytes, partly even when it fails. No room
// check is made: the buffer must already hold the size okp_arm_codec_encoded_size reports for this
// view.
okp_arm_codec_status okp_arm_codec_encode(const okp_arm_message_descriptor* descriptor,
                                          const void* view, uint8_t** cursor) {
    if (descriptor == nullptr || view == nullptr || cursor == nullptr || *cursor == nullptr)
        return OKP_ARM_CODEC_INVALID;
    return encode_message(descriptor, static_cast<const uint8_t*>(view), *cursor);
}

// A null data pointer is allowed only with length 0. The result is a cleared view, which still
// fails if the message has required fields.
okp_arm_codec_status okp_arm_codec_decode(const okp_arm_message_descriptor* descriptor,
                                          const uint8_t* data, uint64_t length, void* view) {
    if (descriptor == nullptr || view == nullptr || (data == nullptr && length != 0))
        return OKP_ARM_CODEC_INVALID;
    return decode_message(descriptor, data, length, static_cast<uint8_t*>(view));
}

// Strict UTF-8: lead bytes C0, C1 and F5 to FF are rejected, and narrowing the range of the first
// continuation byte rejects overlong forms, surrogates and code points above U+10FFFF. E2 82 AC
// passes, while ED A0 80, a surrogate, fails at its second byte.
bool okp_arm_codec_utf8_validate(const uint8_t* s, uint64_t n) {
    if (n != 0 && s == nullptr) return false;
    uint64_t i = 0;
    while (i < n) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        uint64_t extra = 0;
        uint8_t lo = 0x80, hi = 0xBF;  // bounds of the first continuation byte
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) lo = 0xA0;       // at least U+0800
            else if (b == 0xED) hi = 0x9F;  // no surrogates: at most U+D7FF
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) lo = 0x90;       // at least U+10000
            else if (b == 0xF4) hi = 0x8F;  // at most U+10FFFF
        } else {
            return false;
        }
        // Written as n - i - 1 so no sum can overflow. A lead byte that needs more bytes than
        // remain, such as a final E2, fails here.
        if (n - i - 1 < extra) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (uint64_t k = 2; k <= extra; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += extra + 1;
    }
    return true;
}

// UINT64_MAX stands for any failure, so the caller cannot tell which check refused the view.
uint64_t okp_arm_view_encoded_size(const okp_arm_message_descriptor* descriptor, const void* view) {
    uint64_t size = 0;
    if (okp_arm_codec_encoded_size(descriptor, view, &size) != OKP_ARM_CODEC_OK) return UINT64_MAX;
    return size;
}

void okp_arm_view_clear(const okp_arm_message_descriptor* descriptor, void* view) {
    okp_arm_codec_clear(descriptor, view);
}

// The size pass validates the whole view before any byte is written, so a refused view or a short
// buffer leaves the buffer untouched. An empty message of size 0 needs no buffer, and *out_length
// is written only on success.
okp_arm_codec_status okp_arm_view_encode(const okp_arm_message_descriptor* descriptor,
                                         const void* view, uint8_t* buffer, uint64_t capacity,
                                         uint64_t* out_length) {
    uint64_t size = 0;
    okp_arm_codec_status st = okp_arm_codec_encoded_size(descriptor, view, &size);
    if (st != OKP_ARM_CODEC_OK) return st;
    // This test comes after sizing, so a refused view reports its own status even when out_length
    // is null.
    if (out_length == nullptr) return OKP_ARM_CODEC_INVALID;
    if (size != 0) {
        if (buffer == nullptr) return OKP_ARM_CODEC_INVALID;
        if (capacity < size) return OKP_ARM_CODEC_NO_SPACE;
        uint8_t* cursor = buffer;
        st = encode_message(descriptor, static_cast<const uint8_t*>(view), cursor);
        if (st != OKP_ARM_CODEC_OK) return st;
    }
    *out_length = size;
    return OKP_ARM_CODEC_OK;
}

// Forwards to okp_arm_codec_decode, with the same null rules.
okp_arm_codec_status okp_arm_view_decode(const okp_arm_message_descriptor* descriptor,
                                         const uint8_t* data, uint64_t length, void* view) {
    return okp_arm_codec_decode(descriptor, data, length, view);
}

}  // extern "C"
