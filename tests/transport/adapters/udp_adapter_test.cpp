// UDP link adapter over real loopback sockets: two link cores joined by two adapters, peer
// learning and fixing, strangers, oversize, empty and garbage datagrams, the per-step limit,
// holding a datagram while the link core has no room, waits, endpoints and quiesce.
#include "transport/adapters/udp_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/link_wire.h"
#include "tests/transport/adapters/udp_test_peer.h"

namespace {

using quillnet::asio::UdpAdapter;
using quillnet::asio::UdpAdapterConfig;
using quillnet::asio::UdpAdapterStats;
using veltor::test::arm_config;
using veltor::test::Bytes;
using veltor::test::encode_frame;
using veltor::test::FakeClock;
using veltor::test::LinkEnd;
using veltor::test::loopback;
using veltor::test::RawPeer;
using veltor::test::settle_loopback;
using veltor::test::udp_config;
using namespace std::chrono_literals;

// Starts from the shared test link settings for the given session and changes only the framing, so
// one test body can run under COBS and raw framing. The two ends of a link get different sessions,
// such as 0xA and 0xB.
qn_config_t link_config(uint32_t framing, uint64_t session) {
    qn_config_t c = arm_config(session);
    c.framing = framing;
    return c;
}

// Fills the buffer with seed + 7*i, cut to a byte. For example, pattern(40, 3) starts 3, 10, 17,
// and the bytes wrap past 255. Different seeds give payloads that are told apart when they are
// compared after delivery.
Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Each byte is drawn from 1 to 255 and is never zero. Under COBS such a buffer holds no delimiter,
// however long it is. The fixed seed makes each run send the same bytes.
Bytes nonzero_noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(1 + rng() % 255);
    return b;
}

// A link context with its storage and an adapter on it.
struct Node {
    // The link end is built first, from the member order, and the adapter is opened on its context
    // in the body. A failed open leaves udp null and the reason in code, so every test checks udp
    // before it uses it.
    Node(const qn_config_t& link, const UdpAdapterConfig& udp_cfg) : end(link) {
        udp = UdpAdapter::open(end.ctx, udp_cfg, code);
    }
    // Returns a copy of the counters as they are now. Predicates call it again on each round to
    // see fresh values.
    UdpAdapterStats stats() const {
        UdpAdapterStats s;
        udp->get_stats(s);
        return s;
    }
    // One service step and a full poll of the link core.
    int step(uint32_t now) {
        const int rc = udp->service();
        end.poll_all(now);
        return rc;
    }
    // Counts received events whose msg_id matches. Duplicate deliveries of one message would show
    // here as a count above one.
    size_t received_with(uint16_t id) const {
        size_t n = 0;
        for (const auto& e : end.received) n += e.ev.msg_id == id ? 1 : 0;
        return n;
    }

    // Declared before udp, so the link end is destroyed after the adapter that is installed on its
    // context.
    LinkEnd end;
    std::error_code code;
    std::unique_ptr<UdpAdapter> udp;
};

// Steps both nodes until pred holds, sleeping on the sockets in between. The fake clock moves
// on only in rounds where neither socket had anything, so acknowledgement timeouts fire only
// when the link has really gone quiet.
bool run_until(Node& a, Node& b, FakeClock& clock, const std::function<bool()>& pred,
               int rounds = 3000) {
    // Each round steps both nodes and tests pred before any wait, so a condition that already
    // holds costs no sleep. Each round waits at most 1 ms per socket. With 3000 rounds that caps
    // the fake clock's movement at 15000 ms.
    for (int i = 0; i < rounds; ++i) {
        a.step(clock.now_ms);
        b.step(clock.now_ms);
        if (pred()) return true;
        const int wa = a.udp->wait_for_activity(1ms);
        const int wb = b.udp->wait_for_activity(1ms);
        if (wa == QN_ERR_NOTHING && wb == QN_ERR_NOTHING) clock.advance(5);
    }
    // One last check after the final round, so a condition reached in that round's waits still
    // counts.
    return pred();
}

// Services one node until pred holds, waiting for datagrams in between.
bool serve_until(Node& n, uint32_t now, const std::function<bool()>& pred, int rounds = 3000) {
    // The time passed to the link core never changes here, so no acknowledgement timeout can fire.
    // It suits tests that only watch one node take in datagrams.
    for (int i = 0; i < rounds; ++i) {
        n.step(now);
        if (pred()) return true;
        n.udp->wait_for_activity(1ms);
    }
    return pred();
}

// Opening an IPv6 raw peer is the probe. If it fails, the IPv6 cases skip instead of failing.
bool have_ipv6() {
    RawPeer p(AF_INET6);
    return p.ok();
}

// ---- opening ------------------------------------------------------------------------------

struct OpenCase {
    // Used only as the scoped trace label.
    const char* name;
    uint32_t framing;
    // Applied to the default UDP configuration before open, so each case changes just one setting.
    std::function<void(UdpAdapterConfig&)> edit;
    std::errc expected;  // std::errc{} for success
};

TEST(UdpAdapterOpen, ChecksTheConfiguration) {
    // The table sets the bounds. The poll interval must be positive, at least one datagram must be
    // read per service, and rx_units must lie from 2 to 8. A length-prefixed link is refused.
    // max_datagram may reach 65507 bytes, the largest UDP payload, but no more. On a COBS link it
    // must hold a whole encoded frame of 275 bytes, so 274 fails and 275 opens.
    const OpenCase cases[] = {
        {"poll interval 0", QN_FRAMING_COBS, [](auto& c) { c.poll_interval_ms = 0; },
         std::errc::invalid_argument},
        {"negative poll interval", QN_FRAMING_COBS, [](auto& c) { c.poll_interval_ms = -5; },
         std::errc::invalid_argument},
        {"no datagrams per service", QN_FRAMING_RAW,
         [](auto& c) { c.max_datagrams_per_service = 0; }, std::errc::invalid_argument},
        {"one unit", QN_FRAMING_RAW, [](auto& c) { c.rx_units = 1; }, std::errc::invalid_argument},
        {"nine units", QN_FRAMING_RAW, [](auto& c) { c.rx_units = 9; }, std::errc::invalid_argument},
        {"length-prefixed link", QN_FRAMING_LEN_PREFIX, [](auto&) {}, std::errc::invalid_argument},
        {"largest UDP payload", QN_FRAMING_RAW, [](auto& c) { c.max_datagram = 65507; },
         std::errc{}},
        {"beyond UDP", QN_FRAMING_RAW, [](auto& c) { c.max_datagram = 65508; },
         std::errc::message_size},
        {"below the encoded frame", QN_FRAMING_COBS, [](auto& c) { c.max_datagram = 274; },
         std::errc::message_size},
        {"exactly the encoded frame", QN_FRAMING_COBS, [](auto& c) { c.max_datagram = 275; },
         std::errc{}},
        {"two units", QN_FRAMING_RAW, [](auto& c) { c.rx_units = 2; }, std::errc{}},
        {"eight units", QN_FRAMING_RAW, [](auto& c) { c.rx_units = 8; }, std::errc{}},
    };
    // Each case has its own link end, so a refused or accepted open cannot leave state for the
    // next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkEnd end(link_config(c.framing, 7));
        UdpAdapterConfig cfg = udp_config(AF_INET);
        c.edit(cfg);
        // Set to an error on purpose. A success must clear it, and a failure must replace it with
        // the expected condition.
        std::error_code code = std::make_error_code(std::errc::io_error);
        auto udp = UdpAdapter::open(end.ctx, cfg, code);
        if (c.expected == std::errc{}) {
            ASSERT_NE(udp, nullptr);
            EXPECT_FALSE(code) << code.message();
            EXPECT_NE(udp->local_port(), 0);
            // A successful open installs the adapter's static sink on the link context. That is
            // how the core hands it frames.
            EXPECT_EQ(end.ctx.sink, &UdpAdapter::sink);
        } else {
            EXPECT_EQ(udp, nullptr);
            EXPECT_EQ(code, std::make_error_code(c.expected)) << code.message();
        }
    }
}

