// The SDK's failures. Every class derives directly from Exception, which is a std::runtime_error,
// so callers can catch the whole family at either level.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace veltor {

class Exception : public std::runtime_error {
public:
  explicit Exception(std::string message) : std::runtime_error(std::move(message)) {}
};

// A transport or link failure; carries the error that caused it.
class NetworkException : public Exception {
public:
  explicit NetworkException(std::string message, std::error_code code = {})
      : Exception(std::move(message)), code_(code) {}
  const std::error_code& code() const noexcept { return code_; }

private:
  std::error_code code_;
};

#define VELTOR_DECLARE_EXCEPTION(Name)                                  \
  class Name : public Exception {                                       \
  public:                                                               \
    explicit Name(std::string message) : Exception(std::move(message)) {} \
  }

VELTOR_DECLARE_EXCEPTION(ProtocolException);
VELTOR_DECLARE_EXCEPTION(IncompatibleVersionException);
VELTOR_DECLARE_EXCEPTION(CommandException);
VELTOR_DECLARE_EXCEPTION(ControlException);
VELTOR_DECLARE_EXCEPTION(InvalidOperationException);
VELTOR_DECLARE_EXCEPTION(RealtimeException);

#undef VELTOR_DECLARE_EXCEPTION

}  // namespace veltor
