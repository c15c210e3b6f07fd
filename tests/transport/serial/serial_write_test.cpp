#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include "tests/transport/serial/serial_test_support.h"
#include "transport/serial/serial.h"
#include "transport/serial/serial_access.h"

namespace {

using namespace serial_test;

Serial open_pty(const Pty& pty) {
    auto r = Serial::builder().baud_rate(115200).auto_reconnect(false, 10ms).open(pty.slave_path());
    if (!r) throw std::system_error(r.error());
    return std::move(*r);
}

// Larger than a pseudo-terminal's buffer: its write stays in flight until the master reads.
std::string blocking_payload(char seed) {
    std::string s(256 * 1024, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + i % 61);
    return s;
}

struct Done {
    int id;
    std::error_code ec;
    std::size_t n;
    std::thread::id thread;
};

struct WriteLog {
    Sync sync;
    std::vector<Done> done;
    std::vector<std::string> events;

    Serial::Completion completion(int id) {
        return [this, id](const std::error_code& ec, std::size_t n) {
            sync.update([&] {
                done.push_back({id, ec, n, std::this_thread::get_id()});
                events.push_back("write " + std::to_string(id));
            });
        };
    }
    bool wait_for(std::size_t n) {
        return sync.wait([&] { return done.size() >= n; });
    }
};

TEST(SerialWriteTest, WritesArriveAndCompleteInOrder) {
    Pty pty;
    Serial s = open_pty(pty);
    WriteLog log;
    const std::string borrowed = "four";
    s.async_write(bytes_of("one"), log.completion(0));
    s.async_write(bytes_of("two"), log.completion(1));
    s.async_write({}, log.completion(2));  // empty: no error, 0 bytes, in its place
    s.async_write(bytes_of("three"), log.completion(3));
    s.async_write_borrowed(bytes_of(borrowed), log.completion(4));
    EXPECT_EQ(pty.read_exact(15), "onetwothreefour");
    ASSERT_TRUE(log.wait_for(5));
    s.close();
    const std::size_t sizes[] = {3, 3, 0, 5, 4};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(log.done[i].id, i);
        EXPECT_FALSE(log.done[i].ec) << log.done[i].ec.message();
        EXPECT_EQ(log.done[i].n, sizes[i]);
        EXPECT_NE(log.done[i].thread, std::this_thread::get_id());
    }
}

// Sixteen requests behind a write in flight: the first block (16 slots) takes 15, the sixteenth
// opens a 32-slot block; later traffic reuses the two blocks around the ring.
TEST(SerialWriteTest, QueueGrowsOnceAndIsReused) {
    Pty pty;
    Serial s = open_pty(pty);
    for (int round = 0; round < 2; ++round) {
        WriteLog log;
        const int count = round == 0 ? 16 : 40;
        const std::string big = blocking_payload(static_cast<char>('A' + round));
        std::string expected = big;
        s.async_write(bytes_of(big), log.completion(0));
        for (int i = 1; i < count; ++i) {
            const std::string small = std::string("m").append(std::to_string(i)).append(";");
            expected += small;
            s.async_write(bytes_of(small), log.completion(i));
        }
        EXPECT_EQ(detail::SerialAccess::write_queue_largest_block(s), 32u);
        EXPECT_EQ(detail::SerialAccess::write_queue_blocks(s), 2u);
        EXPECT_EQ(pty.read_exact(expected.size()), expected);
        ASSERT_TRUE(log.wait_for(count));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(log.done[i].id, i);
            EXPECT_FALSE(log.done[i].ec);
        }
        EXPECT_EQ(log.done[0].n, big.size());
    }
    s.close();
}

TEST(SerialWriteTest, CompletionMayQueueTheNextWrite) {
    Pty pty;
    Serial s = open_pty(pty);
    WriteLog log;
    auto second = log.completion(1);
    auto first = log.completion(0);
    s.async_write(bytes_of("first"), [&, first, second](const std::error_code& ec, std::size_t n) {
        first(ec, n);
        s.async_write(bytes_of("second"), second);
    });
    EXPECT_EQ(pty.read_exact(11), "firstsecond");
    ASSERT_TRUE(log.wait_for(2));
    s.close();
    EXPECT_EQ(log.done[0].id, 0);
    EXPECT_EQ(log.done[1].id, 1);
    EXPECT_FALSE(log.done[1].ec);
}

