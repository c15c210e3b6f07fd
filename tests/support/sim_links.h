// Real media in front of a threaded SimController, so that a peer talks to it through a socket or
// a serial port instead of through its byte path:
//   - SimUdpLink: a UDP link adapter on the controller's own link context, sending to a fixed
//     peer address (so the controller can speak first, as a peer that learns its address from
//     the first datagram needs);
//   - SimPtyLink: a pseudo-terminal pair whose master the controller reads and writes; the peer
//     opens the slave by its path, as it would a serial device;
//   - SimUsbLink: the scripted USB stack's device as the controller: every bulk OUT write of the
//     peer is fed to the controller, and what the controller sends completes the peer's bulk IN
//     reads.
// Make the link before sim.start(); the link stops the controller when it goes, before it closes
// the medium the controller's thread uses.
//
//   SimController sim(options);                 // options.threaded = true
//   SimUdpLink udp(sim, "127.0.0.1", "127.0.0.1", host_port);
//   sim.start();
#ifndef VELTOR_TESTS_SUPPORT_SIM_LINKS_H
#define VELTOR_TESTS_SUPPORT_SIM_LINKS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/fake_usb_backend.h"
#include "tests/support/sim_controller.h"
#include "transport/adapters/udp_adapter.h"

namespace veltor::test {

class SimUdpLink {
public:
    // Binds `bind_address` (any free port) and fixes the peer at peer_host:peer_port; with port 0
    // the controller learns its peer from the first datagram, and says nothing before it.
    SimUdpLink(SimController& sim, const std::string& bind_address, const std::string& peer_host,
               uint16_t peer_port);
    ~SimUdpLink();
    SimUdpLink(const SimUdpLink&) = delete;
    SimUdpLink& operator=(const SimUdpLink&) = delete;

    bool ok() const { return adapter_ != nullptr && !code_; }
    const std::error_code& error() const { return code_; }
    uint16_t port() const { return adapter_ ? adapter_->local_port() : 0; }

private:
    SimController& sim_;
    std::error_code code_;
    std::unique_ptr<quillnet::asio::UdpAdapter> adapter_;
};

class SimPtyLink {
public:
    explicit SimPtyLink(SimController& sim);
    ~SimPtyLink();
    SimPtyLink(const SimPtyLink&) = delete;
    SimPtyLink& operator=(const SimPtyLink&) = delete;

    // The slave's device path, for the peer's serial port.
    const std::string& slave_path() const { return path_; }

private:
    void read_loop();

    SimController& sim_;
    int master_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

class SimUsbLink {
public:
    // The fake's device must be added, and the fake installed, by the test.
    SimUsbLink(SimController& sim, FakeUsbBackend& fake, uint8_t endpoint_in = 0x81,
               uint8_t endpoint_out = 0x01);
    ~SimUsbLink();
    SimUsbLink(const SimUsbLink&) = delete;
    SimUsbLink& operator=(const SimUsbLink&) = delete;

private:
    void pump();

    SimController& sim_;
    FakeUsbBackend& fake_;
    uint8_t in_, out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SimBytes> to_peer_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

}  // namespace veltor::test

#endif
