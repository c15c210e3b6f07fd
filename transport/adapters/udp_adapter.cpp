// UDP link adapter.
//
// The socket is non-blocking and every read and write is a synchronous call that returns at once;
// the private io_context exists only so that wait_for_activity can sleep on the socket's readiness
// through Asio's reactor and be interrupted by notify() from another thread. Nothing else runs
// on that context.
#include "transport/adapters/udp_adapter.h"

#include <sys/socket.h>

#include <asio.hpp>

#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

#include "link/qn_rx.h"
#include "link/qn_rx_buffers.h"

namespace quillnet::asio {

namespace {

namespace net = ::asio;
using udp = net::ip::udp;

// The largest UDP payload over IPv4 (65535 - 20 - 8).
constexpr size_t kMaxUdpPayload = 65507;

std::error_code generic(std::errc e) { return std::make_error_code(e); }

bool would_block(const std::error_code& ec) {
    return ec == net::error::would_block || ec == net::error::try_again;
}

}  // namespace

struct UdpAdapter::Impl {
    explicit Impl(qn_ctx* c) : ctx(c), io(1), socket(io) {}

    qn_ctx* ctx;
    qn_endpoint* endpoint = nullptr;
    net::io_context io;
    udp::socket socket;
    udp::endpoint peer;
    bool peer_known = false;

    UdpAdapterConfig config;
    size_t max_datagram = 0;
    bool byte_stream = true;      // COBS framing: datagrams go into the byte ring
    size_t frame_size = 0;        // the link's encoded frame size

    std::vector<uint8_t> rx_buffer;
    size_t held = 0;              // COBS: a received datagram not yet copied into the ring

    bool quiesced = false;
    bool service_pending = false;
    bool tx_blocked = false;
    bool external_wait = false;  // the owner waits for readiness and reports it
    bool readable = true;        // with an external wait: a report not yet acted on
    std::atomic<bool> notified{false};

    UdpAdapterStats stats;

    // Sender check and, when allowed, peer learning. False: drop the datagram.
    bool accept_sender(const udp::endpoint& from) {
        if (peer_known) return from == peer;
        if (!config.learn_peer) return false;
        peer = from;
        peer_known = true;
        ++stats.peers_learned;
        return true;
    }

    // The length of a received datagram up to and including its last delimiter. A datagram holds
    // whole frames: its end ends the frame in it, so bytes after the last delimiter are a frame
    // cut short. Left in the byte stream they would run into the first frame of the next
    // datagram and spoil it too; they are dropped here and counted as a malformed frame.
    size_t whole_frames(size_t n) {
        if (rx_buffer[n - 1] == 0x00) return n;
        qn_rx_note_malformed(ctx);
        const void* last = ::memrchr(rx_buffer.data(), 0x00, n - 1);
        return last == nullptr ? 0 : static_cast<size_t>(static_cast<const uint8_t*>(last) -
                                                         rx_buffer.data()) + 1;
    }

    // Copies the held datagram into the ring whole. Not QN_OK: it stays held.
    int deliver_held() {
        qn_rx_dma_region_t region{};
        int rc = qn_rx_dma_claim(ctx, held, &region);
        if (rc == QN_OK && region.len < held) {
            qn_rx_dma_finish(ctx, &region);  // gives the unused region back
            rc = QN_ERR_NO_ROOM;
        }
        // Every datagram in the ring ends with a delimiter, so the ring always holds a frame the
        // receive path can take out to make room.
        if (rc != QN_OK) return rc;
        std::memcpy(region.data, rx_buffer.data(), held);
        rc = qn_rx_dma_publish(ctx, &region, 0, held);
        if (rc != QN_OK) {
            if (qn_rx_dma_finish(ctx, &region) != QN_OK) qn_rx_dma_abort(ctx);
            return rc;
        }
        rc = qn_rx_dma_finish(ctx, &region);
        if (rc != QN_OK) {
            qn_rx_dma_abort(ctx);
            return rc;
        }
        held = 0;
        return QN_OK;
    }

