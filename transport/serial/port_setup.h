#pragma once

// Opening a device node and applying its line settings on an Asio serial port. Shared by the
// first opening and by every reconnection attempt; exposed for the library's own tests.

#include <asio/serial_port.hpp>

#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

#include "transport/serial/serial.h"

namespace detail {

// Opens the node read-write, non-blocking, raw, and asks the driver for low latency (a refusal is
// ignored). Asio's already_open when the port holds a descriptor; otherwise the system error of
// the failing call, with no descriptor left open.
std::expected<void, std::error_code> try_open(asio::serial_port& port, std::string_view path);

std::expected<void, std::error_code> set_baud_rate(asio::serial_port& port, std::uint32_t rate);
std::expected<void, std::error_code> set_parity(asio::serial_port& port, Parity parity);
std::expected<void, std::error_code> set_stop_bits(asio::serial_port& port, StopBits stop_bits);
// Throws std::out_of_range for a value outside 5 to 8 before touching the device.
std::expected<void, std::error_code> set_data_bits(asio::serial_port& port, DataBits data_bits);

// Open, rate, parity, stop bits, data bits, in this order; the first error is returned. The port
// is never closed here: after a failed setting it stays open and the caller closes it.
std::expected<void, std::error_code> try_configure_port(asio::serial_port& port, std::string_view path,
                                                        std::uint32_t baud, Parity parity,
                                                        StopBits stop_bits, DataBits data_bits);

}  // namespace detail
