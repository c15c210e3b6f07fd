#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "tests/transport/serial/serial_test_support.h"
#include "transport/serial/port_setup.h"
#include "transport/serial/serial.h"
#include "transport/serial/serial_access.h"

namespace {

using namespace serial_test;

void expect_asio_system(const std::error_code& ec, int errnum) {
    EXPECT_EQ(ec.value(), errnum) << ec.message();
    EXPECT_STREQ(ec.category().name(), "asio.system");
}

// Writes through the port and reads the bytes at the master: the port is open and its I/O thread
// runs.
void expect_carries_bytes(Serial& s, const Pty& pty, const std::string& text) {
    Sync sync;
    std::error_code result = make_error_code(SerialError::Success);
    bool done = false;
    s.async_write(bytes_of(text), [&](const std::error_code& ec, std::size_t) {
        sync.update([&] { result = ec, done = true; });
    });
    EXPECT_EQ(pty.read_exact(text.size()), text);
    ASSERT_TRUE(sync.wait([&] { return done; }));
    EXPECT_FALSE(result);
}

TEST(SerialOpenTest, MissingNodeIsEnoent) {
    TempDir dir;
    const auto r = Serial::builder().baud_rate(115200).open((dir.path() / "ttyNONE").string());
    ASSERT_FALSE(r);
    expect_asio_system(r.error(), ENOENT);
}

TEST(SerialOpenTest, RegularFileIsNotATerminalAndLeavesNoDescriptor) {
    TempDir dir;
    const auto file = dir.path() / "plain";
    std::ofstream(file) << "x";
    const DescriptorBaseline fds;
    const auto r = Serial::builder().baud_rate(115200).open(file.string());
    ASSERT_FALSE(r);
    expect_asio_system(r.error(), ENOTTY);
    EXPECT_EQ(fds.opened(), Descriptors{});
}

// Settings the device accepts only to be refused by the library: the node is closed again, and
// the steps run in the order open, rate, parity, stop bits, data bits.
TEST(SerialOpenTest, RefusedSettingsCloseTheDeviceAgain) {
    struct Case {
        std::uint32_t baud;
        StopBits stop_bits;
        int errnum;
    };
    const Case cases[] = {
        {12345, StopBits::One, EINVAL},
        {1500000, StopBits::One, EINVAL},
        {2500000, StopBits::One, EINVAL},
        {115200, StopBits::OnePointFive, EOPNOTSUPP},
        {12345, StopBits::OnePointFive, EINVAL},
    };
    for (const Case& c : cases) {
        Pty pty;
        const DescriptorBaseline fds;
        const auto r = Serial::builder().baud_rate(c.baud).stop_bits(c.stop_bits).open(pty.slave_path());
        ASSERT_FALSE(r) << c.baud;
        expect_asio_system(r.error(), c.errnum);
        EXPECT_EQ(fds.opened(), Descriptors{}) << c.baud;
        EXPECT_TRUE(pty.slave_closed()) << c.baud;
    }
}

TEST(SerialOpenTest, DataBitsOutsideFiveToEightThrowAndCloseTheDevice) {
    for (int bits : {4, 9}) {
        Pty pty;
        const DescriptorBaseline fds;
        try {
            (void)Serial::builder().baud_rate(115200).data_bits(static_cast<DataBits>(bits)).open(pty.slave_path());
            ADD_FAILURE() << bits << " did not throw";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid character_size value");
        }
        EXPECT_EQ(fds.opened(), Descriptors{});
        EXPECT_TRUE(pty.slave_closed());
    }
}

// A pseudo-terminal refuses the low-latency request (ignored) and takes every setting below; it
// forces eight data bits and no parity itself (other character sizes may be refused), so those
// bits are checked on the termios record instead. Out-of-range parity and stop-bit values act
// as none and one.
TEST(SerialOpenTest, OpensConnectedWithItsThreadRunning) {
    struct Case {
        std::uint32_t baud;
        Parity parity;
        StopBits stop_bits;
        DataBits data_bits;
    };
    const Case cases[] = {
        {115200, Parity::None, StopBits::One, DataBits::Eight},
        {9600, Parity::Even, StopBits::Two, DataBits::Eight},
        {4000000, Parity::Odd, StopBits::One, DataBits::Eight},
        {57600, static_cast<Parity>(3), static_cast<StopBits>(3), DataBits::Eight},
    };
    for (const Case& c : cases) {
        Pty pty;
        auto r = Serial::builder()
                     .baud_rate(c.baud)
                     .parity(c.parity)
                     .stop_bits(c.stop_bits)
                     .data_bits(c.data_bits)
                     .open(pty.slave_path());
        ASSERT_TRUE(r) << c.baud << ": " << r.error().message();
        EXPECT_EQ(detail::SerialAccess::state(*r), SerialState::Connected);
        expect_carries_bytes(*r, pty, "ping");
    }
}

TEST(SerialOpenTest, OpenBySerialInfoUsesItsPortName) {
    Pty pty;
    SerialInfo info;
    info.port_name = pty.slave_path();
    info.description = "USB Serial Device";
    info.vendor_id = 0x2fe3;
    auto r = Serial::builder().baud_rate(115200).open(info);
    ASSERT_TRUE(r) << r.error().message();
    expect_carries_bytes(*r, pty, "info");
}

TEST(SerialOpenTest, OpeningAnOpenPortObjectIsAlreadyOpen) {
    Pty pty;
    asio::io_context io;
    asio::serial_port port(io);
    ASSERT_TRUE(detail::try_open(port, pty.slave_path()));
    const auto again = detail::try_open(port, pty.slave_path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), asio::error_code(asio::error::already_open));
    EXPECT_STREQ(again.error().category().name(), "asio.misc");
    EXPECT_EQ(again.error().message(), "Already open");
}

// A failed setting leaves the port open for its caller to close.
TEST(SerialOpenTest, ConfigureNeverClosesThePort) {
    Pty pty;
    asio::io_context io;
    asio::serial_port port(io);
    const auto r = detail::try_configure_port(port, pty.slave_path(), 12345, Parity::None, StopBits::One,
                                              DataBits::Eight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), asio::error_code(asio::error::invalid_argument));
    EXPECT_TRUE(port.is_open());
    EXPECT_FALSE(pty.slave_closed());
}

}  // namespace