// A completion that closes its own port: the request it reports is out of the queue already, so
// it is reported once, and the rest of the queue is failed once each.
TEST(SerialWriteTest, CompletionMayCloseThePort) {
    Pty pty;
    Serial s = open_pty(pty);
    WriteLog log;
    auto first = log.completion(0);
    const std::string big = blocking_payload('c');
    s.async_write(bytes_of(big), [&, first](const std::error_code& ec, std::size_t n) {
        first(ec, n);
        s.close();
    });
    s.async_write(bytes_of("b"), log.completion(1));
    s.async_write(bytes_of("c"), log.completion(2));
    EXPECT_EQ(pty.read_exact(big.size()), big);
    ASSERT_TRUE(log.wait_for(3));
    s.close();
    ASSERT_EQ(log.done.size(), 3u);
    EXPECT_EQ(log.done[0].id, 0);
    EXPECT_FALSE(log.done[0].ec);
    EXPECT_EQ(log.done[0].n, big.size());
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(log.done[i].id, i);
        EXPECT_EQ(log.done[i].ec.value(), ECANCELED);
        EXPECT_EQ(log.done[i].n, 0u);
    }
}

// A data callback closes the port while another thread keeps writing without a time limit:
// every write, one that saw the port open just before the close included, returns by itself
// before the handle is closed again or destroyed.
TEST(SerialWriteTest, CloseFromACallbackAnswersEveryRacingWrite) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        Pty pty;
        Serial s = open_pty(pty);
        s.on_data([&s](std::span<const std::uint8_t>) { s.close(); });
        Sync sync;
        bool refused = false;
        std::thread writer([&] {
            while (s.write(bytes_of("w"))) {
            }
            sync.update([&] { refused = true; });
        });
        pty.write_all(bytes_of("x"));
        const bool returned = sync.wait([&] { return refused; });
        EXPECT_TRUE(returned);
        s.close();  // ends a writer left waiting, so that a failure does not hang the run
        writer.join();
        if (!returned) break;
    }
}

