#pragma once

// Serial ports with an I/O thread of their own: opening and configuring a device node, reading
// in copy or borrowed mode, writing through a lock-free queue, and reopening a lost device.
// Asio stays behind the private implementation object; this header needs none of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "transport/serial/serial_error.h"

// Any value other than Odd and Even acts as None.
enum class Parity : int { None = 0, Odd = 1, Even = 2 };

// OnePointFive is refused when the port is configured; any value other than OnePointFive and Two
// acts as One.
enum class StopBits : int { One = 0, OnePointFive = 1, Two = 2 };

// The value is the character size in bits; other values make opening throw std::out_of_range.
enum class DataBits : int { Five = 5, Six = 6, Seven = 7, Eight = 8 };

// A port's connection state.
enum class SerialState : std::uint32_t { Disconnected = 0, Connected = 1, Reconnecting = 2 };

// One listed serial port.
struct SerialInfo {
    std::string port_name;    // "/dev/" + tty name
    std::string description;  // "USB Serial Device" or "On-board UART (<name>)"
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string serial_number;
    std::string manufacturer;
};

// One line of text for people, without a newline.
std::ostream& operator<<(std::ostream& os, const SerialInfo& info);

class Serial;

// The settings of a port to open. The setters store their arguments unchecked and chain; the
// argument-less overloads read the settings back.
class SerialBuilder {
public:
    SerialBuilder& baud_rate(std::uint32_t rate) noexcept;
    SerialBuilder& parity(Parity p) noexcept;
    SerialBuilder& stop_bits(StopBits s) noexcept;
    SerialBuilder& data_bits(DataBits d) noexcept;
    SerialBuilder& auto_reconnect(bool enable, std::chrono::milliseconds interval) noexcept;

    std::uint32_t baud_rate() const noexcept { return baud_rate_; }
    Parity parity() const noexcept { return parity_; }
    StopBits stop_bits() const noexcept { return stop_bits_; }
    DataBits data_bits() const noexcept { return data_bits_; }
    bool auto_reconnect() const noexcept { return auto_reconnect_; }
    std::chrono::milliseconds reconnect_interval() const noexcept { return reconnect_interval_; }

    // An open, configured port with its I/O thread running, or the first error met (the system's
    // or Asio's own error code). Throws std::out_of_range ("invalid character_size value") for
    // data bits outside 5 to 8; the device node is closed again in every failure.
    std::expected<Serial, std::error_code> open(std::string_view path) const;
    std::expected<Serial, std::error_code> open(const SerialInfo& info) const;

private:
    // 0 selects the hang-up speed B0: callers set a real rate before opening.
    std::uint32_t baud_rate_ = 0;
    Parity parity_ = Parity::None;
    StopBits stop_bits_ = StopBits::One;
    DataBits data_bits_ = DataBits::Eight;
    bool auto_reconnect_ = true;
    std::chrono::milliseconds reconnect_interval_{2000};
};

namespace detail {
struct SerialAccess;
}

// A move-only handle on one open serial port. Reading, writing and reconnection run on the port's
// own I/O thread; every callback runs there, never two of one port at once.
class Serial {
public:
    using DataCallback = std::function<void(std::span<const std::uint8_t>)>;
    using BufferProvider = std::function<std::span<std::uint8_t>()>;
    using Completion = std::function<void(const std::error_code&, std::size_t)>;
    using DisconnectCallback = std::function<void(const std::error_code&)>;
    using ReconnectCallback = std::function<void()>;

    // A state with the port closed and no I/O thread; such a handle does no input or output.
    Serial();
    Serial(Serial&& other) noexcept;
    // Takes over other's port; the port this handle held before is closed and its I/O thread
    // joined before the call returns.
    Serial& operator=(Serial&& other) noexcept;
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;
    ~Serial();

    static SerialBuilder builder() noexcept { return {}; }

    // The serial ports of the machine, from /sys/class/tty, in directory order. Never throws.
    static std::vector<SerialInfo> list_ports();

    // Ends input and output: queued writes complete with operation_aborted and the I/O thread is
    // joined (unless called on it). Calls neither the disconnect nor the reconnect callback.
    void close();

    // Installed on the I/O thread, behind the steps already posted. Empty removes.
    void on_disconnect(DisconnectCallback callback);
    void on_reconnect(ReconnectCallback callback);

    // Copy mode: each chunk read is handed over as a span valid during the call.
    void on_data(DataCallback callback);
    // Borrowed mode: the provider lends the buffer for each read (an empty span pauses reading
    // until resume_read) and the completion is called once per lent span. Refused with
    // SerialError::InvalidArgument on a port already in copy mode.
    void on_data_borrowed(BufferProvider provider, Completion completion);
    void resume_read();

    // Asynchronous writes: completion exactly once, on the I/O thread, with the bytes written or
    // the error and 0. A port that is not open refuses at once, on the caller's thread, with
    // SerialError::DeviceDisconnected; a write queued just as the device was lost gets that error
    // on the I/O thread. One writing thread at a time per port.
    void async_write(std::span<const std::uint8_t> data, Completion completion);
    // No copy: the bytes stay valid and unchanged until the completion has run.
    void async_write_borrowed(std::span<const std::uint8_t> data, Completion completion);

    // Blocking writes. Called from one of the port's own callbacks they would wait for the thread
    // they block, and are refused with EDEADLK instead. A timed-out request stays queued and is
    // still written.
    std::expected<void, std::error_code> write(std::span<const std::uint8_t> data);
    std::expected<void, std::error_code> write(std::span<const std::uint8_t> data,
                                               std::chrono::milliseconds timeout);

    struct Impl;

private:
    friend class SerialBuilder;
    friend struct detail::SerialAccess;

    std::unique_ptr<Impl> impl_;
};
