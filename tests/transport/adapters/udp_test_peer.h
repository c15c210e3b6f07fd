// Plain BSD sockets for the UDP adapter tests: a stand-in for another host (a stranger, a
// hostile sender, a hand-driven peer) that sends and receives datagrams on the loopback; and the
// adapter's configuration for a socket on the loopback.
#ifndef VELTOR_TESTS_TRANSPORT_ADAPTERS_UDP_TEST_PEER_H
#define VELTOR_TESTS_TRANSPORT_ADAPTERS_UDP_TEST_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "transport/adapters/udp_adapter.h"

namespace veltor::test {

inline const char* loopback(int family) { return family == AF_INET6 ? "::1" : "127.0.0.1"; }

inline quillnet::asio::UdpAdapterConfig udp_config(int family, bool learn = false) {
    quillnet::asio::UdpAdapterConfig c;
    c.bind_address = loopback(family);
    c.learn_peer = learn;
    return c;
}

class RawPeer {
public:
    explicit RawPeer(int family) : family_(family) {
        fd_ = ::socket(family, SOCK_DGRAM, 0);
        if (fd_ < 0) return;
        sockaddr_storage ss{};
        socklen_t len = fill(ss, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        len = sizeof ss;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool ok() const { return fd_ >= 0 && port_ != 0; }
    uint16_t port() const { return port_; }

    // Sends one datagram to the loopback address of this socket's family.
    bool send_to(uint16_t port, const std::vector<uint8_t>& data) const {
        sockaddr_storage ss{};
        const socklen_t len = fill(ss, port);
        const ssize_t n = ::sendto(fd_, data.data(), data.size(), 0,
                                   reinterpret_cast<sockaddr*>(&ss), len);
        return n == static_cast<ssize_t>(data.size());
    }

    // Waits up to timeout_ms for one datagram. False when none came.
    bool receive(std::vector<uint8_t>& out, int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return false;
        return receive_now(out);
    }

    // One datagram if one is queued, without waiting.
    bool receive_now(std::vector<uint8_t>& out) const {
        out.resize(70000);
        const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
        if (n < 0) {
            out.clear();
            return false;
        }
        out.resize(static_cast<size_t>(n));
        return true;
    }

private:
    socklen_t fill(sockaddr_storage& ss, uint16_t port) const {
        if (family_ == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            a->sin6_addr = in6addr_loopback;
            return sizeof *a;
        }
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof *a;
    }

    int family_;
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Loopback delivery happens inside sendto on the sending thread, in order: once a marker sent
// after a batch has arrived at a probe socket, the batch has reached its receiver too.
inline bool settle_loopback(const RawPeer& sender, int family) {
    RawPeer probe(family);
    if (!probe.ok() || !sender.send_to(probe.port(), {0x55})) return false;
    std::vector<uint8_t> got;
    return probe.receive(got, 10000);
}

}  // namespace veltor::test

#endif
