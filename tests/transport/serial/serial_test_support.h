#pragma once

// Helpers for testing the serial library without hardware: pseudo-terminal pairs (the library
// opens the slave path, the test holds the master), a symlink that can be re-pointed to "replug"
// a device, condition waits with generous timeouts, and descriptor counting.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/process_census.h"

namespace serial_test {

using namespace std::chrono_literals;

inline constexpr auto kWait = std::chrono::seconds(20);

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text_of(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One pseudo-terminal pair. The slave descriptor is closed at once: the library opens the slave
// by path, and a master with no slave open reports POLLHUP.
class Pty {
public:
    Pty() {
        termios raw{};
        ::cfmakeraw(&raw);
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, &raw, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        ::close(slave);
        slave_path_ = name;
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty() { close_master(); }

    const std::string& slave_path() const { return slave_path_; }
    int master() const { return master_; }

    // Loses the device: the slave side hangs up.
    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    void write_all(std::span<const std::uint8_t> data) const {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    pollfd p{master_, POLLOUT, 0};
                    ::poll(&p, 1, 1000);
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), "write master");
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void write_all(const std::string& s) const { write_all(bytes_of(s)); }

    // Reads until n bytes arrived or the deadline passed; returns what arrived.
    std::string read_exact(std::size_t n, std::chrono::milliseconds timeout = kWait) const {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r <= 0) continue;
            if (!(p.revents & POLLIN)) {
                // POLLHUP alone: no slave is open at the moment; wait for one.
                ::poll(nullptr, 0, 1);
                continue;
            }
            char buf[4096];
            const ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0) out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }

    // True when no descriptor of the slave is open (the library has closed its port).
    bool slave_closed() const {
        pollfd p{master_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && !(p.revents & POLLIN);
    }

private:
    int master_ = -1;
    std::string slave_path_;
};

// A pseudo-terminal pair, both ends raw, both descriptors held: for a benchmark that talks over
// both ends itself. Without the slave open, a master reports POLLHUP; close_slave() leaves the
// slave to whoever opens it by path.
struct PtyPair {
    int master = -1;
    int slave = -1;
    std::string path;
    PtyPair() {
        termios raw{};
        ::cfmakeraw(&raw);
        char name[256] = {};
        if (::openpty(&master, &slave, name, &raw, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        path = name;
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    ~PtyPair() {
        close_slave();
        if (master >= 0) ::close(master);
    }
    void close_slave() {
        if (slave >= 0) ::close(slave);
        slave = -1;
    }
};

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "veltor-serial-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = tmpl;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A device path that can be moved from one pty to another (or to nothing) atomically.
class DeviceLink {
public:
    DeviceLink() : link_(dir_.path() / "ttyLINK") {}
    std::string path() const { return link_.string(); }
    void point_to(const std::string& target) {
        const auto tmp = dir_.path() / "ttyLINK.new";
        std::filesystem::remove(tmp);
        std::filesystem::create_symlink(target, tmp);
        std::filesystem::rename(tmp, link_);
    }
    void point_nowhere() { point_to((dir_.path() / "absent").string()); }

private:
    TempDir dir_;
    std::filesystem::path link_;
};

// A mutex and condition variable around test state written by callbacks on the I/O thread.
class Sync {
public:
    // Notifies under the lock: a waiter that sees the change may destroy this object as soon as it
    // returns, so the updating thread must not touch it after unlocking.
    template <typename F>
    void update(F&& f) {
        std::lock_guard lock(mutex_);
        f();
        cv_.notify_all();
    }
    template <typename P>
    bool wait(P&& pred, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, pred);
    }
    template <typename F>
    auto read(F&& f) {
        std::lock_guard lock(mutex_);
        return f();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// A pseudo-terminal's slave reads end of file once it has hung up, or EIO while the master's close
// is still under way: both are how a lost device shows.
inline bool is_device_loss(const std::error_code& ec) {
    return (ec.value() == 2 && std::string(ec.category().name()) == "asio.misc") ||
           (ec.value() == EIO && std::string(ec.category().name()) == "asio.system");
}

// Threads and descriptors left behind are looked for with the suite's census of the process.
using veltor::test::DescriptorBaseline;
using veltor::test::Descriptors;
using veltor::test::thread_listed;

// Polls a condition that has no notification of its own (descriptor or thread state seen from
// outside), up to a generous deadline.
template <typename P>
bool eventually(P&& pred, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::poll(nullptr, 0, 1);
    }
    return true;
}

}  // namespace serial_test
