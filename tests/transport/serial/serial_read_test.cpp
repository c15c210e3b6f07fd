/*
 * Exercises the two read modes of Serial over a pseudo-terminal. In copy mode on_data hands each
 * received chunk to a callback. In borrowed mode a provider lends a span, the read fills it, and a
 * completion reports how much landed. Whichever mode is chosen first stays: a later borrowed
 * request is refused and a later copy callback is ignored. settle posts an empty write as a
 * barrier, and the last test shows that losing the device ends reading as a disconnection.
 */
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <array>
#include <thread>

#include "tests/transport/serial/serial_test_support.h"
#include "transport/serial/serial.h"
#include "transport/serial/serial_access.h"

namespace {

using namespace serial_test;

// Reconnect is off, so losing the master ends in a plain disconnection and the state stays
// Disconnected.
Serial open_pty(const Pty& pty) {
    auto r = Serial::builder().baud_rate(115200).auto_reconnect(false, 10ms).open(pty.slave_path());
    if (!r) throw std::system_error(r.error());
    return std::move(*r);
}

// Posted steps run in order: once a write posted after them has completed, they have run.
void settle(Serial& s) {
    Sync sync;
    bool done = false;
    s.async_write({}, [&](const std::error_code&, std::size_t) { sync.update([&] { done = true; }); });
    // An ASSERT in a void helper returns only from the helper, and the calling test carries on.
    ASSERT_TRUE(sync.wait([&] { return done; }));
}

// Collects copy-mode deliveries under one Sync, so the test thread can wait on and read what the
// callback appended.
struct CopyLog {
    Sync sync;
    std::string bytes;
    std::size_t largest_chunk = 0;
    std::size_t chunks = 0;
    std::thread::id thread;

    Serial::DataCallback callback() {
        return [this](std::span<const std::uint8_t> data) {
            sync.update([&] {
                // Each delivery must be non-empty and at most 4096 bytes, the chunk limit the
                // first test names.
                EXPECT_GE(data.size(), 1u);
                EXPECT_LE(data.size(), 4096u);
                bytes += text_of(data);
                largest_chunk = std::max(largest_chunk, data.size());
                ++chunks;
                // Recorded so a test can show that delivery happens off the calling thread.
                thread = std::this_thread::get_id();
            });
        };
    }
    // Uses >= so the wait still ends if more bytes than expected have arrived.
    bool wait_for(std::size_t n) {
        return sync.wait([&] { return bytes.size() >= n; });
    }
};

TEST(SerialReadTest, CopyModeDeliversEveryByteInChunksOfAtMost4096) {
    Pty pty;
    Serial s = open_pty(pty);
    CopyLog log;
    s.on_data(log.callback());
    // At 4096 bytes per delivery at most, 20000 bytes take at least five chunks.
    std::string big(20000, '\0');
    // Because 7 is coprime with 256, i*7+1 runs through every byte value, zero included, so a
    // dropped, repeated or reordered chunk changes the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 1);
    pty.write_all(big);
    ASSERT_TRUE(log.wait_for(big.size()));
    // Closing before comparing joins the I/O thread, so log.bytes is no longer being written.
    s.close();
    EXPECT_EQ(log.bytes, big);
    EXPECT_NE(log.thread, std::this_thread::get_id());
}

TEST(SerialReadTest, SecondCopyCallbackReplacesTheFirst) {
    Pty pty;
    Serial s = open_pty(pty);
    CopyLog first, second;
    s.on_data(first.callback());
    pty.write_all("one");
    ASSERT_TRUE(first.wait_for(3));
    s.on_data(second.callback());  // a read is in flight; it delivers to the callback in force then
    // Settling ensures the replacement is in force before "two" is sent, so those bytes cannot
    // reach the first callback.
    settle(s);
    pty.write_all("two");
    ASSERT_TRUE(second.wait_for(3));
    s.close();
    EXPECT_EQ(first.bytes, "one");
    EXPECT_EQ(second.bytes, "two");
}

TEST(SerialReadTest, BorrowedAfterCopyIsRefusedAndCopyCarriesOn) {
    Pty pty;
    Serial s = open_pty(pty);
    CopyLog log;
    Sync sync;
    std::vector<std::error_code> refusals;
    int provided = 0;
    s.on_data(log.callback());
    // The provider counts calls, and provided is still zero at the end, so the refused pair was
    // never used.
    s.on_data_borrowed([&] { return ++provided, std::span<std::uint8_t>(); },
                       [&](const std::error_code& ec, std::size_t n) {
                           EXPECT_EQ(n, 0u);
                           sync.update([&] { refusals.push_back(ec); });
                       });
    // The refusal arrives through the completion, not as a return value, so the test waits for it.
    ASSERT_TRUE(sync.wait([&] { return refusals.size() == 1; }));
    EXPECT_EQ(refusals[0], make_error_code(SerialError::InvalidArgument));
    pty.write_all("copy");
    ASSERT_TRUE(log.wait_for(4));
    s.close();
    EXPECT_EQ(provided, 0);
    EXPECT_EQ(log.bytes, "copy");
}

// An empty copy callback selects copy mode without reading; borrowed mode is then refused.
TEST(SerialReadTest, EmptyCopyCallbackSelectsCopyModeButReadsNothing) {
    Pty pty;
    Serial s = open_pty(pty);
    Sync sync;
    std::vector<std::error_code> refusals;
    // Even an empty function fixes the mode.
    s.on_data({});
    s.on_data_borrowed([] { return std::span<std::uint8_t>(); },
                       [&](const std::error_code& ec, std::size_t) { sync.update([&] { refusals.push_back(ec); }); });
    ASSERT_TRUE(sync.wait([&] { return refusals.size() == 1; }));
    EXPECT_EQ(refusals[0], make_error_code(SerialError::InvalidArgument));
    s.close();
}

// The reader side of borrowed mode: a provider lending spans of a buffer, a completion recording
// what landed in them.
struct Borrower {
    Sync sync;
    // Eight bytes per lend, so a 20-byte text needs at least three reads.
    std::array<std::uint8_t, 8> buffer{};
    bool lend = true;
    int provided = 0;
    int reads = 0;  // completions without error
    std::string bytes;
    std::vector<std::error_code> errors;  // the failed completions
    std::vector<std::string>* events = nullptr;

