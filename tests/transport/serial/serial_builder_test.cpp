/*
 * Checks the configuration object returned by Serial::builder and how a Serial that was never
 * opened behaves. The first test reads every default, sets each field through the chaining
 * setters, and reads the values back. The second test sends writes to a default-constructed handle
 * and closes it twice, and expects every write to be refused at once.
 */
#include <gtest/gtest.h>

#include "transport/serial/serial.h"

namespace {

TEST(SerialBuilderTest, DefaultsAndChaining) {
    SerialBuilder b = Serial::builder();
    EXPECT_EQ(b.baud_rate(), 0u);
    EXPECT_EQ(b.parity(), Parity::None);
    EXPECT_EQ(b.stop_bits(), StopBits::One);
    EXPECT_EQ(b.data_bits(), DataBits::Eight);
    EXPECT_TRUE(b.auto_reconnect());
    EXPECT_EQ(b.reconnect_interval(), std::chrono::milliseconds(2000));

    // Comparing addresses proves each setter returns a reference to the same builder rather than a
    // copy, which is what lets the calls further down chain.
    EXPECT_EQ(&b.baud_rate(115200), &b);
    EXPECT_EQ(&b.parity(Parity::Even), &b);
    EXPECT_EQ(&b.stop_bits(StopBits::Two), &b);
    EXPECT_EQ(&b.data_bits(DataBits::Seven), &b);
    // auto_reconnect takes the flag and the interval in one call, and both getters reflect it.
    EXPECT_EQ(&b.auto_reconnect(false, std::chrono::milliseconds(5)), &b);
    EXPECT_EQ(b.baud_rate(), 115200u);
    EXPECT_EQ(b.parity(), Parity::Even);
    EXPECT_EQ(b.stop_bits(), StopBits::Two);
    EXPECT_EQ(b.data_bits(), DataBits::Seven);
    EXPECT_FALSE(b.auto_reconnect());
    EXPECT_EQ(b.reconnect_interval(), std::chrono::milliseconds(5));

    // Stored unchecked: refusals come at open.
    b.data_bits(static_cast<DataBits>(4)).stop_bits(StopBits::OnePointFive);
    EXPECT_EQ(static_cast<int>(b.data_bits()), 4);
}

// A handle made without open has no thread and no port: close runs inline, twice is harmless,
// and writes are refused at once.
TEST(SerialBuilderTest, DefaultConstructedHandleDoesNoIo) {
    Serial s;
    bool called = false;
    // called is checked right after the call with no waiting, so the completion must run before
    // async_write returns.
    s.async_write({}, [&](const std::error_code& ec, std::size_t n) {
        called = true;
        EXPECT_EQ(ec, make_error_code(SerialError::DeviceDisconnected));
        EXPECT_EQ(n, 0u);
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(s.write({}).error(), make_error_code(SerialError::DeviceDisconnected));
    s.close();
    s.close();
}

}  // namespace
