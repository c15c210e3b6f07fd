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
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "link/quillnet.h"
#include "transport/adapters/udp_adapter.h"

namespace {

using quillnet::asio::UdpAdapter;
using quillnet::asio::UdpAdapterConfig;
using namespace std::chrono_literals;

// The arm link's configuration.
qn_config_t link_config(uint64_t session) {
    qn_config_t c{};
    c.max_payload = 256;
    c.framing = QN_FRAMING_COBS;
    c.crc_kind = QN_CRC_NONE;
    c.session_id = session;
    c.max_retransmits = 2;
    c.ack_timeout_ms = 20;
    return c;
}

size_t encoded_size(const qn_config_t& cfg, int32_t kind, uint8_t reliable, size_t payload) {
    std::vector<uint8_t> body(payload, 0x5A), out(QN_MAX_RAW_FRAME * 2);
    const qn_frame_t f{kind, cfg.crc_kind, reliable, uint16_t(kind == QN_FRAME_DATA ? 0x10 : 0),
                       cfg.session_id, 1, body.empty() ? nullptr : body.data(), body.size()};
    size_t n = 0;
    qn_frame_encode(&f, cfg.framing, out.data(), out.size(), &n);
    return n;
}

// A link core on the adapter. Every call passes time 0: time stands still, so no
// acknowledgement timer fires during a measurement.
struct LinkNode {
    explicit LinkNode(uint64_t session, bool learn) : config(link_config(session)) {
        qn_config_requirements(&config, &req);
        tx_payload.resize(req.payload_size);
        tx_frame.resize(req.tx_frame_size);
        ack_frame.resize(req.ack_frame_size);
        rx_ring.resize(req.rx_ring_size);
        rx_frame.resize(req.rx_frame_size);
        const qn_storage_t st{{tx_payload.data(), tx_payload.size()},
                              {tx_frame.data(), tx_frame.size()},
                              {ack_frame.data(), ack_frame.size()},
                              {rx_ring.data(), rx_ring.size()},
                              {rx_frame.data(), rx_frame.size()}};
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
    qn_requirements_t req{};
    std::vector<uint8_t> tx_payload, tx_frame, ack_frame, rx_ring, rx_frame;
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
    const qn_config_t cfg = link_config(0xA);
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
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const double t = r.GetAdjustedRealTime();
            const std::string name = r.benchmark_name();
            const auto it = ns_.find(name);
            if (it == ns_.end() || t < it->second) ns_[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-10s %16s %16s %10s\n", "payload", "adapter ns", "raw UDP ns",
                    "adapter/raw");
        for (const int size : kSizes) {
            char adapter[64], raw[64];
            std::snprintf(adapter, sizeof adapter, "BM_AdapterRoundTrip/%d/real_time", size);
            std::snprintf(raw, sizeof raw, "BM_RawUdpPingPong/%d/real_time", size);
            const auto a = ns_.find(adapter);
            const auto r = ns_.find(raw);
            if (a == ns_.end() || r == ns_.end()) continue;
            std::printf("%-10d %16.0f %16.0f %9.2fx\n", size, a->second, r->second,
                        a->second / r->second);
        }
    }
    static constexpr int kSizes[] = {8, 64, 256};

private:
    std::map<std::string, double> ns_;
};

}  // namespace

BENCHMARK(BM_RawUdpPingPong)->Arg(8)->Arg(64)->Arg(256)->UseRealTime();
BENCHMARK(BM_AdapterRoundTrip)->Arg(8)->Arg(64)->Arg(256)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