TEST(UdpAdapterOpen, RefusesAContextThatIsNotInitialised) {
    // A zero-filled context never went through link init, so open must refuse it.
    qn_ctx ctx{};
    std::error_code code;
    EXPECT_EQ(UdpAdapter::open(ctx, udp_config(AF_INET), code), nullptr);
    EXPECT_EQ(code, std::make_error_code(std::errc::invalid_argument));
}

// The first adapter holds a port. Binding a second one to that same port must fail with the socket
// error itself, EADDRINUSE in asio's system category, and not a translated errc.
TEST(UdpAdapterOpen, SocketErrorsKeepAsiosCategory) {
    LinkEnd first(arm_config(1));
    std::error_code code;
    auto taken = UdpAdapter::open(first.ctx, udp_config(AF_INET), code);
    ASSERT_NE(taken, nullptr);

    LinkEnd second(arm_config(2));
    UdpAdapterConfig cfg = udp_config(AF_INET);
    cfg.bind_port = taken->local_port();
    EXPECT_EQ(UdpAdapter::open(second.ctx, cfg, code), nullptr);
    EXPECT_EQ(code.value(), EADDRINUSE);
    EXPECT_STREQ(code.category().name(), "asio.system");
    // Nothing was left installed on the context that failed.
    EXPECT_NE(second.ctx.sink, &UdpAdapter::sink);

    // Each bind address must be numeric. A host name such as "localhost" and the empty string are
    // refused like malformed addresses, and still with asio's category.
    for (const char* bad : {"not-an-address", "256.1.1.1", "", "localhost"}) {
        SCOPED_TRACE(bad);
        cfg = udp_config(AF_INET);
        cfg.bind_address = bad;
        EXPECT_EQ(UdpAdapter::open(second.ctx, cfg, code), nullptr);
        EXPECT_TRUE(code);
        EXPECT_STREQ(code.category().name(), "asio.system");
    }
}

// The probe binds a free port and frees it at the end of the block. Another process may take the
// port in between, so that one outcome skips the test.
TEST(UdpAdapterOpen, BindsTheGivenPortAndFamily) {
    uint16_t port = 0;
    {
        RawPeer probe(AF_INET);  // finds a free port and gives it back
        ASSERT_TRUE(probe.ok());
        port = probe.port();
    }
    LinkEnd end(arm_config(1));
    UdpAdapterConfig cfg = udp_config(AF_INET);
    cfg.bind_port = port;
    std::error_code code;
    auto udp = UdpAdapter::open(end.ctx, cfg, code);
    if (!udp && code.value() == EADDRINUSE) GTEST_SKIP() << "port was taken meanwhile";
    ASSERT_NE(udp, nullptr) << code.message();
    EXPECT_EQ(udp->local_port(), port);
    // An IPv4 socket takes no IPv6 peer.
    EXPECT_EQ(udp->set_peer("::1", 5000), QN_ERR_ARG);
}

// ---- two link cores over UDP --------------------------------------------------------------

struct LinkCase {
    // Address family of both sockets, AF_INET or AF_INET6.
    int family;
    uint32_t framing;
};

class UdpLink : public ::testing::TestWithParam<LinkCase> {
protected:
    // IPv6 cases skip on hosts whose loopback has no IPv6.
    void SetUp() override {
        if (GetParam().family == AF_INET6 && !have_ipv6()) GTEST_SKIP() << "no IPv6 loopback";
    }
};

