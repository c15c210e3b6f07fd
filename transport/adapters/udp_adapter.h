// UDP link adapter: joins a link context to a UDP socket.
//
// The adapter binds a local address and port, sends every frame the link core hands to its sink
// as one datagram to the peer, and receives datagrams into the link core's receive storage: with
// COBS framing into the receive byte ring (each datagram appended whole to the byte stream), with
// raw framing into the receive unit queue (one datagram per unit, received in place). The peer is
// learned from the first datagram that arrives, or given with set_peer; once known it never
// changes, and datagrams from anyone else are dropped.
//
// There is no thread of its own. The owner (the executor's worker) calls service(), asks
// deadline_hint() when the next service is due, and may sleep in wait_for_activity() until the
// socket is readable; notify() interrupts that sleep from any thread. Opened on an endpoint, the
// adapter attaches itself as the endpoint's adapter and waiter.
//
//   std::error_code ec;
//   auto udp = quillnet::asio::UdpAdapter::open(ctx, config, ec);
//   if (!udp) { /* ec says why */ }
#ifndef VELTOR_TRANSPORT_ADAPTERS_UDP_ADAPTER_H
#define VELTOR_TRANSPORT_ADAPTERS_UDP_ADAPTER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "link/qn_adapter.h"
#include "link/qn_link.h"
#include "link/qn_pump.h"

namespace quillnet::asio {

struct UdpAdapterConfig {
    std::string bind_address = "0.0.0.0";  // IPv4 or IPv6; its family is the socket's
    uint16_t bind_port = 0;                // 0: any free port
    size_t max_datagram = 0;               // 0: the link's encoded frame size; at most 65507
    int64_t poll_interval_ms = 1;          // service period for an owner without a waiter
    bool learn_peer = false;               // the first sender becomes the peer
    uint8_t rx_units = 4;                  // unit queue slots with raw framing, 2 to 8
    size_t max_datagrams_per_service = 8;  // datagrams read by one service step at most
};

struct UdpAdapterStats {
    uint64_t rx_datagrams = 0;  // handed to the link core
    uint64_t rx_bytes = 0;
    uint64_t rx_dropped = 0;    // empty, too long, from another sender, or no peer to accept
    uint64_t rx_no_space = 0;   // service steps that found no room in the link core
    uint64_t peers_learned = 0;
    uint64_t tx_datagrams = 0;  // sent whole
    uint64_t tx_bytes = 0;
    uint64_t errors = 0;        // send and receive failures, short sends
    uint64_t service_calls = 0;
    uint64_t waits = 0;         // wait_for_activity calls that waited
    uint64_t wait_wakeups = 0;  // waits ended by activity or notify
    uint64_t wait_timeouts = 0;
};

class UdpAdapter {
public:
    struct Impl;

    // Null on failure with `code` set: std::errc::invalid_argument for a bad configuration or
    // context, std::errc::message_size for a maximum datagram that does not fit the link, or the
    // socket's own error in Asio's category. On success `code` is cleared and the adapter's sink
    // is installed on `ctx`.
    static std::unique_ptr<UdpAdapter> open(qn_ctx& ctx, const UdpAdapterConfig& config,
                                            std::error_code& code);
    // Opens on the endpoint's context and attaches as its adapter and waiter. The endpoint must
    // be open, have no adapter, and not be in the middle of a step.
    static std::unique_ptr<UdpAdapter> open(qn_endpoint& endpoint, const UdpAdapterConfig& config,
                                            std::error_code& code);

    explicit UdpAdapter(std::unique_ptr<Impl> impl);
    ~UdpAdapter();
    UdpAdapter(const UdpAdapter&) = delete;
    UdpAdapter& operator=(const UdpAdapter&) = delete;

    // The transmit sink (user is the adapter): 0 sent, 2 busy (no peer yet, or the socket would
    // block), 3 refused.
    static int sink(void* user, uint32_t token, const uint8_t* data, size_t length);

    // One receive step on the owner thread: 0, -13 when nothing was read, -34 (or the claim's
    // code) when the link core has no room, -38 on a socket error, -33 once quiesced.
    int service();
    // Milliseconds until the next service is needed.
    uint32_t deadline_hint(uint32_t now) const;
    // Blocks until the socket is readable (or writable while a send would block), notify() is
    // called, or `timeout` passes: 0 activity, -13 timeout, -1 negative time, -33 quiesced,
    // -38 failed wait.
    int wait_for_activity(std::chrono::milliseconds timeout);
    // Wakes a wait_for_activity in progress, or makes the next one return at once. Any thread.
    void notify();
    // Fixes the peer: 0, -1 for a bad host, port 0 or a family other than the socket's, -33
    // when quiesced or when another peer is already known.
    int set_peer(std::string_view host, uint16_t port);
    // The bound port; 0 when the socket is closed or its address cannot be read.
    uint16_t local_port() const;
    // The socket's descriptor, -1 once closed: for an owner that waits for its readiness itself.
    // Only to be waited on; reading and writing stay with service() and sink.
    int native_handle() const;
    // The owner waits for the socket's readiness in a wait of its own (an executor's poll on
    // native_handle()) and reports it with on_readable(). From then on the deadline hint asks
    // for no poll of the socket, and service() reads it only after a report: one datagram per
    // report, so that a quiet socket is never read for nothing; a socket that holds more stays
    // readable and is reported again. Owner thread, before the first service.
    void wait_externally();
    // The owner's wait found the socket readable (or in error). Owner thread.
    void on_readable();
    // Stops for good: removes the sink and closes the socket. Only the first call acts.
    void quiesce();

    void get_stats(UdpAdapterStats& out) const;
    void get_common_stats(qn_adapter_stats& out) const;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillnet::asio

#endif
