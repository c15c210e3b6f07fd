// The two CRC-32C implementations behind qn_crc32c_update, exposed so that tests can check each
// one against the other on every machine. Not part of the exported interface.
#ifndef QUILLNET_QN_CRC_DETAIL_H
#define QUILLNET_QN_CRC_DETAIL_H

#include <stddef.h>
#include <stdint.h>

namespace quillnet::detail {

// Reflected CRC-32C register update, without conditioning, one 256-entry table.
uint32_t crc32c_update_table(uint32_t crc, const uint8_t* data, size_t length) noexcept;

// The same with the SSE4.2 crc32 instruction. Call only when crc32c_hw_available() is true.
uint32_t crc32c_update_sse42(uint32_t crc, const uint8_t* data, size_t length) noexcept;

bool crc32c_hw_available() noexcept;

}  // namespace quillnet::detail

#endif