// Reads and discards whatever the port writes to a pseudo-terminal until it is destroyed, so that
// writes keep completing instead of filling the terminal's buffer.
class MasterDrain {
public:
    explicit MasterDrain(const Pty& pty)
        : thread_([this, fd = pty.master()] {
              char buf[4096];
              while (!stop_.load()) {
                  pollfd p{fd, POLLIN, 0};
                  if (::poll(&p, 1, 10) == 1 && (p.revents & POLLIN)) {
                      (void)::read(fd, buf, sizeof buf);
                  } else if (p.revents != 0) {
                      ::poll(nullptr, 0, 1);  // no slave open: nothing to read for now
                  }
              }
          }) {}
    ~MasterDrain() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Another thread closes the port while a writer keeps queueing asynchronous writes: every write
// is answered exactly once, the ones that saw the port open just before the close included, and
// by the time close() has returned and the writer has seen its first refusal. A write cut short
// by the close reports it as aborted. The writes are large: copying one keeps its writer between
// the open check and the enqueue long enough for a close to run to its end meanwhile.
TEST(SerialWriteTest, CloseFromAnotherThreadAnswersEveryRacingAsyncWrite) {
    const std::string chunk(1024 * 1024, 'a');
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (int round = 0; round < 200 && std::chrono::steady_clock::now() < until; ++round) {
        SCOPED_TRACE(round);
        Pty pty;
        MasterDrain drain(pty);
        Serial s = open_pty(pty);
        std::atomic<int> issued{0}, answered{0}, twice{0}, unexpected{0};
        std::atomic<bool> writer_done{false};
        std::thread writer([&] {
            for (bool refused = false; !refused;) {
                // Bounded memory: at most 8 writes outstanding.
                while (issued.load() - answered.load() >= 8) std::this_thread::yield();
                auto seen = std::make_shared<std::atomic<bool>>(false);
                issued.fetch_add(1);
                s.async_write(bytes_of(chunk), [&, seen, me = std::this_thread::get_id()](
                                                   const std::error_code& ec, std::size_t) {
                    if (seen->exchange(true)) twice.fetch_add(1);
                    if (ec && ec != make_error_code(SerialError::DeviceDisconnected) &&
                        ec.value() != ECANCELED)
                        unexpected.fetch_add(1);
                    if (ec == make_error_code(SerialError::DeviceDisconnected) &&
                        std::this_thread::get_id() == me)
                        refused = true;  // refused at the call: the port was seen closed
                    answered.fetch_add(1);
                });
            }
            writer_done.store(true);
        });
        // Close at a different moment of the writer's progress each round.
        const int before_close = round % 16;
        while (issued.load() < before_close && !writer_done.load()) std::this_thread::yield();
        s.close();
        writer.join();
        const bool all = answered.load() == issued.load();
        EXPECT_TRUE(all) << answered.load() << " of " << issued.load() << " writes answered";
        EXPECT_EQ(twice.load(), 0);
        EXPECT_EQ(unexpected.load(), 0);
        if (!all) break;
    }
}

// The same with blocking writes, without and with a time limit: each returns once the port is
// closed, reporting the close (or the refusal), never a timeout.
TEST(SerialWriteTest, CloseFromAnotherThreadEndsRacingBlockingWrites) {
    const std::string chunk(1024 * 1024, 'b');
    for (const bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "timed" : "untimed");
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        for (int round = 0; round < 100 && std::chrono::steady_clock::now() < until; ++round) {
            SCOPED_TRACE(round);
            Pty pty;
            MasterDrain drain(pty);
            std::optional<Serial> s(open_pty(pty));
            std::atomic<int> written{0};
            std::promise<std::error_code> last;
            std::future<std::error_code> ended = last.get_future();
            std::thread writer([&] {
                try {
                    for (;;) {
                        const auto r = timed ? s->write(bytes_of(chunk), 60s) : s->write(bytes_of(chunk));
                        if (!r) {
                            last.set_value(r.error());
                            return;
                        }
                        written.fetch_add(1);
                    }
                } catch (const std::future_error&) {
                    // Only when a write was left unanswered and the handle destroyed under it.
                    last.set_value(std::make_error_code(std::errc::owner_dead));
                }
            });
            const int before_close = round % 8;
            while (written.load() < before_close && ended.wait_for(0s) != std::future_status::ready)
                std::this_thread::yield();
            s->close();
            const bool returned = ended.wait_for(10s) == std::future_status::ready;
            EXPECT_TRUE(returned) << "a blocking write still waits after close() returned";
            if (!returned) s.reset();  // breaks the unanswered write's promise, to end the run
            writer.join();
            const std::error_code ec = ended.get();
            EXPECT_TRUE(ec == make_error_code(SerialError::DeviceDisconnected) || ec.value() == ECANCELED)
                << ec.category().name() << " " << ec.message();
            if (!returned) break;
        }
    }
}

TEST(SerialWriteTest, BlockingWrites) {
    Pty pty;
    Serial s = open_pty(pty);
    EXPECT_TRUE(s.write(bytes_of("plain")));
    EXPECT_EQ(pty.read_exact(5), "plain");
    EXPECT_TRUE(s.write(bytes_of("timed"), std::chrono::seconds(30)));
    EXPECT_EQ(pty.read_exact(5), "timed");
    // A limit beyond the clock's range waits as long as it takes.
    EXPECT_TRUE(s.write(bytes_of("endless"), std::chrono::milliseconds::max()));
    EXPECT_EQ(pty.read_exact(7), "endless");
    s.close();
}

// From a callback on the port's own thread a blocking write could never finish: refused.
TEST(SerialWriteTest, BlockingWriteOnTheIoThreadIsRefused) {
    Pty pty;
    Serial s = open_pty(pty);
    Sync sync;
    std::vector<std::error_code> results;
    s.on_data([&](std::span<const std::uint8_t>) {
        const auto a = s.write(bytes_of("a"));
        const auto b = s.write(bytes_of("b"), 1s);
        sync.update([&] {
            results.push_back(a ? std::error_code() : a.error());
            results.push_back(b ? std::error_code() : b.error());
        });
    });
    pty.write_all("x");
    ASSERT_TRUE(sync.wait([&] { return results.size() == 2; }));
    for (const std::error_code& ec : results) {
        EXPECT_EQ(ec.value(), EDEADLK);
        EXPECT_STREQ(ec.category().name(), "asio.system");
    }
    // Nothing was queued: the next write's bytes are the first to arrive.
    EXPECT_TRUE(s.write(bytes_of("z")));
    EXPECT_EQ(pty.read_exact(1), "z");
    s.close();
}

