/*
 * Relays datagrams between the host and controller sockets on one thread of its own. run polls
 * both sockets and the eventfd. receive drains a socket, learns that side's peer, counts the
 * datagram, then drops it for an outage or random loss, sends it at once, or queues it in pending_
 * under its due time. Before each poll, run sends every queued datagram that has come due and
 * sleeps only until the next one. Routes, outages, pending_ and the generator are shared with the
 * public setters under mutex_.
 */
#include "tests/support/udp_fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace veltor::test {

namespace {

// Reports the current errno, so callers must keep errno unchanged between the failing call and
// this one.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A non-blocking UDP socket bound to 127.0.0.1 and any free port; writes its port.
int bound_socket(uint16_t& port) {
    // Non-blocking so that receive can read until recvfrom fails with nothing left.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        // close may overwrite errno; it is saved so the exception carries the bind or getsockname
        // error.
        const int e = errno;
        ::close(fd);
        errno = e;
        fail("bind");
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

// A throwing constructor runs no destructor, so each failure path closes the descriptors already
// opened before it throws.
UdpFaultProxy::UdpFaultProxy(uint64_t seed) : random_(seed) {
    host_.fd = bound_socket(host_.port);
    try {
        controller_.fd = bound_socket(controller_.port);
    } catch (...) {
        ::close(host_.fd);
        throw;
    }
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        ::close(host_.fd);
        ::close(controller_.fd);
        fail("eventfd");
    }
    // Started last, once every descriptor it polls is valid.
    thread_ = std::thread([this] { run(); });
}

UdpFaultProxy::~UdpFaultProxy() {
    // The eventfd write makes ppoll return at once instead of after up to 100 ms or the next due
    // time; the loop then sees stop_. The join comes before the closes, so the thread never polls
    // a closed descriptor.
    stop_.store(true);
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    ::close(host_.fd);
    ::close(controller_.fd);
}

void UdpFaultProxy::set_peer(ProxySide side, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    Socket& s = side == ProxySide::kHost ? host_ : controller_;
    // Once fixed, receive never replaces the port; fixing port 0 leaves this side unroutable.
    s.peer = port;
    s.peer_fixed = true;
}

void UdpFaultProxy::set_delay(ProxyDirection direction, std::chrono::microseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative delay becomes zero, which means receive sends at once.
    route(direction).delay = std::max(delay, std::chrono::microseconds(0));
}

void UdpFaultProxy::set_loss(ProxyDirection direction, double probability) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At 1 every datagram is dropped, because the uniform draw lies in [0, 1); at 0 receive draws
    // no number at all.
    route(direction).loss = std::clamp(probability, 0.0, 1.0);
}

void UdpFaultProxy::outage(std::chrono::microseconds span) { outage_at(Clock::now(), span); }

void UdpFaultProxy::outage_at(Clock::time_point start, std::chrono::microseconds span) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Outages are never removed; past ones simply stop matching, and overlapping ones drop their
    // union.
    outages_.push_back({start, start + span, std::nullopt});
}

void UdpFaultProxy::cut_at(ProxyDirection direction, Clock::time_point start,
                           std::chrono::microseconds span) {
    std::lock_guard<std::mutex> lock(mutex_);
    outages_.push_back({start, start + span, direction});
}

UdpFaultProxy::Counters UdpFaultProxy::counters(ProxyDirection direction) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return direction == ProxyDirection::kToHost ? to_host_.counters : to_controller_.counters;
}

UdpFaultProxy::Socket& UdpFaultProxy::destination(ProxyDirection direction) {
    return direction == ProxyDirection::kToHost ? host_ : controller_;
}

UdpFaultProxy::Route& UdpFaultProxy::route(ProxyDirection direction) {
    return direction == ProxyDirection::kToHost ? to_host_ : to_controller_;
}

bool UdpFaultProxy::cut(ProxyDirection direction, Clock::time_point t) const {
    return std::any_of(outages_.begin(), outages_.end(), [&](const Outage& o) {
        // Half-open: with start T and span 150 ms, a datagram at T + 150 ms passes.
        return t >= o.start && t < o.end && (!o.only || *o.only == direction);
    });
}

void UdpFaultProxy::send(ProxyDirection direction, const std::vector<uint8_t>& bytes) {
    Route& r = route(direction);
    // Checked again on leaving, so a delayed datagram that falls due inside an outage is dropped
    // there.
    if (cut(direction, Clock::now())) {
        ++r.counters.cut;
        return;
    }
    const Socket& to = destination(direction);
    // Zero until this side has sent a datagram or set_peer fixed a port.
    if (to.peer == 0) {
        ++r.counters.unroutable;
        return;
    }
    // The datagram leaves through the destination side's own socket, so that side hears the
    // proxy as its peer.
    const sockaddr_in a = loopback(to.peer);
    const ssize_t n = ::sendto(to.fd, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // A short write or any sendto error, such as a full non-blocking buffer, counts as unroutable.
    if (n == static_cast<ssize_t>(bytes.size())) {
        ++r.counters.forwarded;
    } else {
        ++r.counters.unroutable;
    }
}

void UdpFaultProxy::receive(Socket& from, ProxyDirection direction) {
    uint8_t buffer[65536];
    for (;;) {
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t n = ::recvfrom(from.fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&source), &length);
        // Any failure ends the drain; run polls again.
        if (n < 0) return;  // drained (or a transient error: poll again)
        // Taken before the lock, so the delay counts from arrival.
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first datagram's source port is learnt; later senders on other ports still go
        // to it.
        if (!from.peer_fixed && from.peer == 0) from.peer = ntohs(source.sin_port);
        Route& r = route(direction);
        ++r.counters.received;
        if (cut(direction, now)) {
            ++r.counters.cut;
            continue;
        }
        if (r.loss > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) < r.loss) {
            ++r.counters.lost;
            continue;
        }
        std::vector<uint8_t> bytes(buffer, buffer + n);
        if (r.delay.count() == 0) {
            send(direction, bytes);
        } else {
            // Equal due times stay in insertion order. A shortened delay lets later datagrams
            // overtake: one queued at 30 ms, then one at 10 ms, leave second first.
            pending_.emplace(now + r.delay, Pending{direction, std::move(bytes)});
        }
    }
}

void UdpFaultProxy::run() {
    while (!stop_.load()) {
        // Everything due leaves, and the wait lasts until the next one is due.
        timespec wait{0, 100 * 1000 * 1000};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const Clock::time_point now = Clock::now();
            // Entries leave in due-time order.
            while (!pending_.empty() && pending_.begin()->first <= now) {
                const Pending p = std::move(pending_.begin()->second);
                pending_.erase(pending_.begin());
                send(p.direction, p.bytes);
            }
            if (!pending_.empty()) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    pending_.begin()->first - now)
                                    .count();
                wait.tv_sec = static_cast<time_t>(ns / 1000000000);
                wait.tv_nsec = static_cast<long>(ns % 1000000000);
            }
        }
        pollfd fds[3] = {{host_.fd, POLLIN, 0}, {controller_.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        // A timeout or an interrupted wait loops back to send what has come due; readiness of
        // wake_ only breaks the wait, and stop_ is checked at the top.
        if (::ppoll(fds, 3, &wait, nullptr) <= 0) continue;
        // The host's socket carries traffic towards the controller, and the controller's socket
        // carries it towards the host.
        if (fds[0].revents & POLLIN) receive(host_, ProxyDirection::kToController);
        if (fds[1].revents & POLLIN) receive(controller_, ProxyDirection::kToHost);
    }
}

}  // namespace veltor::test
