#pragma once

// The serial link adapter: joins one link context to one serial port.
//
// Frames leave as borrowed serial writes straight from the link core's encoded transmit frame;
// reads land straight in the link core's receive byte ring through producer reservations, so the
// link must use COBS framing. The port's I/O thread only records completions and wakes the owner;
// the owner's thread (the one that polls the link) calls `service`, which reports finished writes
// to the link core and restarts a read loop that paused for want of room.
//
//   quillnet::tessary::SerialConfig config;
//   config.port = "/dev/ttyACM0";
//   config.wake = &on_activity;           // signals the owner; runs on the I/O thread
//   config.wake_user = &owner;
//   auto opened = quillnet::tessary::SerialAdapter::open(ctx, config);
//   if (!opened) return opened.error();
//   std::unique_ptr<quillnet::tessary::SerialAdapter> adapter = std::move(*opened);
//   ...                                    // owner thread: adapter->service() in every step,
//                                          // adapter->deadline_hint(now) before sleeping
//   adapter->quiesce();                    // or just destroy it

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "link/qn_adapter.h"
#include "link/qn_link.h"
#include "transport/serial/serial.h"

namespace quillnet::tessary {

struct SerialConfig {
    std::string port;  // device path; must not be empty
    std::uint32_t baud_rate = 115200;
    Parity parity = Parity::None;
    StopBits stop_bits = StopBits::One;
    DataBits data_bits = DataBits::Eight;
    bool auto_reconnect = true;
    std::chrono::milliseconds reconnect_interval{2000};
    // The owner's wake-up, with its argument: called on the port's I/O thread (or inside the
    // sink, on the owner's own thread, when the port refuses a write at once). It must only
    // signal. May be null.
    void (*wake)(void*) noexcept = nullptr;
    void* wake_user = nullptr;
};

struct SerialAdapterStats {
    std::uint64_t rx_buffers = 0;  // ring spans lent to serial reads
    std::uint64_t rx_bytes = 0;
    std::uint64_t rx_no_space = 0;
    std::uint64_t tx_submitted = 0;
    std::uint64_t tx_completed = 0;
    std::uint64_t errors = 0;
    bool started = false;
    bool rx_stalled = false;
    bool tx_busy = false;
};

class SerialAdapter {
public:
    using WakeFn = void (*)(void*) noexcept;

    // Refuses (SerialError::InvalidArgument) a link context that is not initialised, an empty
    // port and a framing other than COBS, before any device is opened. Errors of opening the port
    // come back unchanged. Data bits outside 5 to 8 throw std::out_of_range from the serial
    // library. On success the sink is installed and reading starts on the I/O thread.
    static std::expected<std::unique_ptr<SerialAdapter>, std::error_code> open(
        qn_ctx& ctx, const SerialConfig& config);

    // Builds the state around an open port; nothing starts until `start`.
    SerialAdapter(qn_ctx& ctx, Serial&& serial, WakeFn wake, void* wake_user);
    // Quiesces, then frees the port and the state.
    ~SerialAdapter();
    // The adapter's address is the sink's user pointer: it neither copies nor moves.
    SerialAdapter(const SerialAdapter&) = delete;
    SerialAdapter& operator=(const SerialAdapter&) = delete;

    // Installs the sink and selects borrowed reading. 0, the qn_set_sink error, or -33 when the
    // adapter was already started or has been quiesced.
    int start();

    // The link core's transmit sink: 1 accepted (the result reaches the link core from
    // `service`), 2 busy (a frame is with the port or its result is not yet reported), 3 refused
    // (bad arguments, adapter not started or quiesced).
    static int sink(void* user, std::uint32_t token, const std::uint8_t* frame,
                    std::size_t length) noexcept;

    // Owner thread. Reports a finished write with qn_tx_complete and resumes a paused read loop
    // once the ring has room again. 0, a qn_tx_complete error, or -1 without a state. A failed
    // write is the link core's to handle (retransmission, a failed transmission): it never makes
    // this step fail, so a device that goes away never stops the link for good.
    int service();

    // Once: closes the port (every completion has run and the I/O thread is joined when it
    // returns), services a last time and removes the sink. Later calls do nothing.
    void quiesce();

    // 0 while a read loop paused for want of room could resume because the owner has since freed
    // some (the next `service` restarts it); otherwise no deadline (0xFFFFFFFF): the adapter wakes
    // its owner when it has something.
    std::uint32_t deadline_hint(std::uint32_t now) const;

    void get_stats(SerialAdapterStats& out) const;
    void get_common_stats(qn_adapter_stats& out) const;

    Serial& serial();

    struct Impl;

private:
    std::span<std::uint8_t> provide_rx_buffer() noexcept;
    void on_read_done(const std::error_code& ec, std::size_t bytes) noexcept;
    void on_write_done(const std::error_code& ec, std::size_t bytes, std::size_t length) noexcept;

    std::unique_ptr<Impl> impl_;
};

}  // namespace quillnet::tessary
