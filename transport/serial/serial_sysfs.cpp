#include "transport/serial/serial_sysfs.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <ostream>

namespace fs = std::filesystem;

namespace detail {

std::string read_sys_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return {};
    return line;
}

std::expected<std::uint16_t, SerialError> parse_hex(const std::string& text) {
    if (text.empty()) return std::unexpected(SerialError::ParseError);
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(begin, &end, 16);
    if (end == begin) return std::unexpected(SerialError::ParseError);
    if (errno == ERANGE) return std::unexpected(SerialError::ValueOutOfRange);
    // A leading minus sign wraps to a large value and lands here too.
    if (value > 0xFFFFUL) return std::unexpected(SerialError::ValueOutOfRange);
    return static_cast<std::uint16_t>(value);
}

namespace {

// Walks up from a tty's device directory to the first USB device directory (the one holding
// "idVendor"), or to the root for a port without one.
void describe_parent(SerialInfo& info, const std::string& name, const fs::path& device_link) {
    fs::path dir = fs::canonical(device_link);
    for (;;) {
        if (dir == dir.root_path()) {
            info.description = "On-board UART (" + name + ")";
            return;
        }
        if (fs::exists(dir / "idVendor")) {
            // value() throws on a malformed id; the caller's single catch ends the walk there.
            info.vendor_id = parse_hex(read_sys_file(dir / "idVendor")).value();
            info.product_id = parse_hex(read_sys_file(dir / "idProduct")).value();
            info.serial_number = read_sys_file(dir / "serial");
            info.manufacturer = read_sys_file(dir / "manufacturer");
            info.description = "USB Serial Device";
            return;
        }
        dir = dir.parent_path();
    }
}

}  // namespace

std::vector<SerialInfo> list_ports_in(const fs::path& tty_class_dir) {
    std::vector<SerialInfo> ports;
    try {
        if (!fs::exists(tty_class_dir)) return ports;
        for (const fs::directory_entry& entry : fs::directory_iterator(tty_class_dir)) {
            const std::string name = entry.path().filename().string();
            const fs::path device_link = entry.path() / "device";
            // exists() follows the link: a dangling link is skipped like a missing one.
            if (!fs::exists(device_link) || !fs::is_symlink(device_link)) continue;
            if (fs::read_symlink(device_link).string().find("virtual") != std::string::npos) continue;

            SerialInfo info;
            info.port_name = "/dev/" + name;
            describe_parent(info, name, device_link);
            ports.push_back(std::move(info));
        }
    } catch (...) {
        // Any failure ends the walk; the record being built is dropped and the ports found so far
        // are returned.
    }
    return ports;
}

}  // namespace detail

std::vector<SerialInfo> Serial::list_ports() {
    return detail::list_ports_in("/sys/class/tty");
}

std::ostream& operator<<(std::ostream& os, const SerialInfo& info) {
    os << "SerialPortInfo{"
       << "port_name: \"" << info.port_name << "\", "
       << "description: \"" << info.description << "\", "
       << "vendor_id: 0x" << std::hex << info.vendor_id << std::dec << ", "
       << "product_id: 0x" << std::hex << info.product_id << std::dec << ", "
       << "serial_number: \"" << info.serial_number << "\", "
       << "manufacturer: \"" << info.manufacturer << "\"}";
    return os;
}
