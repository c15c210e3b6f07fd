#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <tuple>

#include "tests/transport/serial/serial_test_support.h"
#include "transport/serial/serial.h"
#include "transport/serial/serial_access.h"

namespace {

using namespace serial_test;

// A device reached through a symlink, so that it can be unplugged and replugged (link re-pointed
// at a new pseudo-terminal).
class Replug : public ::testing::Test {
protected:
    Serial open(bool auto_reconnect, std::chrono::milliseconds interval) {
        link_.point_to(device_->slave_path());
        auto r = Serial::builder().baud_rate(115200).auto_reconnect(auto_reconnect, interval).open(link_.path());
        if (!r) throw std::system_error(r.error());
        return std::move(*r);
    }
    // The link goes with the device, as a udev link does. Left pointing at the lost pty's node, it
    // would name whatever pty the kernel creates next under that number, in any process (other
    // tests run in parallel), and a reconnection attempt would open someone else's device.
    void unplug() {
        link_.point_nowhere();
        device_->close_master();
    }
    void replug() {
        device_ = std::make_unique<Pty>();
        link_.point_to(device_->slave_path());
    }
    const Pty& device() const { return *device_; }

    DeviceLink link_;
    std::unique_ptr<Pty> device_ = std::make_unique<Pty>();
};

struct Log {
    Sync sync;
    std::string bytes;
    int disconnects = 0;
    int reconnects = 0;
    std::error_code disconnect_error;
    SerialState state_in_disconnect{};
    int provided = 0;
    std::array<std::uint8_t, 64> buffer{};

