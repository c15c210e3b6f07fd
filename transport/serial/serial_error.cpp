/*
 * Gives SerialError its std::error_category: message turns each enumerator into its own name as
 * text, and make_error_code pairs a value with the one category instance, so codes made at
 * different times compare equal.
 */
#include "transport/serial/serial_error.h"

const char* SerialErrorCategory::name() const noexcept { return "SerialErrorCategory"; }

std::string SerialErrorCategory::message(int value) const {
    switch (static_cast<SerialError>(value)) {
    case SerialError::Success: return "Success";
    case SerialError::PortNotFound: return "PortNotFound";
    case SerialError::PermissionDenied: return "PermissionDenied";
    case SerialError::InvalidArgument: return "InvalidArgument";
    case SerialError::DeviceDisconnected: return "DeviceDisconnected";
    case SerialError::ParseError: return "ParseError";
    case SerialError::ValueOutOfRange: return "ValueOutOfRange";
    case SerialError::WriteTimeout: return "WriteTimeout";
    }
    // Reached by any integer that names no enumerator, since the switch has no default case.
    return "UnknownError";
}

const SerialErrorCategory& get_serial_category() noexcept {
    // Constant-initialised: no run-time construction, destroyed at exit.
    static constinit SerialErrorCategory category;
    return category;
}

std::error_code make_error_code(SerialError e) noexcept {
    return {static_cast<int>(e), get_serial_category()};
}
