#pragma once

// Error numbers in Asio's own system category ("asio.system"), as Asio itself reports them.
// Only Asio's small error-code header is pulled in.

#include <asio/error_code.hpp>

#include <system_error>

namespace detail {

inline std::error_code system_error_code(int errnum) noexcept {
    return {errnum, asio::system_category()};
}

}  // namespace detail