TEST_P(UdpLink, CarriesReliableAndUnreliableFramesToALearnedPeer) {
    // b learns its peer, while a is given one. This shows both ways of fixing the far end within
    // one test.
    const auto [family, framing] = GetParam();
    FakeClock clock;
    Node a(link_config(framing, 0xA), udp_config(family));
    Node b(link_config(framing, 0xB), udp_config(family, /*learn=*/true));
    ASSERT_NE(a.udp, nullptr) << a.code.message();
    ASSERT_NE(b.udp, nullptr) << b.code.message();

    // b knows no peer yet: its frame waits in the transmit slot.
    const Bytes early = pattern(40, 3);
    // b has no peer yet, so the sink answers busy. The core keeps the frame in its transmit slot,
    // in state QN_TX_AT_SINK, instead of dropping it.
    ASSERT_EQ(qn_send_unreliable(&b.end.ctx, 0x21, early.data(), early.size()), QN_OK);
    EXPECT_EQ(b.end.ctx.tx_state, uint32_t{QN_TX_AT_SINK});
    // A service step with no peer still sends nothing, so the frame stays held.
    b.step(clock.now_ms);
    EXPECT_EQ(b.stats().tx_datagrams, 0u);

    ASSERT_EQ(a.udp->set_peer(loopback(family), b.udp->local_port()), QN_OK);
    const Bytes big = pattern(256, 9);
    uint32_t tx = 0;
    // 256 bytes is larger than any other payload in this test; tx receives the transfer id.
    ASSERT_EQ(qn_send_reliable(&a.end.ctx, 0x10, big.data(), big.size(), clock.now_ms, &tx),
              QN_OK);

    // b learns a from the reliable frame, acknowledges it and lets its waiting frame go.
    ASSERT_TRUE(run_until(a, b, clock, [&] {
        // Three things must all happen: a's reliable transfer completes, b delivers it once, and
        // b's early frame reaches a. The last one can only happen after b has learned a from a's
        // datagram.
        return a.end.taken.size() == 1 && b.received_with(0x10) == 1 && a.received_with(0x21) == 1;
    }));
    // The transfer a reported back finished with no error, so b's acknowledgement came through.
    EXPECT_EQ(a.end.taken[0].state, uint32_t{QN_TX_DONE});
    EXPECT_EQ(a.end.taken[0].error, 0);
    EXPECT_EQ(b.end.received[0].payload, big);
    EXPECT_EQ(b.end.received[0].ev.kind, uint32_t{QN_EVENT_RELIABLE_DATA});
    EXPECT_EQ(a.end.received[0].payload, early);
    EXPECT_EQ(a.end.received[0].ev.kind, uint32_t{QN_EVENT_DATA});

    // And the other way round: a reliable frame from b, an unreliable one from a.
    const Bytes reply = pattern(100, 5);
    ASSERT_EQ(qn_send_reliable(&b.end.ctx, 0x30, reply.data(), reply.size(), clock.now_ms, &tx),
              QN_OK);
    // The test waits for b's transfer to complete before a sends, so the next predicate sees both
    // flows finished.
    ASSERT_TRUE(run_until(a, b, clock, [&] { return b.end.taken.size() == 1; }));
    // Only the first byte of reply is sent on this unreliable frame.
    ASSERT_EQ(qn_send_unreliable(&a.end.ctx, 0x31, reply.data(), 1), QN_OK);
    ASSERT_TRUE(run_until(a, b, clock, [&] {
        return a.received_with(0x30) == 1 && b.received_with(0x31) == 1;
    }));
    // The last event at a is b's reliable frame, with all 100 bytes.
    EXPECT_EQ(a.end.received.back().payload, reply);

    // Nothing was dropped and there were no errors on either side. So the counts must pair up
    // across the link, datagram for datagram and byte for byte.
    const UdpAdapterStats sa = a.stats(), sb = b.stats();
    EXPECT_EQ(sb.peers_learned, 1u);
    EXPECT_EQ(sa.peers_learned, 0u);
    EXPECT_EQ(sa.rx_dropped + sb.rx_dropped, 0u);
    EXPECT_EQ(sa.errors + sb.errors, 0u);
    // Every datagram one side sent, the other received.
    EXPECT_EQ(sa.tx_datagrams, sb.rx_datagrams);
    EXPECT_EQ(sb.tx_datagrams, sa.rx_datagrams);
    EXPECT_EQ(sa.tx_bytes, sb.rx_bytes);

    // The generic adapter counters must mirror the UDP-specific ones. rx_units counts datagrams,
    // and each datagram sent counts both as submitted and as completed. With no work pending the
    // adapter is started, with neither receive stalled nor transmit busy.
    qn_adapter_stats common{};
    a.udp->get_common_stats(common);
    EXPECT_EQ(common.rx_units, sa.rx_datagrams);
    EXPECT_EQ(common.rx_bytes, sa.rx_bytes);
    EXPECT_EQ(common.rx_no_space, sa.rx_no_space);
    EXPECT_EQ(common.tx_submitted, sa.tx_datagrams);
    EXPECT_EQ(common.tx_completed, sa.tx_datagrams);
    EXPECT_EQ(common.tx_bytes, sa.tx_bytes);
    EXPECT_EQ(common.wakeups, sa.wait_wakeups);
    EXPECT_EQ(common.service_calls, sa.service_calls);
    EXPECT_EQ(common.errors, sa.errors);
    EXPECT_TRUE(common.started);
    EXPECT_FALSE(common.rx_stalled);
    EXPECT_FALSE(common.tx_busy);
}

