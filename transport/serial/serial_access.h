#pragma once

// Inspection of a port's private state for the library's own tests.

#include <cstddef>

#include "transport/serial/serial.h"

namespace detail {

struct SerialAccess {
    // The connection state; safe from any thread.
    static SerialState state(const Serial& serial) noexcept;
    // The write queue's growth, read on the writing thread (the queue's producer).
    static std::size_t write_queue_largest_block(const Serial& serial) noexcept;
    static std::size_t write_queue_blocks(const Serial& serial) noexcept;
};

}  // namespace detail
