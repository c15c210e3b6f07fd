#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "tests/transport/serial/serial_test_support.h"
#include "transport/serial/serial.h"
#include "transport/serial/serial_access.h"

namespace {

using namespace serial_test;

// A device reached through a symlink, so that it can be unplugged (master closed) and replugged
// (link re-pointed at a new pseudo-terminal).
class Replug : public ::testing::Test {
protected:
    Serial open(bool auto_reconnect, std::chrono::milliseconds interval) {
        link_.point_to(device_->slave_path());
        auto r = Serial::builder().baud_rate(115200).auto_reconnect(auto_reconnect, interval).open(link_.path());
        if (!r) throw std::system_error(r.error());
        return std::move(*r);
    }
    void unplug() { device_->close_master(); }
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
        ASSERT_TRUE(log.sync.wait([&] { return log.disconnects == 1; }));
        EXPECT_TRUE(is_device_loss(log.disconnect_error)) << log.disconnect_error.message();
        EXPECT_EQ(log.state_in_disconnect, SerialState::Disconnected);
        EXPECT_TRUE(eventually([&] { return detail::SerialAccess::state(s) == SerialState::Reconnecting; }));
        expect_refused_write(s);  // nothing waits for the device to return
        const int provided = log.sync.read([&] { return log.provided; });

        replug();
        ASSERT_TRUE(log.sync.wait([&] { return log.reconnects == 1; }));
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
    ASSERT_TRUE(log.sync.wait([&] { return log.disconnects == 1; }));
    replug();
    EXPECT_EQ(detail::SerialAccess::state(s), SerialState::Disconnected);
    expect_refused_write(s);
    s.close();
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
        link_.point_nowhere();
        unplug();
        ASSERT_TRUE(log.sync.wait([&] { return log.disconnects == 1; }));
        replug();
        ASSERT_TRUE(log.sync.wait([&] { return log.reconnects == 1; }));
        expect_write_reaches(s, device(), "back");
        s.close();
    }
}

TEST_F(Replug, CloseWhileReconnectingStopsTheAttempts) {
    Serial s = open(true, 5ms);
    Log log;
    log.install(s);
    s.on_data(log.data());
    link_.point_nowhere();
    unplug();
    ASSERT_TRUE(log.sync.wait([&] { return log.disconnects == 1; }));
    s.close();
    EXPECT_EQ(detail::SerialAccess::state(s), SerialState::Disconnected);
    replug();
    EXPECT_TRUE(device().slave_closed());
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
        link_.point_nowhere();
        unplug();
        ASSERT_TRUE(log.sync.wait([&] { return log.disconnects == 1; }));
        replug();
        s.close();
        EXPECT_TRUE(device().slave_closed()) << i;
    }
}

// A writer thread keeps writing while the I/O thread loses and reopens the device: every write
// is answered exactly once, refused at the call or completed later.
TEST_F(Replug, WriterRacingDisconnectionGetsEveryCompletion) {
    Serial s = open(true, 1ms);
    Log log;
    log.install(s);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> issued{0}, completed{0};
    const std::string frame = "0123456789abcdef";
    std::thread writer([&] {
        while (!stop.load()) {
            if (issued.load() - completed.load() >= 64) {
                std::this_thread::yield();
                continue;
            }
            issued.fetch_add(1);
            s.async_write(bytes_of(frame), [&](const std::error_code&, std::size_t) { completed.fetch_add(1); });
        }
    });
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(eventually([&] { return completed.load() > 0; }));
        unplug();
        ASSERT_TRUE(log.sync.wait([&] { return log.disconnects == round; }));
        replug();
        ASSERT_TRUE(log.sync.wait([&] { return log.reconnects == round; }));
    }
    stop.store(true);
    writer.join();
    s.close();
    EXPECT_EQ(completed.load(), issued.load());
}

}  // namespace