TEST_P(UdpLink, DropsDatagramsFromAnyoneButThePeer) {
    const auto [family, framing] = GetParam();
    // a's link settings are kept so the stranger can encode a frame that a and b accept on its
    // bytes alone.
    const qn_config_t link = link_config(framing, 0xA);
    FakeClock clock;
    Node a(link, udp_config(family));
    Node b(link_config(framing, 0xB), udp_config(family, /*learn=*/true));
    ASSERT_NE(a.udp, nullptr);
    ASSERT_NE(b.udp, nullptr);
    ASSERT_EQ(a.udp->set_peer(loopback(family), b.udp->local_port()), QN_OK);

    const Bytes hello = pattern(10);
    ASSERT_EQ(qn_send_unreliable(&a.end.ctx, 0x11, hello.data(), hello.size()), QN_OK);
    // This first frame is what makes b learn a as its peer.
    ASSERT_TRUE(run_until(a, b, clock, [&] { return b.received_with(0x11) == 1; }));

    // A stranger sends a well-formed frame to each side: b learned a, a was given b.
    RawPeer stranger(family);
    ASSERT_TRUE(stranger.ok());
    // The forged frame is well formed, so each drop below is decided by the sender's address
    // alone.
    const Bytes forged = encode_frame(link, QN_FRAME_DATA, 0, 0x66, 0, 0, pattern(12));
    ASSERT_TRUE(stranger.send_to(b.udp->local_port(), forged));
    ASSERT_TRUE(stranger.send_to(a.udp->local_port(), forged));
    // Each side drops exactly one datagram: b because it already learned a, and a because it was
    // given b.
    ASSERT_TRUE(run_until(a, b, clock, [&] {
        return a.stats().rx_dropped == 1 && b.stats().rx_dropped == 1;
    }));
    EXPECT_EQ(a.received_with(0x66) + b.received_with(0x66), 0u);

    // The peers still talk, and b's frames still go to a, never to the stranger.
    ASSERT_EQ(qn_send_unreliable(&b.end.ctx, 0x12, hello.data(), hello.size()), QN_OK);
    ASSERT_TRUE(run_until(a, b, clock, [&] { return a.received_with(0x12) == 1; }));
    Bytes got;
    // The stranger's socket has nothing waiting, so b's reply went only to the peer it learned.
    EXPECT_FALSE(stranger.receive_now(got));
    // Still one learned peer: the stranger's datagram did not add or replace one.
    EXPECT_EQ(b.stats().peers_learned, 1u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpLink,
                         ::testing::Values(LinkCase{AF_INET, QN_FRAMING_COBS},
                                           LinkCase{AF_INET, QN_FRAMING_RAW},
                                           LinkCase{AF_INET6, QN_FRAMING_COBS},
                                           LinkCase{AF_INET6, QN_FRAMING_RAW}),
                         [](const auto& info) {
                             // Names the instances, for example v6_cobs or v4_raw, for readable
                             // test output.
                             return std::string(info.param.family == AF_INET6 ? "v6" : "v4") +
                                    (info.param.framing == QN_FRAMING_COBS ? "_cobs" : "_raw");
                         });

// With neither learning nor set_peer, every sender is a stranger. The drop is counted in
// rx_dropped and not in rx_datagrams, which counts only datagrams that were taken.
TEST(UdpAdapterPeer, WithoutLearningOrAGivenPeerEverythingIsDropped) {
    Node n(arm_config(1), udp_config(AF_INET));
    ASSERT_NE(n.udp, nullptr);
    RawPeer sender(AF_INET);
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(sender.send_to(n.udp->local_port(), encode_frame(arm_config(2), QN_FRAME_DATA, 0,
                                                                 0x10, 0, 0, pattern(5))));
    ASSERT_TRUE(serve_until(n, 0, [&] { return n.stats().rx_dropped == 1; }));
    EXPECT_EQ(n.stats().peers_learned, 0u);
    EXPECT_EQ(n.stats().rx_datagrams, 0u);
    EXPECT_TRUE(n.end.received.empty());
}

TEST(UdpAdapterPeer, AGivenPeerIsMatchedOnItsPortToo) {
    Node n(arm_config(1), udp_config(AF_INET));
    ASSERT_NE(n.udp, nullptr);
    RawPeer peer(AF_INET), same_host(AF_INET);
    ASSERT_TRUE(peer.ok() && same_host.ok());
    ASSERT_EQ(n.udp->set_peer("127.0.0.1", peer.port()), QN_OK);
    const qn_config_t link = arm_config(2);
    ASSERT_TRUE(same_host.send_to(n.udp->local_port(),
                                  encode_frame(link, QN_FRAME_DATA, 0, 0x20, 0, 0, pattern(5))));
    ASSERT_TRUE(peer.send_to(n.udp->local_port(),
                             encode_frame(link, QN_FRAME_DATA, 0, 0x21, 0, 0, pattern(5))));
    ASSERT_TRUE(serve_until(n, 0, [&] { return n.received_with(0x21) == 1; }));
    ASSERT_TRUE(serve_until(n, 0, [&] { return n.stats().rx_dropped == 1; }));
    EXPECT_EQ(n.received_with(0x20), 0u);
}

TEST(UdpAdapterPeer, SetPeerChecksHostPortFamilyAndChange) {
    struct Step {
        const char* host;
        uint16_t port;
        int expected;
    };
    const Step v4[] = {
        {"127.0.0.1", 0, QN_ERR_ARG},      {"not a host", 5000, QN_ERR_ARG},
        {"", 5000, QN_ERR_ARG},            {"::1", 5000, QN_ERR_ARG},
        {"127.0.0.1", 5000, QN_OK},        {"127.0.0.1", 5000, QN_OK},
        {"127.0.0.2", 5000, QN_ERR_STATE}, {"127.0.0.1", 5001, QN_ERR_STATE},
    };
    Node n(arm_config(1), udp_config(AF_INET));
    ASSERT_NE(n.udp, nullptr);
    for (const auto& s : v4) {
        SCOPED_TRACE(std::string(s.host) + ":" + std::to_string(s.port));
        EXPECT_EQ(n.udp->set_peer(s.host, s.port), s.expected);
    }

    // The IPv6 half runs only where an IPv6 socket can be opened.
    if (!have_ipv6()) return;
    // The scope id belongs to an IPv6 peer: the same address without it is another peer.
    const Step v6[] = {
        {"127.0.0.1", 5000, QN_ERR_ARG}, {"fe80::1%lo", 5000, QN_OK},
        {"fe80::1%lo", 5000, QN_OK},      {"fe80::1", 5000, QN_ERR_STATE},
    };
    Node m(arm_config(1), udp_config(AF_INET6));
    ASSERT_NE(m.udp, nullptr);
    for (const auto& s : v6) {
        SCOPED_TRACE(std::string(s.host) + ":" + std::to_string(s.port));
        EXPECT_EQ(m.udp->set_peer(s.host, s.port), s.expected);
    }
}

// Learning sets the peer as firmly as set_peer does. Naming a different port is refused, while
// naming the learned address and port is accepted again.
TEST(UdpAdapterPeer, ALearnedPeerCannotBeReplaced) {
    Node n(arm_config(1), udp_config(AF_INET, /*learn=*/true));
    ASSERT_NE(n.udp, nullptr);
    RawPeer peer(AF_INET);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.send_to(n.udp->local_port(), encode_frame(arm_config(2), QN_FRAME_DATA, 0,
                                                               0x10, 0, 0, pattern(5))));
    ASSERT_TRUE(serve_until(n, 0, [&] { return n.stats().peers_learned == 1; }));
    EXPECT_EQ(n.udp->set_peer("127.0.0.1", static_cast<uint16_t>(peer.port() + 1)),
              QN_ERR_STATE);
    EXPECT_EQ(n.udp->set_peer("127.0.0.1", peer.port()), QN_OK);
}

// ---- what arrives -------------------------------------------------------------------------

TEST(UdpAdapterReceive, DropsEmptyAndOversizeDatagrams) {
    struct Case {
        uint32_t framing;
        size_t max_datagram;
        // For COBS this can exceed largest_taken. For example, with max_datagram 400 the limit is
        // 400 but only 275 bytes are taken.
        size_t limit;          // the maximum datagram in effect
        size_t largest_taken;  // datagrams above this are dropped
    };
    // Raw: the limit is the maximum datagram (0: the encoded frame, 272 bytes). COBS: never more
    // than the encoded frame (275 bytes) either, whatever the maximum datagram allows.
    const Case cases[] = {{QN_FRAMING_RAW, 0, 272, 272}, {QN_FRAMING_RAW, 300, 300, 300},
                          {QN_FRAMING_COBS, 0, 275, 275}, {QN_FRAMING_COBS, 400, 400, 275}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.framing) + "/" + std::to_string(c.max_datagram));
        UdpAdapterConfig cfg = udp_config(AF_INET, /*learn=*/true);
        cfg.max_datagram = c.max_datagram;
        Node n(link_config(c.framing, 1), cfg);
        ASSERT_NE(n.udp, nullptr);
        RawPeer sender(AF_INET);
        ASSERT_TRUE(sender.ok());
        const uint16_t port = n.udp->local_port();

        // Dropped before the sender is looked at: none of these teaches the peer.
        ASSERT_TRUE(sender.send_to(port, {}));
        ASSERT_TRUE(sender.send_to(port, Bytes(c.largest_taken + 1, 0x11)));
        ASSERT_TRUE(sender.send_to(port, Bytes(c.limit + 1, 0x11)));
        ASSERT_TRUE(sender.send_to(port, Bytes(65507, 0x11)));
        ASSERT_TRUE(serve_until(n, 0, [&] { return n.stats().rx_dropped == 4; }));
        EXPECT_EQ(n.stats().peers_learned, 0u);
        EXPECT_EQ(n.stats().rx_datagrams, 0u);

        // A datagram of exactly the limit is taken (the link core then judges its bytes: here a
        // damaged frame), and a frame after it arrives.
        Bytes largest(c.largest_taken, 0x11);
        largest.back() = 0x00;
        ASSERT_TRUE(sender.send_to(port, largest));
        // Encoded with the node's own link settings, so this frame must be delivered.
        const Bytes frame = encode_frame(n.end.config, QN_FRAME_DATA, 0, 0x42, 0, 0, pattern(256));
        ASSERT_TRUE(sender.send_to(port, frame));
        ASSERT_TRUE(serve_until(n, 0, [&] { return n.received_with(0x42) == 1; }));
        EXPECT_EQ(n.stats().rx_datagrams, 2u);
        // Both taken datagrams count in full. For example, on COBS that is 275 bytes plus the size
        // of the encoded frame.
        EXPECT_EQ(n.stats().rx_bytes, c.largest_taken + frame.size());
        EXPECT_EQ(n.stats().rx_dropped, 4u);
        // The first datagram that passed the size check taught the sender as the peer, even though
        // its frame was damaged.
        EXPECT_EQ(n.stats().peers_learned, 1u);
        EXPECT_EQ(n.end.received.size(), 1u);
        EXPECT_EQ(n.end.received.back().payload, pattern(256));
        EXPECT_EQ(n.end.counters().malformed, 1u);
    }
}

