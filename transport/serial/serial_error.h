#pragma once

#include <string>
#include <system_error>

// The serial library's own failures. Errors that come from the operating system or from Asio
// (opening, configuring, reading, writing) keep their own categories and are never mapped onto
// these values.
enum class SerialError : int {
    Success = 0,
    PortNotFound = 1,
    PermissionDenied = 2,
    InvalidArgument = 3,
    DeviceDisconnected = 4,
    ParseError = 5,
    ValueOutOfRange = 6,
    WriteTimeout = 7,
};

class SerialErrorCategory final : public std::error_category {
public:
    constexpr SerialErrorCategory() noexcept = default;
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The one instance of the category.
const SerialErrorCategory& get_serial_category() noexcept;

std::error_code make_error_code(SerialError e) noexcept;