// With the front request stuck, a zero time limit cannot have been met: WriteTimeout, and the
// bytes are written anyway once the way is clear.
TEST(SerialWriteTest, ZeroTimeoutTimesOutButStillWrites) {
    Pty pty;
    Serial s = open_pty(pty);
    WriteLog log;
    const std::string big = blocking_payload('a');
    s.async_write(bytes_of(big), log.completion(0));
    const auto r = s.write(bytes_of("late"), std::chrono::milliseconds(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(SerialError::WriteTimeout));
    const auto r2 = s.write(bytes_of("later"), std::chrono::milliseconds(-5));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), make_error_code(SerialError::WriteTimeout));
    EXPECT_EQ(pty.read_exact(big.size() + 9), big + "latelater");
    EXPECT_TRUE(log.wait_for(1));
    s.close();
}

// A write error fails every request queued, in order and with 0 bytes, then the disconnection is
// handled once; from then on writes are refused on the caller's thread.
TEST(SerialWriteTest, WriteErrorFailsTheQueueThenDisconnects) {
    Pty pty;
    Serial s = open_pty(pty);
    WriteLog log;
    std::vector<std::error_code> disconnects;
    s.on_disconnect([&](const std::error_code& ec) {
        log.sync.update([&] {
            disconnects.push_back(ec);
            log.events.push_back("disconnect");
        });
    });
    const std::string big = blocking_payload('x');
    s.async_write(bytes_of(big), log.completion(0));
    s.async_write(bytes_of("b"), log.completion(1));
    s.async_write_borrowed(bytes_of(big), log.completion(2));
    pty.close_master();
    ASSERT_TRUE(log.sync.wait([&] { return log.done.size() == 3 && disconnects.size() == 1; }));
    EXPECT_EQ(log.events, (std::vector<std::string>{"write 0", "write 1", "write 2", "disconnect"}));
    for (const Done& d : log.done) {
        EXPECT_EQ(d.ec.value(), EIO) << d.ec.message();
        EXPECT_STREQ(d.ec.category().name(), "asio.system");
        EXPECT_EQ(d.n, 0u);
    }
    EXPECT_EQ(disconnects[0].value(), EIO);
    EXPECT_EQ(detail::SerialAccess::state(s), SerialState::Disconnected);

    bool refused = false;
    s.async_write(bytes_of("no"), [&](const std::error_code& ec, std::size_t n) {
        refused = ec == make_error_code(SerialError::DeviceDisconnected) && n == 0;
    });
    EXPECT_TRUE(refused);  // called at once, on this thread
    EXPECT_EQ(s.write(bytes_of("no")).error(), make_error_code(SerialError::DeviceDisconnected));
    EXPECT_EQ(s.write(bytes_of("no"), 5s).error(), make_error_code(SerialError::DeviceDisconnected));
    s.close();
    EXPECT_EQ(disconnects.size(), 1u);
}

// A read and a write fail at the same moment: the disconnect callback still runs once.
TEST(SerialWriteTest, SimultaneousReadAndWriteFailureDisconnectOnce) {
    Pty pty;
    Serial s = open_pty(pty);
    WriteLog log;
    int disconnects = 0;
    s.on_disconnect([&](const std::error_code&) { log.sync.update([&] { ++disconnects; }); });
    s.on_data([](std::span<const std::uint8_t>) {});
    const std::string big = blocking_payload('r');
    s.async_write(bytes_of(big), log.completion(0));
    pty.close_master();
    ASSERT_TRUE(log.wait_for(1));
    ASSERT_TRUE(log.sync.wait([&] { return disconnects > 0; }));
    s.close();  // every handler has run once this returns
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(log.done[0].ec);
}

}  // namespace
