#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "tests/transport/serial/serial_test_support.h"
#include "transport/serial/serial.h"
#include "transport/serial/serial_access.h"

namespace {

using namespace serial_test;

Serial open_pty(const Pty& pty, bool auto_reconnect = false) {
    auto r = Serial::builder().baud_rate(115200).auto_reconnect(auto_reconnect, 10ms).open(pty.slave_path());
    if (!r) throw std::system_error(r.error());
    return std::move(*r);
}

void write_and_wait(Serial& s, const Pty& pty, const std::string& text) {
    Sync sync;
    bool done = false;
    s.async_write(bytes_of(text), [&](const std::error_code&, std::size_t) { sync.update([&] { done = true; }); });
    EXPECT_EQ(pty.read_exact(text.size()), text);
    EXPECT_TRUE(sync.wait([&] { return done; }));
}

TEST(SerialLifecycleTest, MoveLeavesTheSourceEmpty) {
    Pty pty;
    Serial a = open_pty(pty);
    Serial b(std::move(a));
    {
        Serial moved_out(std::move(a));  // an empty handle; destroying it touches nothing
    }
    EXPECT_FALSE(pty.slave_closed());
    write_and_wait(b, pty, "still open");
}

TEST(SerialLifecycleTest, AssigningOverAPortClosesItBeforeReturning) {
    Pty first, second;
    Serial a = open_pty(first);
    Serial b = open_pty(second);
    a = std::move(b);
    // Closed and its thread joined by the time the assignment returned.
    EXPECT_TRUE(first.slave_closed());
    EXPECT_FALSE(second.slave_closed());
    write_and_wait(a, second, "second port");
}

TEST(SerialLifecycleTest, CloseTwiceClosesTheDescriptorOnce) {
    Pty pty;
    Serial s = open_pty(pty);
    s.close();
    EXPECT_TRUE(pty.slave_closed());
    // Whatever takes the freed descriptor number must survive the second close.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    s.close();
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
    EXPECT_EQ(detail::SerialAccess::state(s), SerialState::Disconnected);
}

// Queued writes with none in flight, then close (from a callback on the I/O thread, which is how
// the kicks are kept from running first): each completes with operation_aborted in queue order,
// and no disconnect callback runs.
TEST(SerialLifecycleTest, CloseFailsQueuedWritesInOrder) {
    Pty pty;
    Serial s = open_pty(pty);
    Sync sync;
    bool entered = false, queued = false;
    std::vector<std::pair<int, std::error_code>> done;
    int disconnects = 0;
    s.on_disconnect([&](const std::error_code&) { sync.update([&] { ++disconnects; }); });
    s.on_data([&](std::span<const std::uint8_t>) {
        sync.update([&] { entered = true; });
        sync.wait([&] { return queued; });
        s.close();
    });
    pty.write_all("go");
    ASSERT_TRUE(sync.wait([&] { return entered; }));
    for (int i = 0; i < 3; ++i) {
        s.async_write(bytes_of("abc"), [&, i](const std::error_code& ec, std::size_t n) {
            EXPECT_EQ(n, 0u);
            sync.update([&] { done.emplace_back(i, ec); });
        });
    }
    sync.update([&] { queued = true; });
    ASSERT_TRUE(sync.wait([&] { return done.size() == 3; }));
    s.close();  // joins the I/O thread
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(done[i].first, i);
        EXPECT_EQ(done[i].second.value(), ECANCELED);
        EXPECT_STREQ(done[i].second.category().name(), "asio.system");
    }
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(pty.slave_closed());
}

TEST(SerialLifecycleTest, CallbackInstalledAfterCloseIsDestroyedWithTheState) {
    Pty pty;
    auto s = std::make_unique<Serial>(open_pty(pty));
    s->close();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    s->on_disconnect([token = std::move(token)](const std::error_code&) { ADD_FAILURE() << "called after close"; });
    EXPECT_FALSE(watch.expired());
    s.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(SerialLifecycleTest, EmptyCallbackRemovesTheInstalledOne) {
    Pty pty;
    Serial s = open_pty(pty);
    int calls = 0;
    s.on_disconnect([&](const std::error_code&) { ++calls; });
    s.on_disconnect({});
    s.on_data([](std::span<const std::uint8_t>) {});
    pty.close_master();
    ASSERT_TRUE(eventually([&] { return detail::SerialAccess::state(s) == SerialState::Disconnected; }));
    s.close();
    EXPECT_EQ(calls, 0);
}

// Left to the library: a handle destroyed inside one of its own callbacks. The port closes and
// the I/O thread frees the state and ends by itself.
TEST(SerialLifecycleTest, DestroyedOnItsOwnThread) {
    Pty pty;
    auto s = std::make_unique<Serial>(open_pty(pty));
    Sync sync;
    bool destroyed = false;
    pid_t io_thread = 0;
    s->on_data([&](std::span<const std::uint8_t>) {
        s.reset();
        sync.update([&] {
            destroyed = true;
            io_thread = ::gettid();
        });
    });
    pty.write_all("bye");
    ASSERT_TRUE(sync.wait([&] { return destroyed; }));
    EXPECT_TRUE(eventually([&] { return pty.slave_closed(); }));
    EXPECT_TRUE(eventually([&] { return !thread_listed(io_thread); }));
}

}  // namespace