// A datagram holds whole frames: what follows its last delimiter is a frame cut short. It is
// dropped and counted as malformed, and never runs into the first frame of the next datagram.
TEST(UdpAdapterReceive, TheEndOfADatagramEndsTheFrameInIt) {
    const qn_config_t link = arm_config(1);
    Node n(link, udp_config(AF_INET, /*learn=*/true));
    ASSERT_NE(n.udp, nullptr);
    RawPeer sender(AF_INET);
    ASSERT_TRUE(sender.ok());
    const uint16_t port = n.udp->local_port();
    const Bytes first = encode_frame(link, QN_FRAME_DATA, 0, 0x41, 0, 0, pattern(40, 2));
    // A frame's head: the first bytes of a well-formed frame, without its delimiter.
    const Bytes head(first.begin(), first.begin() + 20);

    struct Case {
        const char* name;
        Bytes datagram;
        size_t delivered;  // frames the datagram itself gives
    };
    // One whole frame followed by a head. The frame must be delivered, and only the head is thrown
    // away.
    Bytes frame_then_head = first;
    frame_then_head.insert(frame_then_head.end(), head.begin(), head.end());
    const Case cases[] = {
        {"noise, no delimiter", nonzero_noise(200, 4), 0},
        {"a frame's head", head, 0},
        {"a frame, then the next one's head", frame_then_head, 1},
        {"a ring's worth of noise", nonzero_noise(275, 5), 0},
    };
    // The totals run across the cases, because one node takes every datagram in turn.
    uint32_t malformed = 0;
    size_t firsts = 0, follows = 0;
    // Each case sends its datagram, then a good 0x42 frame. Every case must add exactly one
    // malformed count and never an overflow or a no-space event. The 0x42 frame must arrive whole,
    // which shows that no leftover bytes ran into it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sender.send_to(port, c.datagram));
        const Bytes next = encode_frame(link, QN_FRAME_DATA, 0, 0x42, 0, 0, pattern(120, 3));
        ASSERT_TRUE(sender.send_to(port, next));
        firsts += c.delivered;
        ++follows;
        ASSERT_TRUE(serve_until(n, 0, [&] { return n.received_with(0x42) == follows; }));
        EXPECT_EQ(n.received_with(0x41), firsts);
        EXPECT_EQ(n.end.received.back().payload, pattern(120, 3));
        EXPECT_EQ(n.end.counters().malformed, ++malformed);
        EXPECT_EQ(n.end.counters().overflows, 0u);
        EXPECT_EQ(n.stats().rx_no_space, 0u);
    }
    // Datagrams that held nothing whole were dropped; the others went in up to their last
    // delimiter.
    EXPECT_EQ(n.stats().rx_dropped, 3u);
    // Five datagrams were taken: the four good follow-up frames and the frame-then-head datagram.
    // The three datagrams with nothing whole in them were dropped.
    EXPECT_EQ(n.stats().rx_datagrams, 5u);
}

