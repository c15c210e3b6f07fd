/*
 * Translates serial line settings into fields of a termios structure and reports failures as error
 * codes in Asio's system category. Each setter changes only its own flags in the caller's termios,
 * so they can be applied in any order before the structure is written to the port. An unlisted
 * rate gives EINVAL, 1.5 stop bits gives EOPNOTSUPP, and a data-bit count outside 5 to 8 throws.
 */
#include "transport/serial/line_settings.h"

#include <cerrno>
#include <stdexcept>

#include "transport/serial/asio_errors.h"

namespace detail {

namespace {

// Only exact listed rates match: 14400, for example, returns false and leaves `speed` untouched.
// Rate 0 maps to B0.
bool speed_for(std::uint32_t rate, speed_t& speed) {
    switch (rate) {
    case 0: speed = B0; return true;
    case 50: speed = B50; return true;
    case 75: speed = B75; return true;
    case 110: speed = B110; return true;
    case 134: speed = B134; return true;
    case 150: speed = B150; return true;
    case 200: speed = B200; return true;
    case 300: speed = B300; return true;
    case 600: speed = B600; return true;
    case 1200: speed = B1200; return true;
    case 1800: speed = B1800; return true;
    case 2400: speed = B2400; return true;
    case 4800: speed = B4800; return true;
    case 9600: speed = B9600; return true;
    case 19200: speed = B19200; return true;
    case 38400: speed = B38400; return true;
    case 57600: speed = B57600; return true;
    case 115200: speed = B115200; return true;
    case 230400: speed = B230400; return true;
    case 460800: speed = B460800; return true;
    case 500000: speed = B500000; return true;
    case 576000: speed = B576000; return true;
    case 921600: speed = B921600; return true;
    case 1000000: speed = B1000000; return true;
    case 1152000: speed = B1152000; return true;
    case 2000000: speed = B2000000; return true;
    case 3000000: speed = B3000000; return true;
    case 3500000: speed = B3500000; return true;
    case 4000000: speed = B4000000; return true;
    default: return false;
    }
}

}  // namespace

std::error_code apply_baud_rate(termios& tio, std::uint32_t rate) {
    speed_t speed{};
    // An unlisted rate returns before any change, so the termios keeps its previous speed.
    if (!speed_for(rate, speed)) return system_error_code(EINVAL);
    ::cfsetspeed(&tio, speed);
    return {};
}

std::error_code apply_parity(termios& tio, Parity parity) {
    switch (parity) {
    case Parity::Odd:
        // With INPCK set and both IGNPAR and PARMRK cleared, POSIX termios reads a byte that has a
        // parity error as a zero byte.
        tio.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | PARMRK);
        tio.c_iflag |= INPCK;
        tio.c_cflag |= PARENB | PARODD;
        break;
    case Parity::Even:
        tio.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | PARMRK);
        tio.c_iflag |= INPCK;
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
    default:  // None and any out-of-range value
        tio.c_iflag |= IGNPAR;
        tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
        break;
    }
    return {};
}

std::error_code apply_stop_bits(termios& tio, StopBits stop_bits) {
    switch (stop_bits) {
    case StopBits::Two: tio.c_cflag |= CSTOPB; break;
    // termios has no flag for 1.5 stop bits, so this value is refused and CSTOPB is left as it
    // was.
    case StopBits::OnePointFive: return system_error_code(EOPNOTSUPP);
    default: tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;  // One and any other value
    }
    return {};
}

void check_data_bits(DataBits data_bits) {
    const int bits = static_cast<int>(data_bits);
    // Runs before the table lookup below, so the index stays within 0 to 3.
    if (bits < 5 || bits > 8) throw std::out_of_range("invalid character_size value");
}

std::error_code apply_data_bits(termios& tio, DataBits data_bits) {
    check_data_bits(data_bits);
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    // The enum value is the bit count: 7 gives index 2, which is CS7.
    tio.c_cflag |= sizes[static_cast<int>(data_bits) - 5];
    return {};
}

}  // namespace detail
