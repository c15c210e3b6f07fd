/*
 * Connects a SimController to three transports: a UDP socket through the quillnet asio adapter, a
 * pseudo-terminal whose slave path a peer opens, and a scripted fake USB backend. The UDP link
 * hands the adapter's service, quiesce and deadline to the controller and wraps its sink so
 * outgoing drop faults still apply. The pseudo-terminal and USB links install the controller's
 * output and each run one thread that calls feed() with what the peer sent. Their destructors stop
 * the controller and clear its output before joining that thread.
 */
#include "tests/support/sim_links.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace veltor::test {

// ---------------------------------------------------------------- UDP

SimUdpLink::SimUdpLink(SimController& sim, const std::string& bind_address,
                       const std::string& peer_host, uint16_t peer_port)
    : sim_(sim) {
    quillnet::asio::UdpAdapterConfig config;
    config.bind_address = bind_address;
    config.bind_port = 0;
    // With no peer port, no peer is set here and the adapter is configured to learn it instead.
    config.learn_peer = peer_port == 0;
    adapter_ = quillnet::asio::UdpAdapter::open(sim.context(), config, code_);
    // A failed open leaves adapter_ empty and the constructor does nothing more.
    if (!adapter_) return;
    if (peer_port != 0 && adapter_->set_peer(peer_host, peer_port) != QN_OK) {
        code_ = std::make_error_code(std::errc::invalid_argument);
        return;
    }
    qn_adapter_ops ops{};
    ops.user = adapter_.get();
    ops.service = [](void* a) { return static_cast<quillnet::asio::UdpAdapter*>(a)->service(); };
    ops.quiesce = [](void* a) { static_cast<quillnet::asio::UdpAdapter*>(a)->quiesce(); };
    ops.deadline = [](void* a, uint32_t now) {
        return static_cast<quillnet::asio::UdpAdapter*>(a)->deadline_hint(now);
    };
    sim.set_adapter(ops);
    // Must follow open, which installed the adapter's sink on the context; the drop faults then
    // sit in front of that sink.
    sim.wrap_sink();
    // A threaded controller's worker waits on the socket itself rather than polling it.
    const bool waits = sim.set_wait_descriptor(
        {adapter_->native_handle(),
         [](void* a) { static_cast<quillnet::asio::UdpAdapter*>(a)->on_readable(); },
         adapter_.get()});
    // set_wait_descriptor returns false in manual mode, so only a threaded worker takes over
    // waiting on the socket.
    if (waits) adapter_->wait_externally();
}

SimUdpLink::~SimUdpLink() { sim_.stop(); }

// ---------------------------------------------------------------- pseudo-terminal

SimPtyLink::SimPtyLink(SimController& sim) : sim_(sim) {
    termios raw{};
    ::cfmakeraw(&raw);
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master_, &slave, name, &raw, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "openpty");
    }
    // The peer opens the slave by its path; a master without any slave open reports POLLHUP.
    ::close(slave);
    path_ = name;
    sim.set_output([this](const uint8_t* data, size_t length) {
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(master_, data + done, length - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                return;  // the line is gone: the frame is lost, as on a real wire
            }
        }
    });
    // Started last, once master_ is open and the output is installed.
    reader_ = std::thread([this] { read_loop(); });
}

SimPtyLink::~SimPtyLink() {
    sim_.stop();
    // Clearing the output before master_ is closed keeps any later send from writing to a closed
    // descriptor.
    sim_.set_output(nullptr);
    stop_.store(true);
    reader_.join();
    ::close(master_);
}

void SimPtyLink::read_loop() {
    uint8_t buffer[4096];
    while (!stop_.load()) {
        pollfd p{master_, POLLIN, 0};
        // The 10 ms timeout lets the loop see stop_ soon after it is set.
        const int r = ::poll(&p, 1, 10);
        if (r <= 0) continue;
        if (!(p.revents & POLLIN)) {
            ::poll(nullptr, 0, 1);  // hung up: no slave open at the moment
            continue;
        }
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) sim_.feed(buffer, static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------- the scripted USB stack

SimUsbLink::SimUsbLink(SimController& sim, FakeUsbBackend& fake, uint8_t endpoint_in,
                       uint8_t endpoint_out)
    : sim_(sim), fake_(fake), in_(endpoint_in), out_(endpoint_out) {
    // The peer's writes finish by themselves; the pump only reads them back.
    fake.set_auto_complete_writes(true);
    sim.set_output([this](const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        to_peer_.emplace_back(data, data + length);
        changed_.notify_all();
    });
    pump_ = std::thread([this] { pump(); });
}

SimUsbLink::~SimUsbLink() {
    sim_.stop();
    sim_.set_output(nullptr);
    stop_.store(true);
    changed_.notify_all();
    pump_.join();
}

void SimUsbLink::pump() {
    // How many of the backend's recorded writes were already fed to the controller.
    size_t fed = 0;
    while (!stop_.load()) {
        // The peer's writes, in order, to the controller.
        if (fake_.submissions(out_) > fed) {
            const auto writes = fake_.writes();
            for (; fed < writes.size(); ++fed) {
                if (!writes[fed].empty()) sim_.feed(writes[fed].data(), writes[fed].size());
            }
        }
        // The controller's frames, each completing one of the peer's reads.
        SimBytes next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (to_peer_.empty()) {
                // Waits at most 1 ms, so the loop goes back to feeding the peer's writes even
                // while the controller sends nothing.
                changed_.wait_for(lock, std::chrono::milliseconds(1));
                continue;
            }
            next = std::move(to_peer_.front());
            to_peer_.pop_front();
        }
        // Holds the frame until the peer has a read in flight on the in endpoint, checking stop_
        // every 20 ms; each frame completes one read.
        while (!stop_.load() && !fake_.wait_in_flight(in_, 1, std::chrono::milliseconds(20))) {
        }
        if (!stop_.load()) fake_.complete_read(next);
    }
}

}  // namespace veltor::test