TEST(UdpAdapterReceive, GarbageNeverStopsAReliableFrame) {
    struct Case {
        const char* name;
        uint32_t framing;
        Bytes garbage;
    };
    std::mt19937 rng(11);
    Bytes with_zeros(150);
    // About one byte in four is forced to zero, so under COBS the noise is broken into many short
    // bad frames.
    for (auto& x : with_zeros) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    const Case cases[] = {
        {"unfinished run", QN_FRAMING_COBS, nonzero_noise(200, 1)},
        {"ring-sized run", QN_FRAMING_COBS, nonzero_noise(275, 2)},
        {"noise with delimiters", QN_FRAMING_COBS, with_zeros},
        {"single delimiter", QN_FRAMING_COBS, {0x00}},
        {"raw noise", QN_FRAMING_RAW, with_zeros},
        {"raw short", QN_FRAMING_RAW, {0xA4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        qn_config_t la = link_config(c.framing, 0xA), lb = link_config(c.framing, 0xB);
        // Ten retransmits on both ends give the reliable frame room to be sent again if the
        // garbage costs it an attempt.
        la.max_retransmits = lb.max_retransmits = 10;
        Node a(la, udp_config(AF_INET));
        Node b(lb, udp_config(AF_INET, /*learn=*/true));
        ASSERT_NE(a.udp, nullptr);
        ASSERT_NE(b.udp, nullptr);
        ASSERT_EQ(a.udp->set_peer("127.0.0.1", b.udp->local_port()), QN_OK);
        const Bytes hello = pattern(3);
        ASSERT_EQ(qn_send_unreliable(&a.end.ctx, 0x01, hello.data(), hello.size()), QN_OK);
        ASSERT_TRUE(run_until(a, b, clock, [&] { return b.received_with(0x01) == 1; }));

        // The garbage goes out through a's own sink, so it comes from the peer b learned.
        ASSERT_EQ(UdpAdapter::sink(a.udp.get(), 0, c.garbage.data(), c.garbage.size()),
                  QN_SINK_WRITTEN);
        const Bytes payload = pattern(180, 6);
        uint32_t tx = 0;
        ASSERT_EQ(qn_send_reliable(&a.end.ctx, 0x50, payload.data(), payload.size(),
                                   clock.now_ms, &tx),
                  QN_OK);
        // The transfer must complete with error 0 and the payload must arrive intact, whatever the
        // garbage did to b's receive state.
        ASSERT_TRUE(run_until(a, b, clock, [&] { return a.end.taken.size() == 1; }));
        EXPECT_EQ(a.end.taken[0].error, 0);
        EXPECT_EQ(b.received_with(0x50), 1u);
        EXPECT_EQ(b.end.received.back().payload, payload);
    }
}

TEST(UdpAdapterReceive, ReadsAtMostTheStepLimitAndComesBackAtOnce) {
    const qn_config_t link = arm_config(1);
    Node n(link, udp_config(AF_INET, /*learn=*/true));
    ASSERT_NE(n.udp, nullptr);
    RawPeer sender(AF_INET);
    ASSERT_TRUE(sender.ok());
    // Ten small frames with msg_ids 0x100 to 0x109, in order.
    for (uint16_t i = 0; i < 10; ++i)
        ASSERT_TRUE(sender.send_to(n.udp->local_port(),
                                   encode_frame(link, QN_FRAME_DATA, 0, 0x100 + i, 0, 0,
                                                pattern(8))));
    // Waits until the datagrams are ready to read, so the first service sees all ten.
    ASSERT_TRUE(settle_loopback(sender, AF_INET));

    // The first call reads 8 of the 10, the per-service limit in the default test configuration.
    EXPECT_EQ(n.udp->service(), QN_OK);
    EXPECT_EQ(n.stats().rx_datagrams, 8u);
    // A hint of 0 and a wait that returns at once both show that the adapter knows more datagrams
    // may be waiting.
    EXPECT_EQ(n.udp->deadline_hint(0), 0u);
    EXPECT_EQ(n.udp->wait_for_activity(10s), QN_OK);  // a service is due: no sleep
    n.end.poll_all(0);
    EXPECT_EQ(n.end.received.size(), 8u);              // each went into the ring as it was read

    EXPECT_EQ(n.udp->service(), QN_OK);                // reads two, then finds the socket empty
    EXPECT_EQ(n.stats().rx_datagrams, 10u);
    // Once the socket is empty, the hint goes back to the configured poll interval, 1 ms here.
    EXPECT_EQ(n.udp->deadline_hint(0), 1u);            // back to the poll interval
    n.end.poll_all(0);
    ASSERT_EQ(n.end.received.size(), 10u);
    // Delivery order matches send order across the two service calls.
    for (uint16_t i = 0; i < 10; ++i) EXPECT_EQ(n.end.received[i].ev.msg_id, 0x100 + i);

    // The third call finds nothing. It is still counted, which makes three service calls.
    EXPECT_EQ(n.udp->service(), QN_ERR_NOTHING);
    EXPECT_EQ(n.stats().service_calls, 3u);
}

// While the application holds a received message, the next datagram waits in the adapter (COBS)
// or the unit queue fills (raw); nothing is lost and reception resumes on release.
TEST(UdpAdapterReceive, HoldsTheNextDatagramUntilTheLinkCoreHasRoom) {
    for (const uint32_t framing : {uint32_t{QN_FRAMING_COBS}, uint32_t{QN_FRAMING_RAW}}) {
        SCOPED_TRACE(framing);
        const qn_config_t link = link_config(framing, 1);
        UdpAdapterConfig cfg = udp_config(AF_INET, /*learn=*/true);
        // Two units is the smallest allowed, so one held message is enough to fill the core.
        cfg.rx_units = 2;
        Node n(link, cfg);
        ASSERT_NE(n.udp, nullptr);
        // With auto-release off, the first delivered event stays held, and the core has no room
        // for the next frames.
        n.end.auto_release = false;
        RawPeer sender(AF_INET);
        ASSERT_TRUE(sender.ok());
        const uint16_t port = n.udp->local_port();

        ASSERT_TRUE(sender.send_to(port, encode_frame(link, QN_FRAME_DATA, 0, 0x01, 0, 0,
                                                      pattern(200, 1))));
        ASSERT_TRUE(serve_until(n, 0, [&] { return n.end.received.size() == 1; }));
        ASSERT_TRUE(sender.send_to(port, encode_frame(link, QN_FRAME_DATA, 0, 0x02, 0, 0,
                                                      pattern(100, 2))));
        ASSERT_TRUE(sender.send_to(port, encode_frame(link, QN_FRAME_DATA, 0, 0x03, 0, 0,
                                                      pattern(100, 3))));
        int rc = QN_OK;
        // Steps until service reports QN_ERR_NO_ROOM. The wait is skipped on that round so the
        // loop ends at once.
        for (int i = 0; i < 3000 && rc != QN_ERR_NO_ROOM; ++i) {
            rc = n.step(0);
            if (rc != QN_ERR_NO_ROOM) n.udp->wait_for_activity(1ms);
        }
        ASSERT_EQ(rc, QN_ERR_NO_ROOM);
        EXPECT_GE(n.stats().rx_no_space, 1u);
        // A hint of 0 means a datagram is waiting to be handed over.
        EXPECT_EQ(n.udp->deadline_hint(0), 0u);
        EXPECT_EQ(n.end.received.size(), 1u);
        EXPECT_EQ(n.end.counters().overflows, 0u);  // a held frame is not an unfinished run

        // Releasing the held event frees room. The two waiting frames must then arrive in send
        // order, with nothing dropped.
        n.end.auto_release = true;
        qn_event_release(&n.end.ctx, &n.end.received[0].ev);
        ASSERT_TRUE(serve_until(n, 0, [&] { return n.end.received.size() == 3; }));
        EXPECT_EQ(n.end.received[1].payload, pattern(100, 2));
        EXPECT_EQ(n.end.received[2].payload, pattern(100, 3));
        EXPECT_EQ(n.stats().rx_dropped, 0u);
        EXPECT_EQ(n.end.counters().overflows, 0u);
    }
}

// ---- sink, hints, waits -------------------------------------------------------------------

TEST(UdpAdapterSink, RefusesWhatItCannotSendAndWaitsForAPeer) {
    Node n(arm_config(1), udp_config(AF_INET));
    ASSERT_NE(n.udp, nullptr);
    // 275 bytes is exactly the encoded frame size, and 276 is one byte over it.
    const Bytes frame(275, 0x11), too_long(276, 0x11);
    UdpAdapter* self = n.udp.get();
    // With no peer the sink answers busy, so the core keeps the frame and tries again later. Bad
    // input is refused outright: null data, zero length, too many bytes or a null adapter.
    EXPECT_EQ(UdpAdapter::sink(self, 2, frame.data(), frame.size()), QN_SINK_BUSY);  // no peer
    EXPECT_EQ(UdpAdapter::sink(self, 2, nullptr, 10), QN_SINK_REFUSED);
    EXPECT_EQ(UdpAdapter::sink(self, 2, frame.data(), 0), QN_SINK_REFUSED);
    EXPECT_EQ(UdpAdapter::sink(self, 2, too_long.data(), too_long.size()), QN_SINK_REFUSED);
    EXPECT_EQ(UdpAdapter::sink(nullptr, 2, frame.data(), frame.size()), QN_SINK_REFUSED);

    RawPeer peer(AF_INET);
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(n.udp->set_peer("127.0.0.1", peer.port()), QN_OK);
    // Once a peer is set, the same frame goes out as a single datagram, byte for byte.
    EXPECT_EQ(UdpAdapter::sink(self, 2, frame.data(), frame.size()), QN_SINK_WRITTEN);
    Bytes got;
    ASSERT_TRUE(peer.receive(got, 10000));
    EXPECT_EQ(got, frame);
    EXPECT_EQ(n.stats().tx_datagrams, 1u);
    EXPECT_EQ(n.stats().tx_bytes, 275u);

    // After quiesce the sink refuses even a valid frame.
    n.udp->quiesce();
    EXPECT_EQ(UdpAdapter::sink(self, 2, frame.data(), frame.size()), QN_SINK_REFUSED);
}

TEST(UdpAdapterHint, FollowsThePollIntervalAndPendingWork) {
    UdpAdapterConfig cfg = udp_config(AF_INET);
    cfg.poll_interval_ms = 7;
    Node n(arm_config(1), cfg);
    ASSERT_NE(n.udp, nullptr);
    // The hint is the poll interval, 7 ms, whatever time is passed in.
    EXPECT_EQ(n.udp->deadline_hint(123), 7u);

    // 2^40 ms does not fit in 32 bits. Cut to 32 bits it would be 0, so the hint is capped at
    // 0xFFFFFFFE instead.
    cfg.poll_interval_ms = int64_t{1} << 40;
    Node far(arm_config(1), cfg);
    ASSERT_NE(far.udp, nullptr);
    EXPECT_EQ(far.udp->deadline_hint(0), 0xFFFFFFFEu);

    n.udp->quiesce();
    // A quiesced adapter has no work, so it has no deadline.
    EXPECT_EQ(n.udp->deadline_hint(0), QN_NO_DEADLINE);
}

TEST(UdpAdapterWait, ReturnsOnDataNotifyOrTimeout) {
    Node n(arm_config(1), udp_config(AF_INET, /*learn=*/true));
    ASSERT_NE(n.udp, nullptr);
    // A negative timeout is an argument error. A zero timeout returns at once and is not counted
    // as a wait.
    EXPECT_EQ(n.udp->wait_for_activity(-1ms), QN_ERR_ARG);
    EXPECT_EQ(n.udp->wait_for_activity(0ms), QN_OK);
    EXPECT_EQ(n.stats().waits, 0u);

    EXPECT_EQ(n.udp->wait_for_activity(5ms), QN_ERR_NOTHING);
    EXPECT_EQ(n.stats().wait_timeouts, 1u);

    // A notify made before the wait is kept, so the next wait returns without blocking even with
    // an hour's timeout.
    n.udp->notify();  // before the wait: the wait does not block
    EXPECT_EQ(n.udp->wait_for_activity(std::chrono::hours(1)), QN_OK);
    n.udp->notify();
    n.udp->notify();  // several notifications wake one wait
    EXPECT_EQ(n.udp->wait_for_activity(std::chrono::hours(1)), QN_OK);
    // The two notifications were used up by one wakeup, so this wait times out.
    EXPECT_EQ(n.udp->wait_for_activity(5ms), QN_ERR_NOTHING);

    RawPeer sender(AF_INET);
    ASSERT_TRUE(sender.ok());
    // Any datagram on the socket is activity, whatever its bytes.
    ASSERT_TRUE(sender.send_to(n.udp->local_port(), {0x01, 0x00}));
    EXPECT_EQ(n.udp->wait_for_activity(std::chrono::hours(1)), QN_OK);
    // The datagram has not been read, so even the longest timeout returns at once.
    EXPECT_EQ(n.udp->wait_for_activity(std::chrono::milliseconds::max()), QN_OK);  // still unread
    const UdpAdapterStats s = n.stats();
    // Six counted waits: two of 5 ms, three of an hour and one of the maximum. Four ended by
    // wakeup, from a notify or from data, and two timed out.
    EXPECT_EQ(s.waits, 6u);
    EXPECT_EQ(s.wait_wakeups, 4u);
    EXPECT_EQ(s.wait_timeouts, 2u);
    // The datagram that woke the waits is still there for service to read.
    EXPECT_EQ(n.udp->service(), QN_OK);
    EXPECT_EQ(n.stats().rx_datagrams, 1u);
}

TEST(UdpAdapterQuiesce, StopsEverythingOnce) {
    Node n(arm_config(1), udp_config(AF_INET));
    ASSERT_NE(n.udp, nullptr);
    ASSERT_EQ(n.udp->set_peer("127.0.0.1", 9), QN_OK);
    // The second quiesce must be harmless. Afterwards the sink is removed from the context, and
    // service, waits and set_peer report QN_ERR_STATE.
    n.udp->quiesce();
    n.udp->quiesce();
    EXPECT_EQ(n.end.ctx.sink, nullptr);
    EXPECT_EQ(n.udp->service(), QN_ERR_STATE);
    EXPECT_EQ(n.udp->wait_for_activity(1ms), QN_ERR_STATE);
    EXPECT_EQ(n.udp->set_peer("127.0.0.1", 9), QN_ERR_STATE);
    EXPECT_EQ(n.udp->local_port(), 0);
    n.udp->notify();  // harmless
    qn_adapter_stats common{};
    n.udp->get_common_stats(common);
    // The common stats report that the adapter has stopped.
    EXPECT_FALSE(common.started);
    const Bytes b = pattern(4);
    // After quiesce the link context refuses sends as not initialised.
    EXPECT_EQ(qn_send_unreliable(&n.end.ctx, 0x10, b.data(), b.size()), QN_ERR_NOT_INIT);
}

// ---- on an endpoint -----------------------------------------------------------------------

struct EndpointNode {
    // storage is declared before ep, so the memory init hands to the endpoint already exists in
    // the constructor body.
    explicit EndpointNode(const qn_config_t& cfg, FakeClock& clock) : storage(cfg) {
        init(cfg, clock);
    }
    // Hooks the endpoint's events to this node and its clock to the shared fake clock. It returns
    // the init result, and is called again to reopen the endpoint after a close.
    int init(const qn_config_t& cfg, FakeClock& clock) {
        const qn_storage_t st = storage.storage();
        qn_pump_hooks app{};
        app.app_user = this;
        app.on_event = &EndpointNode::on_event;
        const qn_clock c = clock.clock();
        return qn_endpoint_init(&ep, &cfg, &st, &c, &app);
    }
    // Data events, reliable or not, are kept as payload copies. Any other event that carries a
    // transfer id counts as a finished transfer.
    static int on_event(void* self, qn_ctx*, const qn_event_t* ev, uint32_t) {
        auto* n = static_cast<EndpointNode*>(self);
        if (ev->kind == QN_EVENT_DATA || ev->kind == QN_EVENT_RELIABLE_DATA)
            n->received.emplace_back(ev->payload, ev->payload + ev->len);
        else if (ev->tx_id != 0)
            ++n->finished;
        return 0;
    }
    // One step, then a sleep in the endpoint's waiter for as long as the hint allows (capped).
    void cycle() {
        // Each wait is capped at 2 ms, so the loop keeps alternating between both endpoints.
        qn_endpoint_step(&ep, 64);
        qn_poll_hint_t hint{};
        qn_endpoint_get_hint(&ep, &hint);
        const qn_waiter* w = qn_endpoint_waiter(&ep);
        // No sleep when the endpoint is ready, when the hint is zero, or when it has no waiter.
        if (!hint.ready && hint.timeout_ms != 0 && w != nullptr)
            w->wait(w->user, hint.timeout_ms < 2 ? hint.timeout_ms : 2);
    }

    // Backing memory for the endpoint's link, built from the same configuration.
    veltor::test::LinkStorage storage;
    qn_endpoint ep{};
    std::vector<Bytes> received;
    // Completed or failed transfers seen through on_event.
    int finished = 0;
};

TEST(UdpAdapterEndpoint, OpensOnlyOnAnOpenEndpointWithoutAnAdapter) {
    FakeClock clock;
    EndpointNode node(arm_config(1), clock);
    std::error_code code;

    // A zero-filled endpoint was never opened, so open must refuse it.
    qn_endpoint closed{};
    EXPECT_EQ(UdpAdapter::open(closed, udp_config(AF_INET), code), nullptr);
    EXPECT_EQ(code, std::make_error_code(std::errc::invalid_argument));

    const qn_adapter_ops other{&node, nullptr, nullptr, nullptr};
    ASSERT_EQ(qn_endpoint_attach(&node.ep, &other), QN_OK);
    EXPECT_EQ(UdpAdapter::open(node.ep, udp_config(AF_INET), code), nullptr);
    EXPECT_EQ(code, std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(node.ep.link.sink, nullptr);  // nothing left behind

    // A failing open leaves the endpoint as it was.
    qn_endpoint_close(&node.ep);
    // The endpoint is reopened so the failing open below starts from a clean, adapter-free
    // endpoint.
    ASSERT_EQ(node.init(arm_config(1), clock), QN_OK);
    UdpAdapterConfig bad = udp_config(AF_INET);
    bad.rx_units = 0;
    // rx_units 0 fails the configuration check. The endpoint stays open and has no adapter.
    EXPECT_EQ(UdpAdapter::open(node.ep, bad, code), nullptr);
    EXPECT_FALSE(qn_endpoint_has_adapter(&node.ep));
    EXPECT_NE(qn_endpoint_link(&node.ep), nullptr);

    auto udp = UdpAdapter::open(node.ep, udp_config(AF_INET), code);
    ASSERT_NE(udp, nullptr) << code.message();
    EXPECT_TRUE(qn_endpoint_has_adapter(&node.ep));
    // The adapter gives the endpoint a waiter with notify, through which its owner sleeps.
    const qn_waiter* w = qn_endpoint_waiter(&node.ep);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w->notify, nullptr);
    EXPECT_EQ(udp->deadline_hint(0), QN_NO_DEADLINE);  // the owner sleeps in the waiter
    // A notify made before the wait makes even the longest wait return at once.
    w->notify(w->user);
    EXPECT_EQ(w->wait(w->user, 0xFFFFFFFFu), QN_OK);

    // Destroying the adapter closes the endpoint, which quiesces the adapter through it.
    udp.reset();
    EXPECT_EQ(qn_endpoint_link(&node.ep), nullptr);
    EXPECT_EQ(node.ep.link.sink, nullptr);
}

TEST(UdpAdapterEndpoint, TwoEndpointsExchangeFramesThroughTheirWaiters) {
    FakeClock clock;
    EndpointNode a(arm_config(0xA), clock), b(arm_config(0xB), clock);
    std::error_code code;
    // a is given its peer and b learns it, as in the tests on the plain link core.
    auto ua = UdpAdapter::open(a.ep, udp_config(AF_INET), code);
    ASSERT_NE(ua, nullptr) << code.message();
    auto ub = UdpAdapter::open(b.ep, udp_config(AF_INET, /*learn=*/true), code);
    ASSERT_NE(ub, nullptr) << code.message();
    ASSERT_EQ(ua->set_peer("127.0.0.1", ub->local_port()), QN_OK);

    const Bytes ping = pattern(64, 1), pong = pattern(32, 2);
    uint32_t tx = 0;
    ASSERT_EQ(qn_send_reliable(&a.ep.link, 0x10, ping.data(), ping.size(), clock.now_ms, &tx),
              QN_OK);
    // The fake clock is never advanced in this test, so no acknowledgement timeout fires. Each
    // transfer must complete from its first transmission, within 3000 cycles of at most 2 ms of
    // sleep per endpoint.
    for (int i = 0; i < 3000 && !(a.finished == 1 && b.received.size() == 1); ++i) {
        a.cycle();
        b.cycle();
    }
    ASSERT_EQ(a.finished, 1);
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0], ping);

    // The reverse direction checks that b's learned peer is used for its own reliable frame.
    ASSERT_EQ(qn_send_reliable(&b.ep.link, 0x12, pong.data(), pong.size(), clock.now_ms, &tx),
              QN_OK);
    for (int i = 0; i < 3000 && !(b.finished == 1 && a.received.size() == 1); ++i) {
        a.cycle();
        b.cycle();
    }
    ASSERT_EQ(b.finished, 1);
    ASSERT_EQ(a.received.size(), 1u);
    EXPECT_EQ(a.received[0], pong);
}

