#pragma once

// The changes each line setting makes to a termios record, apart from the device so that they can
// be checked on any machine (a pseudo-terminal forces eight data bits and no parity).

#include <termios.h>

#include <cstdint>
#include <system_error>

#include "transport/serial/serial.h"

namespace detail {

// Input and output speed. EINVAL (Asio's system category) for a rate outside the supported list,
// with the record left unchanged.
std::error_code apply_baud_rate(termios& tio, std::uint32_t rate);

// Parity: Odd and Even enable checking, every other value means none.
std::error_code apply_parity(termios& tio, Parity parity);

// Stop bits: OnePointFive gives EOPNOTSUPP with the record unchanged; values other than Two mean one.
std::error_code apply_stop_bits(termios& tio, StopBits stop_bits);

// Throws std::out_of_range ("invalid character_size value") outside 5 to 8 before touching
// anything.
void check_data_bits(DataBits data_bits);
std::error_code apply_data_bits(termios& tio, DataBits data_bits);

}  // namespace detail