    void install(Serial& s) {
        s.on_disconnect([this, &s](const std::error_code& ec) {
            const SerialState st = detail::SerialAccess::state(s);
            sync.update([&] {
                ++disconnects;
                disconnect_error = ec;
                state_in_disconnect = st;
            });
        });
        s.on_reconnect([this] { sync.update([&] { ++reconnects; }); });
    }
    Serial::DataCallback data() {
        return [this](std::span<const std::uint8_t> d) { sync.update([&] { bytes += text_of(d); }); };
    }
    Serial::BufferProvider provider() {
        return [this] {
            sync.update([&] { ++provided; });
            return std::span<std::uint8_t>(buffer);
        };
    }
    Serial::Completion completion() {
        return [this](const std::error_code& ec, std::size_t n) {
            if (!ec) sync.update([&] { bytes += text_of(std::span(buffer.data(), n)); });
        };
    }
};

void expect_refused_write(Serial& s) {
    std::error_code got;
    s.async_write(bytes_of("x"), [&](const std::error_code& ec, std::size_t) { got = ec; });
    EXPECT_EQ(got, make_error_code(SerialError::DeviceDisconnected));
}

void expect_write_reaches(Serial& s, const Pty& pty, const std::string& text) {
    Sync sync;
    bool ok = false;
    s.async_write(bytes_of(text), [&](const std::error_code& ec, std::size_t) { sync.update([&] { ok = !ec; }); });
    EXPECT_EQ(pty.read_exact(text.size()), text);
    EXPECT_TRUE(sync.wait([&] { return ok; }));
}

TEST_F(Replug, ReadingAndWritingResumeAfterReplug) {
    for (bool borrowed : {false, true}) {
        Serial s = open(true, 5ms);
        Log log;
        log.install(s);
        if (borrowed)
            s.on_data_borrowed(log.provider(), log.completion());
        else
            s.on_data(log.data());
        device().write_all("before;");
        ASSERT_TRUE(log.sync.wait([&] { return log.bytes == "before;"; }));

        unplug();
        ASSERT_TRUE(log.sync.wait([&] { return log.disconnects >= 1; }));
        EXPECT_TRUE(is_device_loss(log.disconnect_error)) << log.disconnect_error.message();
        EXPECT_EQ(log.state_in_disconnect, SerialState::Disconnected);
        EXPECT_TRUE(eventually([&] { return detail::SerialAccess::state(s) == SerialState::Reconnecting; }));
        expect_refused_write(s);  // nothing waits for the device to return
        const int provided = log.sync.read([&] { return log.provided; });

        replug();
        ASSERT_TRUE(log.sync.wait([&] { return log.reconnects >= 1; }));
        EXPECT_EQ(detail::SerialAccess::state(s), SerialState::Connected);
        device().write_all("after");
        ASSERT_TRUE(log.sync.wait([&] { return log.bytes == "before;after"; }));
        expect_write_reaches(s, device(), "out");
        if (borrowed) {
            EXPECT_GT(log.sync.read([&] { return log.provided; }), provided);
        }
        s.close();
        EXPECT_EQ(log.disconnects, 1);
        EXPECT_EQ(log.reconnects, 1);
    }
}

TEST_F(Replug, WithoutAutoReconnectThePortStaysClosed) {
    Serial s = open(false, 5ms);
    Log log;
    log.install(s);
    s.on_data(log.data());
    unplug();
    ASSERT_TRUE(log.sync.wait([&] { return log.disconnects >= 1; }));
    replug();
    EXPECT_EQ(detail::SerialAccess::state(s), SerialState::Disconnected);
    expect_refused_write(s);
    s.close();
    EXPECT_EQ(log.disconnects, 1);
    EXPECT_EQ(log.reconnects, 0);
    EXPECT_TRUE(device().slave_closed());
}

// Zero or negative intervals: attempts follow each other without delay until the device is back.
TEST_F(Replug, ImmediateAttemptsWithZeroOrNegativeInterval) {
    for (auto interval : {0ms, -5ms}) {
        Serial s = open(true, interval);
        Log log;
        log.install(s);
        s.on_data(log.data());
        unplug();
        ASSERT_TRUE(log.sync.wait([&] { return log.disconnects >= 1; }));
        replug();
        ASSERT_TRUE(log.sync.wait([&] { return log.reconnects >= 1; }));
        expect_write_reaches(s, device(), "back");
        s.close();
        EXPECT_EQ(log.disconnects, 1);
        EXPECT_EQ(log.reconnects, 1);
    }
}

TEST_F(Replug, CloseWhileReconnectingStopsTheAttempts) {
    Serial s = open(true, 5ms);
    Log log;
    log.install(s);
    s.on_data(log.data());
    unplug();
    ASSERT_TRUE(log.sync.wait([&] { return log.disconnects >= 1; }));
    s.close();
    EXPECT_EQ(detail::SerialAccess::state(s), SerialState::Disconnected);
    replug();
    EXPECT_TRUE(device().slave_closed());
    EXPECT_EQ(log.disconnects, 1);
    EXPECT_EQ(log.reconnects, 0);
}

// Close right behind a device coming back, with attempts running back to back: an attempt whose
// wait expired just before the close step must not reopen the device behind it (close would then
// never finish).
TEST_F(Replug, CloseNeverReopensBehindItself) {
    for (int i = 0; i < 30; ++i) {
        Serial s = open(true, 0ms);
        Log log;
        log.install(s);
        s.on_data(log.data());
        unplug();
        ASSERT_TRUE(log.sync.wait([&] { return log.disconnects >= 1; }));
        replug();
        s.close();
        EXPECT_TRUE(device().slave_closed()) << i;
        EXPECT_EQ(log.disconnects, 1) << i;
    }
}

// A writer thread keeps writing while the I/O thread loses and reopens the device, round after
// round: every write is answered exactly once (refused at the call or completed later), and each
// unplug is one disconnection and each replug one reconnection, never more. Attempts run back to
// back, so a reconnection often comes before the step that a write queued just as the port closed
// had posted: that write must not then be reported as a loss of the reopened device.
TEST_F(Replug, WriterRacingDisconnectionGetsEveryCompletion) {
    constexpr int kRounds = 20;
    // Declared before the port, which completes the last writes when it closes.
    Log log;
    std::atomic<std::uint64_t> issued{0}, completed{0};
    // The first write that ended otherwise than written, refused or failed for the lost device
    // (DeviceDisconnected, or the device's own error), or cancelled by the close at the end.
    Sync odd_sync;
    std::error_code odd;
    const auto ended = [&](const std::error_code& ec) {
        if (ec && ec != make_error_code(SerialError::DeviceDisconnected) && !is_device_loss(ec) &&
            ec != asio::error_code(asio::error::operation_aborted))
            odd_sync.update([&] {
                if (!odd) odd = ec;
            });
        completed.fetch_add(1);
    };
    Serial s = open(true, 0ms);
    log.install(s);
    const std::string frame = "0123456789abcdef";
    std::jthread writer([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (issued.load() - completed.load() >= 64) {
                std::this_thread::yield();
                continue;
            }
            issued.fetch_add(1);
            s.async_write(bytes_of(frame), [&](const std::error_code& ec, std::size_t) { ended(ec); });
        }
    });
    // On every way out, a failed assertion's included: the writer is stopped and joined, then the
    // port is closed while the handle that the disconnect callback looks at is still whole.
    struct StopThenClose {
        std::jthread& writer;
        Serial& port;
        ~StopThenClose() {
            writer.request_stop();
            if (writer.joinable()) writer.join();
            port.close();
        }
    } stop_then_close{writer, s};
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        // The writer's frames reach this round's device whole: a request cut short by the last
        // loss was failed, not carried over. Reading also makes room for more writes.
        ASSERT_EQ(device().read_exact(frame.size()), frame);
        unplug();
        ASSERT_TRUE(log.sync.wait([&] { return log.disconnects >= round; }));
        replug();
        ASSERT_TRUE(log.sync.wait([&] { return log.reconnects >= round; }));
        const auto [disconnects, reconnects, error] =
            log.sync.read([&] { return std::tuple(log.disconnects, log.reconnects, log.disconnect_error); });
        ASSERT_EQ(disconnects, round);
        ASSERT_EQ(reconnects, round);
        EXPECT_TRUE(is_device_loss(error)) << error.message();
    }
    writer.request_stop();
    writer.join();
    s.close();  // the I/O thread has run every step queued before
    EXPECT_EQ(completed.load(), issued.load());
    EXPECT_FALSE(odd) << odd.category().name() << " " << odd.value() << ": " << odd.message();
    EXPECT_EQ(log.disconnects, kRounds);
    EXPECT_EQ(log.reconnects, kRounds);
}

}  // namespace