TEST(UdpAdapterEndpoint, ClosingTheEndpointFirstLeavesItAlone) {
    FakeClock clock;
    EndpointNode node(arm_config(1), clock);
    std::error_code code;
    auto first = UdpAdapter::open(node.ep, udp_config(AF_INET), code);
    ASSERT_NE(first, nullptr);

    qn_endpoint_close(&node.ep);  // runs the adapter's quiesce
    // After the close the first adapter is quiesced and refuses service.
    EXPECT_EQ(first->service(), QN_ERR_STATE);
    EXPECT_EQ(node.ep.link.sink, nullptr);

    // The endpoint is opened again with another adapter; the first one, forgotten by it, must
    // not close it when it goes.
    ASSERT_EQ(node.init(arm_config(1), clock), QN_OK);
    auto second = UdpAdapter::open(node.ep, udp_config(AF_INET), code);
    ASSERT_NE(second, nullptr);
    // Destroying the first adapter must leave the reopened endpoint, its adapter and its sink
    // alone. A step on the endpoint then succeeds.
    first.reset();
    EXPECT_NE(qn_endpoint_link(&node.ep), nullptr);
    EXPECT_TRUE(qn_endpoint_has_adapter(&node.ep));
    EXPECT_EQ(node.ep.link.sink, &UdpAdapter::sink);
    EXPECT_EQ(qn_endpoint_step(&node.ep, 8), QN_OK);
}

}  // namespace
