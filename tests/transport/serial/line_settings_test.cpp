/*
 * Tests the serial line-settings helpers, each of which edits a termios in place and returns an
 * error_code that is empty on success. Each test starts from a fully set or a fully cleared
 * termios, so a change in either direction shows. Whole-struct byte comparison proves that a
 * refused setting leaves the struct untouched. Refusals are checked for their errno value in
 * asio's system category, and for equality with the matching asio::error enumerator.
 */
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "transport/serial/line_settings.h"

namespace {

// Compares every byte, not just the flag words, so a helper that writes any field makes this
// false; copies of the same value-initialised start compare equal.
bool same(const termios& a, const termios& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every relevant flag set, so that clearing shows; and every one clear, so that setting shows.
termios all_set() {
    termios t{};
    t.c_iflag = IGNPAR | PARMRK | INPCK;
    // CS8 fills the whole CSIZE field, so a smaller character size shows as bits cleared.
    t.c_cflag = PARENB | PARODD | CSTOPB | CS8 | CREAD | CLOCAL;
    return t;
}
termios all_clear() {
    termios t{};
    // CREAD and CLOCAL are untouched by all four helpers, so their survival shows that unrelated
    // bits are kept.
    t.c_cflag = CREAD | CLOCAL;
    return t;
}

// The error must carry the raw errno in asio's system category for it to compare equal to
// asio::error values.
void expect_asio_system(const std::error_code& ec, int errnum) {
    EXPECT_EQ(ec.value(), errnum);
    EXPECT_STREQ(ec.category().name(), "asio.system");
}

TEST(LineSettingsTest, AcceptedRatesSetBothSpeeds) {
    struct Case {
        std::uint32_t rate;
        speed_t speed;
    };
    const Case cases[] = {
        {0, B0},           {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},       {200, B200},         {300, B300},         {600, B600},         {1200, B1200},
        {1800, B1800},     {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
        {38400, B38400},   {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
        {500000, B500000}, {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {2000000, B2000000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const Case& c : cases) {
        termios t = all_clear();
        // An empty error_code converts to false; rate 0 maps to B0 like any other listed rate.
        EXPECT_FALSE(detail::apply_baud_rate(t, c.rate)) << c.rate;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.rate;
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.rate;
    }
}

TEST(LineSettingsTest, OtherRatesAreInvalidAndChangeNothing) {
    // Rates between the standard ones, just above 4000000, and the largest uint32 are all refused
    // with EINVAL.
    for (std::uint32_t rate : {1u, 12345u, 7200u, 14400u, 1500000u, 2500000u, 4000001u, 0xFFFFFFFFu}) {
        termios t = all_set();
        const termios before = t;
        const std::error_code ec = detail::apply_baud_rate(t, rate);
        expect_asio_system(ec, EINVAL);
        EXPECT_EQ(ec, asio::error_code(asio::error::invalid_argument)) << rate;
        EXPECT_TRUE(same(t, before)) << rate;
    }
}

TEST(LineSettingsTest, Parity) {
    struct Case {
        Parity parity;
        bool parenb, parodd, inpck, ignpar;
    };
    const Case cases[] = {
        {Parity::Odd, true, true, true, false},
        {Parity::Even, true, false, true, false},
        {Parity::None, false, false, false, true},
        {static_cast<Parity>(3), false, false, false, true},   // out of range acts as none
        {static_cast<Parity>(-1), false, false, false, true},
    };
    for (const Case& c : cases) {
        // Each case runs from both extremes, so a helper that only sets, or only clears, a bit
        // fails one of the two runs.
        for (termios t : {all_set(), all_clear()}) {
            const termios before = t;
            EXPECT_FALSE(detail::apply_parity(t, c.parity));
            const int p = static_cast<int>(c.parity);
            EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb) << p;
            EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd) << p;
            EXPECT_EQ((t.c_iflag & IGNPAR) != 0, c.ignpar) << p;
            if (c.parenb) {
                EXPECT_TRUE(t.c_iflag & INPCK) << p;
                EXPECT_FALSE(t.c_iflag & PARMRK) << p;
            } else {
                // No parity leaves input checking and marking as they were.
                EXPECT_EQ(t.c_iflag & (INPCK | PARMRK), before.c_iflag & (INPCK | PARMRK)) << p;
            }
            // Parity must not disturb the character size or the stop bits.
            EXPECT_EQ(t.c_cflag & CSIZE, before.c_cflag & CSIZE);
            EXPECT_EQ(t.c_cflag & CSTOPB, before.c_cflag & CSTOPB);
        }
    }
}

TEST(LineSettingsTest, StopBits) {
    for (termios t : {all_set(), all_clear()}) {
        termios two = t, one = t, three = t, onehalf = t;
        EXPECT_FALSE(detail::apply_stop_bits(two, StopBits::Two));
        EXPECT_TRUE(two.c_cflag & CSTOPB);
        EXPECT_FALSE(detail::apply_stop_bits(one, StopBits::One));
        EXPECT_FALSE(one.c_cflag & CSTOPB);
        // Any StopBits value other than Two and OnePointFive clears CSTOPB, as One does.
        EXPECT_FALSE(detail::apply_stop_bits(three, static_cast<StopBits>(3)));  // acts as one
        EXPECT_FALSE(three.c_cflag & CSTOPB);

        // 1.5 stop bits is refused with EOPNOTSUPP before anything is written, so the termios
        // matches its start byte for byte.
        const std::error_code ec = detail::apply_stop_bits(onehalf, StopBits::OnePointFive);
        expect_asio_system(ec, EOPNOTSUPP);
        EXPECT_EQ(ec, asio::error_code(asio::error::operation_not_supported));
        EXPECT_TRUE(same(onehalf, t));
    }
}

TEST(LineSettingsTest, DataBitsSetTheCharacterSize) {
    struct Case {
        DataBits bits;
        tcflag_t size;
    };
    const Case cases[] = {
        {DataBits::Five, CS5}, {DataBits::Six, CS6}, {DataBits::Seven, CS7}, {DataBits::Eight, CS8}};
    for (const Case& c : cases) {
        for (termios t : {all_set(), all_clear()}) {
            const termios before = t;
            EXPECT_FALSE(detail::apply_data_bits(t, c.bits));
            EXPECT_EQ(t.c_cflag & CSIZE, c.size);
            // Only CSIZE changes: from all_set, Five turns CS8 into CS5 while PARENB, PARODD,
            // CSTOPB, CREAD and CLOCAL stay.
            EXPECT_EQ(t.c_cflag & ~CSIZE, before.c_cflag & ~CSIZE);
            EXPECT_EQ(t.c_iflag, before.c_iflag);
        }
    }
}

TEST(LineSettingsTest, DataBitsOutsideFiveToEightThrowBeforeTouchingAnything) {
    // Out-of-range sizes throw std::out_of_range instead of returning an error_code, and the
    // comparison after the catch proves nothing was written first.
    for (int bits : {0, 4, 9, -1, 16}) {
        termios t = all_set();
        const termios before = t;
        try {
            (void)detail::apply_data_bits(t, static_cast<DataBits>(bits));
            ADD_FAILURE() << bits << " did not throw";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid character_size value");
        }
        EXPECT_TRUE(same(t, before)) << bits;
    }
}

}  // namespace
