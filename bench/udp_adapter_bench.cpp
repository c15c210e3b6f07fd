// Round trip of a reliable frame and its acknowledgement between two link cores joined by two UDP
// adapters on the loopback, beside a raw UDP ping-pong of the same datagram sizes (the encoded
// frame one way, the encoded acknowledgement back) between two plain sockets that sleep in
// poll(). Both run in one thread, so each figure is two loopback hops and two wake-ups; the
// table after the run gives the adapter's time over the raw sockets' for each payload size.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "link/quillnet.h"
#include "tests/support/link_wire.h"
#include "transport/adapters/udp_adapter.h"

namespace {

using quillnet::asio::UdpAdapter;
using quillnet::asio::UdpAdapterConfig;
using namespace std::chrono_literals;

using veltor::test::arm_config;

size_t encoded_size(const qn_config_t& cfg, int32_t kind, uint8_t reliable, size_t payload) {
    return veltor::test::encode_frame(cfg, kind, reliable, kind == QN_FRAME_DATA ? 0x10 : 0,
                                      cfg.session_id, 1, std::vector<uint8_t>(payload, 0x5A))
        .size();
}

// A link core on the adapter. Every call passes time 0: time stands still, so no
// acknowledgement timer fires during a measurement.
struct LinkNode {
    explicit LinkNode(uint64_t session, bool learn) : config(arm_config(session)), storage(config) {
        const qn_storage_t st = storage.storage();
        qn_init(&ctx, &config, &st);
        UdpAdapterConfig u;
        u.bind_address = "127.0.0.1";
        u.learn_peer = learn;
        udp = UdpAdapter::open(ctx, u, code);
    }

    // Sleeps on the socket and services until a received message or a finished reliable
    // transmission comes out of the link core. False on a failure.
    bool await(uint32_t kind) {
        for (int i = 0; i < 100000; ++i) {
            const int s = udp->service();
            if (s != QN_OK && s != QN_ERR_NOTHING) return false;
            qn_event_t ev{};
            bool hit = false;
            while (qn_poll(&ctx, 0, &ev) == QN_OK) {
                if (ev.kind == QN_EVENT_DATA || ev.kind == QN_EVENT_RELIABLE_DATA) {
                    qn_event_release(&ctx, &ev);
                } else if (ev.tx_id != 0) {
                    qn_tx_result_t r{};
                    if (qn_tx_take(&ctx, ev.tx_id, &r) != QN_OK || r.error != 0) return false;
                }
                hit = hit || ev.kind == kind;
            }
            if (hit) return true;
            const int w = udp->wait_for_activity(5s);
            if (w != QN_OK) return false;
        }
        return false;
    }

    qn_config_t config;
    veltor::test::LinkStorage storage;
    qn_ctx ctx{};
    std::error_code code;
    std::unique_ptr<UdpAdapter> udp;
};

void BM_AdapterRoundTrip(benchmark::State& state) {
    const size_t payload_size = static_cast<size_t>(state.range(0));
    LinkNode a(0xA, false), b(0xB, true);
    if (!a.udp || !b.udp || a.udp->set_peer("127.0.0.1", b.udp->local_port()) != QN_OK) {
        state.SkipWithError("cannot open the adapters");
        return;
    }
    const std::vector<uint8_t> payload(payload_size, 0x5A);
    auto round_trip = [&] {
        uint32_t tx = 0;
        return qn_send_reliable(&a.ctx, 0x10, payload.data(), payload.size(), 0, &tx) == QN_OK &&
               b.await(QN_EVENT_RELIABLE_DATA) && a.await(QN_EVENT_TX_DONE);
    };
    if (!round_trip()) {  // b learns its peer here
        state.SkipWithError("first round trip failed");
        return;
    }
    for (auto _ : state) {
        if (!round_trip()) {
            state.SkipWithError("round trip failed");
            return;
        }
    }
    state.counters["frame_bytes"] =
        static_cast<double>(encoded_size(a.config, QN_FRAME_DATA, 1, payload_size));
}

// ---- baseline: two plain sockets

struct RawSocket {
    RawSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0)
            ok = false;
    }
    ~RawSocket() {
        if (fd >= 0) ::close(fd);
    }
    bool send_to(const RawSocket& to, const uint8_t* data, size_t n) const {
        return ::sendto(fd, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.self),
                        sizeof to.self) == static_cast<ssize_t>(n);
    }
    // Sleeps in poll() until a datagram is there, then reads it.
    bool receive(uint8_t* buf, size_t cap) const {
        for (;;) {
            const ssize_t n = ::recv(fd, buf, cap, 0);
            if (n >= 0) return true;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return false;
        }
    }
    int fd = -1;
    sockaddr_in self{};
    bool ok = true;
};

void BM_RawUdpPingPong(benchmark::State& state) {
    const size_t payload_size = static_cast<size_t>(state.range(0));
    const qn_config_t cfg = arm_config(0xA);
    const size_t frame = encoded_size(cfg, QN_FRAME_DATA, 1, payload_size);
    const size_t ack = encoded_size(cfg, QN_FRAME_ACK, 0, 0);
    RawSocket a, b;
    if (!a.ok || !b.ok) {
        state.SkipWithError("cannot open sockets");
        return;
    }
    std::vector<uint8_t> out(frame, 0x5A), back(ack, 0x5A), buf(4096);
    for (auto _ : state) {
        if (!a.send_to(b, out.data(), out.size()) || !b.receive(buf.data(), buf.size()) ||
            !b.send_to(a, back.data(), back.size()) || !a.receive(buf.data(), buf.size())) {
            state.SkipWithError("ping-pong failed");
            return;
        }
    }
    state.counters["frame_bytes"] = static_cast<double>(frame);
}

// The console table, then the adapter's round trip over the raw ping-pong for each size.
class Ratios : public veltor::bench::RatioReporter {
    void print_ratios() override {
        std::printf("\n%-10s %16s %16s %10s\n", "payload", "adapter ns", "raw UDP ns",
                    "adapter/raw");
        for (const int size : {8, 64, 256}) {
            char adapter[64], raw[64];
            std::snprintf(adapter, sizeof adapter, "BM_AdapterRoundTrip/%d/real_time", size);
            std::snprintf(raw, sizeof raw, "BM_RawUdpPingPong/%d/real_time", size);
            const auto a = fastest(adapter);
            const auto r = fastest(raw);
            if (!a || !r) continue;
            std::printf("%-10d %16.0f %16.0f %9.2fx\n", size, *a, *r, *a / *r);
        }
    }
};

}  // namespace

BENCHMARK(BM_RawUdpPingPong)->Arg(8)->Arg(64)->Arg(256)->UseRealTime();
BENCHMARK(BM_AdapterRoundTrip)->Arg(8)->Arg(64)->Arg(256)->UseRealTime();

int main(int argc, char** argv) {
    Ratios reporter;
    return veltor::bench::run(argc, argv, reporter);
}