    Serial::BufferProvider provider() {
        return [this] {
            std::span<std::uint8_t> span;
            sync.update([&] {
                ++provided;
                // With lend false the provider returns an empty span, which pauses reading.
                if (lend) span = buffer;
            });
            return span;
        };
    }
    Serial::Completion completion() {
        return [this](const std::error_code& ec, std::size_t n) {
            sync.update([&] {
                EXPECT_LE(n, buffer.size());
                if (ec) {
                    EXPECT_EQ(n, 0u);
                    errors.push_back(ec);
                    if (events) events->push_back("read error");
                } else {
                    ++reads;
                    // Only the first n bytes of the buffer are new data.
                    bytes += text_of(std::span(buffer.data(), n));
                }
            });
        };
    }
};

TEST(SerialReadTest, BorrowedModeReadsIntoTheLentSpans) {
    Pty pty;
    Serial s = open_pty(pty);
    Borrower b;
    s.on_data_borrowed(b.provider(), b.completion());
    const std::string text = "twenty bytes of text";
    pty.write_all(text);
    ASSERT_TRUE(b.sync.wait([&] { return b.bytes.size() >= text.size(); }));
    s.close();
    EXPECT_EQ(b.bytes, text);
    // 20 bytes at 8 per span need at least three spans (8+8+4).
    EXPECT_GE(b.provided, 3);  // 8-byte spans
    ASSERT_EQ(b.errors.size(), 1u);  // the read in flight at close
    EXPECT_EQ(b.errors[0].value(), ECANCELED);
}

TEST(SerialReadTest, CopyAfterBorrowedIsIgnored) {
    Pty pty;
    Serial s = open_pty(pty);
    Borrower b;
    CopyLog log;
    s.on_data_borrowed(b.provider(), b.completion());
    s.on_data(log.callback());
    pty.write_all("mine");
    ASSERT_TRUE(b.sync.wait([&] { return b.bytes.size() >= 4; }));
    s.close();
    EXPECT_EQ(b.bytes, "mine");
    // The copy callback never ran, because borrowed mode was chosen first.
    EXPECT_EQ(log.chunks, 0u);
}

TEST(SerialReadTest, EmptySpanPausesUntilResume) {
    Pty pty;
    Serial s = open_pty(pty);
    Borrower b;
    b.lend = false;
    s.on_data_borrowed(b.provider(), b.completion());
    // The first request found no room, so no read was started.
    ASSERT_TRUE(b.sync.wait([&] { return b.provided == 1; }));
    pty.write_all("held");  // waits in the terminal's input buffer
    settle(s);
    // settle ran after the write, yet nothing was read.
    EXPECT_EQ(b.sync.read([&] { return b.bytes; }), "");

    s.resume_read();  // asks again, still no room
    ASSERT_TRUE(b.sync.wait([&] { return b.provided == 2; }));
    b.sync.update([&] { b.lend = true; });
    s.resume_read();
    // With room lent again, the resumed read picks up the bytes held in the terminal buffer.
    ASSERT_TRUE(b.sync.wait([&] { return b.bytes == "held"; }));

    // Two empty spans, one per read, and the one of the read now in flight: resume_read then
    // does nothing.
    ASSERT_TRUE(b.sync.wait([&] { return b.provided == 2 + b.reads + 1; }));
    const int provided = b.sync.read([&] { return b.provided; });
    s.resume_read();
    settle(s);
    EXPECT_EQ(b.sync.read([&] { return b.provided; }), provided);
    s.close();
    // Only the read in flight at close failed; the paused requests produced no errors.
    EXPECT_TRUE(b.errors.size() == 1 && b.errors[0].value() == ECANCELED);
}

TEST(SerialReadTest, ResumeInCopyModeDoesNothing) {
    Pty pty;
    Serial s = open_pty(pty);
    CopyLog log;
    s.on_data(log.callback());
    // Called before any data arrives; the later delivery of "ok" shows copy reading was not
    // disturbed.
    s.resume_read();
    settle(s);
    pty.write_all("ok");
    ASSERT_TRUE(log.wait_for(2));
    s.close();
    EXPECT_EQ(log.bytes, "ok");
}

// The second pair replaces the first; the read already in flight reports to the first.
TEST(SerialReadTest, SecondBorrowedPairReplacesTheFirst) {
    Pty pty;
    Serial s = open_pty(pty);
    Borrower first, second;
    s.on_data_borrowed(first.provider(), first.completion());
    // The first pair's read is started before the second pair is installed.
    ASSERT_TRUE(first.sync.wait([&] { return first.provided == 1; }));
    s.on_data_borrowed(second.provider(), second.completion());
    settle(s);
    pty.write_all("a");
    // The "a" read ends in the first completion, and only the next read asks the second provider.
    ASSERT_TRUE(first.sync.wait([&] { return first.bytes == "a"; }));
    ASSERT_TRUE(second.sync.wait([&] { return second.provided == 1; }));
    pty.write_all("b");
    ASSERT_TRUE(second.sync.wait([&] { return second.bytes == "b"; }));
    s.close();
    // The first provider was asked only once, so every later read used the second pair.
    EXPECT_EQ(first.provided, 1);
    // Its in-flight read finished normally on "a", so nothing was left to cancel at close.
    EXPECT_TRUE(first.errors.empty());
    ASSERT_EQ(second.errors.size(), 1u);  // its read in flight at close
}

// The device goes away (end of file on a hung-up terminal, or EIO just before): a disconnection in
// both modes; in borrowed mode the completion sees the error first.
TEST(SerialReadTest, LostDeviceEndsReadingAsADisconnection) {
    for (bool borrowed : {false, true}) {
        Pty pty;
        Serial s = open_pty(pty);
        Borrower b;
        CopyLog log;
        std::vector<std::string> events;
        std::vector<std::error_code> disconnects;
        // The completion and the disconnect callback both append to events under b.sync, which
        // puts their calls in one order.
        b.events = &events;
        s.on_disconnect([&](const std::error_code& ec) {
            b.sync.update([&] {
                events.push_back("disconnect");
                disconnects.push_back(ec);
            });
        });
        if (borrowed) {
            s.on_data_borrowed(b.provider(), b.completion());
            ASSERT_TRUE(b.sync.wait([&] { return b.provided == 1; }));
        } else {
            s.on_data(log.callback());
            // There is no provider count to wait on in copy mode, so settle lets the posted
            // on_data step run before the master closes.
            settle(s);
        }
        // Closing the master hangs up the slave end that the port holds.
        pty.close_master();
        ASSERT_TRUE(b.sync.wait([&] { return !disconnects.empty(); }));
        s.close();
        ASSERT_EQ(disconnects.size(), 1u);
        EXPECT_TRUE(is_device_loss(disconnects[0])) << disconnects[0].message();
        if (borrowed) {
            EXPECT_EQ(events, (std::vector<std::string>{"read error", "disconnect"}));
            ASSERT_EQ(b.errors.size(), 1u);
            // The completion and the disconnect callback report the same error.
            EXPECT_EQ(b.errors[0], disconnects[0]);
        }
        EXPECT_EQ(detail::SerialAccess::state(s), SerialState::Disconnected);
    }
}

}  // namespace