    void close_socket() {
        std::error_code ignored;
        socket.close(ignored);
    }
};

UdpAdapter::UdpAdapter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpAdapter::~UdpAdapter() {
    if (!impl_) return;
    if (impl_->endpoint != nullptr) qn_endpoint_close(impl_->endpoint);  // quiesces us too
    quiesce();
}

std::unique_ptr<UdpAdapter> UdpAdapter::open(qn_ctx& ctx, const UdpAdapterConfig& config,
                                             std::error_code& code) {
    code.clear();
    qn_config_t link{};
    qn_requirements_t req{};
    if (config.poll_interval_ms <= 0 || config.max_datagrams_per_service == 0 ||
        config.rx_units < 2 || config.rx_units > 8 || qn_get_config(&ctx, &link) != QN_OK ||
        (link.framing != QN_FRAMING_COBS && link.framing != QN_FRAMING_RAW) ||
        qn_config_requirements(&link, &req) != QN_OK) {
        code = generic(std::errc::invalid_argument);
        return nullptr;
    }

    const size_t max_datagram = config.max_datagram != 0 ? config.max_datagram : req.tx_frame_size;
    if (max_datagram < req.tx_frame_size || max_datagram > kMaxUdpPayload) {
        code = generic(std::errc::message_size);
        return nullptr;
    }

    std::error_code ec;
    const net::ip::address bind_address = net::ip::make_address(config.bind_address, ec);
    if (ec) {
        code = ec;
        return nullptr;
    }

    auto impl = std::make_unique<Impl>(&ctx);
    impl->config = config;
    impl->max_datagram = max_datagram;
    impl->byte_stream = link.framing == QN_FRAMING_COBS;
    impl->frame_size = req.tx_frame_size;
    // One byte more than the largest datagram accepted, so that a longer one shows as too long
    // instead of arriving silently truncated.
    const size_t unit = max_datagram + 1;
    impl->rx_buffer.resize(impl->byte_stream ? unit : unit * config.rx_units);

    const udp::endpoint local(bind_address, config.bind_port);
    impl->socket.open(local.protocol(), ec);
    if (!ec) impl->socket.bind(local, ec);
    if (!ec) impl->socket.non_blocking(true, ec);
    if (ec) {
        impl->close_socket();
        code = ec;
        return nullptr;
    }

    auto adapter = std::make_unique<UdpAdapter>(std::move(impl));
    Impl& s = *adapter->impl_;
    if (!s.byte_stream) {
        const qn_rx_unit_queue_config_t queue{s.rx_buffer.data(), s.rx_buffer.size(), unit,
                                              config.rx_units};
        if (qn_rx_unit_queue_init(&ctx, &queue) != QN_OK) {
            code = generic(std::errc::invalid_argument);
            return nullptr;
        }
    }
    if (qn_set_sink(&ctx, &UdpAdapter::sink, adapter.get()) != QN_OK) {
        code = generic(std::errc::invalid_argument);
        return nullptr;
    }
    return adapter;
}

namespace {

int ep_service(void* user) { return static_cast<UdpAdapter*>(user)->service(); }

uint32_t ep_deadline(void* user, uint32_t now) {
    return static_cast<UdpAdapter*>(user)->deadline_hint(now);
}

int ep_wait(void* user, uint32_t timeout_ms) {
    return static_cast<UdpAdapter*>(user)->wait_for_activity(std::chrono::milliseconds(timeout_ms));
}

void ep_notify(void* user) { static_cast<UdpAdapter*>(user)->notify(); }

}  // namespace

std::unique_ptr<UdpAdapter> UdpAdapter::open(qn_endpoint& endpoint, const UdpAdapterConfig& config,
                                             std::error_code& code) {
    code.clear();
    qn_ctx* ctx = qn_endpoint_link(&endpoint);
    // Inside a step the waiter cannot be installed, and an adapter left attached without it
    // could not be taken off again.
    if (ctx == nullptr || qn_endpoint_has_adapter(&endpoint) || endpoint.in_step) {
        code = generic(std::errc::invalid_argument);
        return nullptr;
    }
    auto adapter = open(*ctx, config, code);
    if (!adapter) return nullptr;

    struct Quiesce {
        static void run(void* user) {
            auto* a = static_cast<UdpAdapter*>(user);
            a->quiesce();
            a->impl_->endpoint = nullptr;
        }
    };
    const qn_adapter_ops ops{adapter.get(), &ep_service, &Quiesce::run, &ep_deadline};
    if (qn_endpoint_attach(&endpoint, &ops) != QN_OK) {
        code = generic(std::errc::invalid_argument);
        return nullptr;
    }
    adapter->impl_->endpoint = &endpoint;
    const qn_waiter waiter{&ep_wait, adapter.get(), &ep_notify};
    if (qn_endpoint_set_waiter(&endpoint, &waiter) != QN_OK) {
        code = generic(std::errc::invalid_argument);
        return nullptr;  // the destructor closes the endpoint, which takes the adapter off
    }
    return adapter;
}

int UdpAdapter::sink(void* user, uint32_t /*token*/, const uint8_t* data, size_t length) {
    auto* self = static_cast<UdpAdapter*>(user);
    if (self == nullptr) return QN_SINK_REFUSED;
    Impl& s = *self->impl_;
    if (s.quiesced || data == nullptr || length == 0 || length > s.max_datagram)
        return QN_SINK_REFUSED;
    if (!s.peer_known) return QN_SINK_BUSY;  // offered again at the next poll
    std::error_code ec;
    const size_t sent = s.socket.send_to(net::buffer(data, length), s.peer, MSG_NOSIGNAL, ec);
    if (!ec) {
        if (sent != length) {
            ++s.stats.errors;
            return QN_SINK_REFUSED;
        }
        ++s.stats.tx_datagrams;
        s.stats.tx_bytes += length;
        s.tx_blocked = false;
        return QN_SINK_WRITTEN;
    }
    if (would_block(ec)) {
        s.tx_blocked = true;
        return QN_SINK_BUSY;
    }
    s.tx_blocked = false;
    ++s.stats.errors;
    return QN_SINK_REFUSED;
}

int UdpAdapter::service() {
    Impl& s = *impl_;
    if (s.quiesced) return QN_ERR_STATE;
    ++s.stats.service_calls;
    s.service_pending = false;

    const size_t unit_size = s.max_datagram + 1;
    size_t read = 0;
    // With an external wait, one datagram per readiness report (see wait_externally).
    const size_t limit = s.external_wait ? 1 : s.config.max_datagrams_per_service;
    while (read < limit) {
        if (s.byte_stream && s.held != 0) {
            const int rc = s.deliver_held();
            if (rc != QN_OK) {
                ++s.stats.rx_no_space;
                s.service_pending = true;
                return rc;
            }
        }

        if (s.external_wait && !s.readable) return read == 0 ? QN_ERR_NOTHING : QN_OK;
        uint8_t* dst = s.rx_buffer.data();
        qn_rx_unit_slot_t slot{};
        if (!s.byte_stream) {
            const int rc = qn_rx_unit_claim(s.ctx, unit_size, &slot);
            if (rc != QN_OK) {
                ++s.stats.rx_no_space;
                s.service_pending = true;
                return rc;
            }
            dst = slot.data;
        }
        auto abort_unit = [&] {
            if (!s.byte_stream) qn_rx_unit_abort(s.ctx, &slot);
        };

        udp::endpoint from;
        std::error_code ec;
        s.readable = false;
        size_t n = s.socket.receive_from(net::buffer(dst, unit_size), from, 0, ec);
        if (ec && would_block(ec)) {
            abort_unit();
            return read == 0 ? QN_ERR_NOTHING : QN_OK;
        }
        if (ec && ec != net::error::message_size) {
            abort_unit();
            ++s.stats.errors;
            return QN_ERR_LINK;
        }
        ++read;
        if (ec || n == 0 || n > s.max_datagram || (s.byte_stream && n > s.frame_size) ||
            !s.accept_sender(from)) {
            abort_unit();
            ++s.stats.rx_dropped;
            continue;
        }
        if (s.byte_stream) {
            const size_t whole = s.whole_frames(n);
            if (whole == 0) {
                ++s.stats.rx_dropped;
                continue;
            }
            s.held = whole;
            n = whole;
        } else if (qn_rx_unit_commit(s.ctx, &slot, n) != QN_OK) {
            abort_unit();
            ++s.stats.errors;
            return QN_ERR_LINK;
        }
        ++s.stats.rx_datagrams;
        s.stats.rx_bytes += n;
        // Into the ring at once, so that this step's poll finds it; without room it stays held
        // and goes in first at a later step.
        if (s.byte_stream) {
            const int rc = s.deliver_held();
            if (rc != QN_OK) {
                ++s.stats.rx_no_space;
                s.service_pending = true;
                return rc;
            }
        }
    }
    // With an external wait the owner's next wait tells whether more is there.
    if (!s.external_wait) s.service_pending = true;
    return QN_OK;
}

uint32_t UdpAdapter::deadline_hint(uint32_t /*now*/) const {
    const Impl& s = *impl_;
    if (s.quiesced) return QN_NO_DEADLINE;
    if (s.service_pending) return 0;
    if (s.external_wait) {
        // The owner's wait watches for input only: a send the socket refused as full is
        // offered again by the link at its next poll, which this brings about.
        return s.tx_blocked ? 1 : QN_NO_DEADLINE;
    }
    if (s.endpoint != nullptr) return QN_NO_DEADLINE;  // the owner sleeps in our waiter
    const auto interval = static_cast<uint64_t>(s.config.poll_interval_ms);
    return interval >= QN_NO_DEADLINE ? QN_NO_DEADLINE - 1 : static_cast<uint32_t>(interval);
}

int UdpAdapter::wait_for_activity(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    if (s.quiesced) return QN_ERR_STATE;
    if (timeout.count() < 0) return QN_ERR_ARG;
    if (timeout.count() == 0 || s.service_pending) return QN_OK;

    ++s.stats.waits;
    // Anything notify() stopped before this point is forgotten here; a notify from now on
    // either leaves the flag for the exchange below or stops the run.
    s.io.restart();

    int pending = 0;
    bool activity = false;
    bool failed = false;
    auto on_ready = [&](const std::error_code& ec) {
        --pending;
        if (!ec) {
            activity = true;
        } else if (ec != net::error::operation_aborted) {
            failed = true;
        }
    };
    ++pending;
    s.socket.async_wait(udp::socket::wait_read, on_ready);
    if (s.tx_blocked) {
        ++pending;
        s.socket.async_wait(udp::socket::wait_write, on_ready);
    }

    if (s.notified.exchange(false)) {
        activity = true;
    } else {
        const auto now = std::chrono::steady_clock::now();
        const auto room = std::chrono::steady_clock::time_point::max() - now;
        const auto deadline =
            timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(room)
                ? std::chrono::steady_clock::time_point::max()
                : now + timeout;
        // notify() sets its flag and then interrupts the run, in two steps. An earlier wait may
        // have taken the flag before the interruption landed; that interruption then ends this
        // run with nothing to show, and the wait goes on for the rest of its time. The flag is
        // looked at again after the restart: a notify whose interruption the restart swallowed
        // has set it by then.
        while (s.io.run_one_until(deadline) == 0 && !s.notified.load() &&
               std::chrono::steady_clock::now() < deadline) {
            s.io.restart();
            if (s.notified.load()) break;
        }
    }

    std::error_code ec;
    s.socket.cancel(ec);
    if (ec) failed = true;
    while (pending > 0) {
        // A notify() from another thread may stop the context again while the cancelled waits
        // are drained; their completions are already queued, so this ends.
        s.io.restart();
        s.io.run_one();
    }
    if (s.notified.exchange(false)) activity = true;

    if (failed) return QN_ERR_LINK;
    if (activity) {
        ++s.stats.wait_wakeups;
        return QN_OK;
    }
    ++s.stats.wait_timeouts;
    return QN_ERR_NOTHING;
}

void UdpAdapter::notify() {
    impl_->notified.store(true);
    impl_->io.stop();
}

int UdpAdapter::set_peer(std::string_view host, uint16_t port) {
    Impl& s = *impl_;
    if (s.quiesced) return QN_ERR_STATE;
    if (port == 0) return QN_ERR_ARG;
    const std::string text(host);
    std::error_code ec;
    net::ip::address address = net::ip::make_address_v6(text, ec);
    if (ec) {
        ec.clear();
        address = net::ip::make_address_v4(text, ec);
        if (ec) return QN_ERR_ARG;
    }
    const udp::endpoint local = s.socket.local_endpoint(ec);
    if (ec) return QN_ERR_ARG;
    if (local.address().is_v6() != address.is_v6()) return QN_ERR_ARG;
    const udp::endpoint wanted(address, port);
    if (s.peer_known) return wanted == s.peer ? QN_OK : QN_ERR_STATE;
    s.peer = wanted;
    s.peer_known = true;
    return QN_OK;
}

uint16_t UdpAdapter::local_port() const {
    const Impl& s = *impl_;
    if (!s.socket.is_open()) return 0;
    std::error_code ec;
    const udp::endpoint local = s.socket.local_endpoint(ec);
    return ec ? 0 : local.port();
}

int UdpAdapter::native_handle() const {
    Impl& s = *impl_;
    return s.socket.is_open() ? static_cast<int>(s.socket.native_handle()) : -1;
}

void UdpAdapter::wait_externally() {
    impl_->external_wait = true;
    impl_->readable = true;  // whatever came before the first wait is read at the first service
}

void UdpAdapter::on_readable() { impl_->readable = true; }

void UdpAdapter::quiesce() {
    Impl& s = *impl_;
    if (s.quiesced) return;
    s.quiesced = true;
    s.held = 0;
    qn_set_sink(s.ctx, nullptr, nullptr);
    s.close_socket();
}

void UdpAdapter::get_stats(UdpAdapterStats& out) const { out = impl_->stats; }

void UdpAdapter::get_common_stats(qn_adapter_stats& out) const {
    const Impl& s = *impl_;
    out = qn_adapter_stats{};
    out.rx_units = s.stats.rx_datagrams;
    out.rx_bytes = s.stats.rx_bytes;
    out.rx_no_space = s.stats.rx_no_space;
    out.tx_submitted = s.stats.tx_datagrams;
    out.tx_bytes = s.stats.tx_bytes;
    out.tx_completed = s.stats.tx_datagrams;
    out.wakeups = s.stats.wait_wakeups;
    out.service_calls = s.stats.service_calls;
    out.errors = s.stats.errors;
    out.started = !s.quiesced;
    out.rx_stalled = false;
    out.tx_busy = false;
}

}  // namespace quillnet::asio
