#pragma once

// Internals of the port listing, exposed for the library's own tests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "transport/serial/serial.h"

namespace detail {

// The first line of a file without its newline; empty when the file is missing, unreadable or
// empty. Nothing else is trimmed.
std::string read_sys_file(const std::filesystem::path& path);

// A hexadecimal id as sysfs writes it ("0403"). ParseError for empty text or no digits,
// ValueOutOfRange above 0xFFFF.
std::expected<std::uint16_t, SerialError> parse_hex(const std::string& text);

// The walk of Serial::list_ports over a tty class directory (normally "/sys/class/tty").
std::vector<SerialInfo> list_ports_in(const std::filesystem::path& tty_class_dir);

}  // namespace detail
