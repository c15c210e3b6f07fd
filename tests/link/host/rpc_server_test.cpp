// RPC server: admission outcomes, the response cache and its replays, sessions, expiry and the
// deadline hint.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link/qn_link.h"
#include "link/qn_rpc_server.h"

namespace {

// Test fixture that owns the pending slots, cache entries and response bytes handed to the server
// as raw pointers, so the vectors must live as long as s. By default it has 4 pending slots, 4
// cache entries of 16 bytes each, no pending timeout, no TTL and the refuse policy.
struct Server {
    explicit Server(uint16_t pending_count = 4, uint16_t cache_count = 4, uint16_t capacity = 16,
                    int32_t pending_timeout = 0, int32_t ttl = 0,
                    uint32_t policy = QN_RPC_CACHE_REFUSE)
        : pending(pending_count), cache(cache_count),
          data(static_cast<size_t>(cache_count) * capacity) {
        // Positional order: pending array and count, cache array and count, data buffer and size,
        // capacity per entry, pending timeout, TTL, cache policy. It is the same layout as the
        // tables in ChecksConfiguration.
        qn_rpc_server_config_t cfg{pending.data(), pending_count, cache.data(), cache_count,
                                   data.data(),    data.size(),   capacity,     pending_timeout,
                                   ttl,            policy};
        // A failed init is reported here, but the test still goes on with the fixture.
        EXPECT_EQ(qn_rpc_server_init(&s, &cfg), 0);
    }

    // Collects every output of qn_rpc_server_begin, so table-driven tests can check rc, outcome,
    // reservation and cached response together.
    struct Begun {
        int32_t rc;
        uint32_t outcome;
        qn_rpc_server_reservation_t res;
        qn_rpc_server_response_t resp;
    };

    Begun begin(const qn_rpc_request_key_t& key, uint32_t now = 0) {
        Begun b{};
        // The outcome starts at 99, which is none of the tested outcomes, so a begin that never
        // writes it cannot pass for any of them.
        b.outcome = 99;
        b.rc = qn_rpc_server_begin(&s, &key, now, &b.outcome, &b.res, &b.resp);
        return b;
    }

    // Admits, answers and sends (without TX id) one request.
    qn_rpc_server_response_t answer(const qn_rpc_request_key_t& key, uint8_t byte,
                                    uint32_t now = 0) {
        // Works only for a fresh admission: a key that is already pending or cached fails the NEW
        // expectation. The response stays queued for send_all or acquire.
        auto b = begin(key, now);
        EXPECT_EQ(b.rc, 0);
        EXPECT_EQ(b.outcome, QN_RPC_BEGIN_NEW);
        qn_rpc_server_response_t r{};
        EXPECT_EQ(qn_rpc_server_complete(&s, &b.res, 0, &byte, 1, now, &r), 0);
        return r;
    }

    // Drains the ready queue by acquiring each response and marking it sent without a TX id. It
    // stops at the first non-zero acquire, which is -1004 when nothing is ready.
    void send_all() {
        qn_rpc_server_response_t r{};
        while (qn_rpc_server_response_acquire(&s, &r) == 0) {
            EXPECT_EQ(qn_rpc_server_response_sent(&s, &r), 0);
        }
    }

    // Time until the server next needs attention. The tests below show 0 means due now and
    // 0xFFFFFFFF means nothing is scheduled.
    uint32_t hint(uint32_t now) {
        uint32_t h = 0;
        EXPECT_EQ(qn_rpc_server_get_deadline_hint(&s, now, &h), 0);
        return h;
    }

    std::vector<qn_rpc_server_pending_t> pending;
    std::vector<qn_rpc_server_cache_entry_t> cache;
    std::vector<uint8_t> data;
    qn_rpc_server_t s{};
};

// Builds a key from op, request id req, req + 1 in the next 16-bit field, digest and session. The
// defaults let a test change one part at a time.
qn_rpc_request_key_t key(uint32_t op, uint64_t digest = 0xD1, uint64_t session = 0x5E55,
                         uint16_t req = 0x20) {
    return {op, req, static_cast<uint16_t>(req + 1), digest, session};
}

TEST(RpcServerInit, ChecksConfiguration) {
    qn_rpc_server_pending_t p[2];
    qn_rpc_server_cache_entry_t c[2];
    uint8_t d[32];
    struct Case {
        const char* what;
        qn_rpc_server_config_t cfg;
        int32_t rc;
    } cases[] = {
        {"valid", {p, 2, c, 2, d, 32, 16, 0, 0, 0}, 0},
        {"null pending", {nullptr, 2, c, 2, d, 32, 16, 0, 0, 0}, -1000},
        {"zero pending", {p, 0, c, 2, d, 32, 16, 0, 0, 0}, -1000},
        {"null cache", {p, 2, nullptr, 2, d, 32, 16, 0, 0, 0}, -1000},
        {"zero cache", {p, 2, c, 0, d, 32, 16, 0, 0, 0}, -1000},
        {"null data", {p, 2, c, 2, nullptr, 32, 16, 0, 0, 0}, -1000},
        {"zero capacity", {p, 2, c, 2, d, 32, 0, 0, 0, 0}, -1000},
        {"negative timeout", {p, 2, c, 2, d, 32, 16, -1, 0, 0}, -1000},
        {"negative ttl", {p, 2, c, 2, d, 32, 16, 0, -1, 0}, -1000},
        {"policy 2", {p, 2, c, 2, d, 32, 16, 0, 0, 2}, -1000},
        {"data short", {p, 2, c, 2, d, 31, 16, 0, 0, 0}, -1000},
    };
    qn_rpc_server_t s{};
    // The same s is initialised again by every case, and only the return code is compared.
    for (const auto& k : cases) EXPECT_EQ(qn_rpc_server_init(&s, &k.cfg), k.rc) << k.what;
    // A zero-filled server that was never initialised gives -1001 from acquire, which differs from
    // the -1000 for a null server.
    qn_rpc_server_t fresh{};
    qn_rpc_server_response_t r{};
    EXPECT_EQ(qn_rpc_server_response_acquire(&fresh, &r), -1001);
    EXPECT_EQ(qn_rpc_server_response_acquire(nullptr, &r), -1000);
}

TEST(RpcServer, AdmissionOutcomes) {
    Server sv;
    auto b = sv.begin(key(1));
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.outcome, QN_RPC_BEGIN_NEW);
    // Serials count admissions from 1. Later tests rebuild reservations on that basis: op n
    // admitted n-th has serial n.
    EXPECT_EQ(b.res.cache_serial, 1u);
    EXPECT_EQ(b.res.key.operation_id, 1u);

    struct Case {
        const char* what;
        qn_rpc_request_key_t k;
        uint32_t outcome;
    } cases[] = {
        {"same request", key(1), QN_RPC_BEGIN_DUPLICATE},
        {"another digest", key(1, 0xD2), QN_RPC_BEGIN_CONFLICT},
        {"another request id", key(1, 0xD1, 0x5E55, 0x30), QN_RPC_BEGIN_CONFLICT},
        {"another session", key(1, 0xD1, 0x5E56), QN_RPC_BEGIN_NEW},
    };
    // Request 1 is still pending here. The same key is a duplicate, and a different digest or
    // request id under the same operation is a conflict. A different session makes it an unrelated
    // new request.
    for (const auto& c : cases) {
        auto x = sv.begin(c.k);
        EXPECT_EQ(x.rc, 0) << c.what;
        EXPECT_EQ(x.outcome, c.outcome) << c.what;
    }

    uint32_t outcome = 0;
    qn_rpc_server_reservation_t res{};
    qn_rpc_server_response_t resp{};
    auto zero = key(0);
    // Operation id 0 counts as invalid. So do null outcome, reservation or key pointers.
    EXPECT_EQ(qn_rpc_server_begin(&sv.s, &zero, 0, &outcome, &res, &resp), -1000);
    auto k = key(2);
    EXPECT_EQ(qn_rpc_server_begin(&sv.s, &k, 0, nullptr, &res, &resp), -1000);
    EXPECT_EQ(qn_rpc_server_begin(&sv.s, &k, 0, &outcome, nullptr, &resp), -1000);
    EXPECT_EQ(qn_rpc_server_begin(&sv.s, nullptr, 0, &outcome, &res, &resp), -1000);
}

TEST(RpcServer, CachedResponseIsSentAgain) {
    Server sv;
    const auto k = key(7);
    auto b = sv.begin(k, 10);
    const uint8_t bytes[] = {0xAB, 0xCD};
    qn_rpc_server_response_t r{};
    // Completion at time 11 with status 3 and two bytes. The returned record carries the serial
    // that later replays must match.
    ASSERT_EQ(qn_rpc_server_complete(&sv.s, &b.res, 3, bytes, 2, 11, &r), 0);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.length, 2u);
    // Answered once: the reservation is gone.
    EXPECT_EQ(qn_rpc_server_complete(&sv.s, &b.res, 0, bytes, 2, 11, &r), -1004);

    // While the first answer still waits to be sent, the retry finds it cached and ready.
    auto again = sv.begin(k, 12);
    // The cached reply points at the same entry, identified by its serial.
    EXPECT_EQ(again.outcome, QN_RPC_BEGIN_CACHED);
    EXPECT_EQ(again.resp.cache_serial, r.cache_serial);

    qn_rpc_server_response_t out{};
    ASSERT_EQ(qn_rpc_server_response_acquire(&sv.s, &out), 0);
    // After submission under a TX id, acquire has nothing left (-1004) until the transmission's
    // event arrives.
    ASSERT_EQ(qn_rpc_server_response_submitted(&sv.s, &out, 0x00030001), 0);
    EXPECT_EQ(qn_rpc_server_response_acquire(&sv.s, &out), -1004);
    qn_event_t e{};
    e.kind = QN_EVENT_TX_TIMEOUT;  // a failed response transmission still ends as done
    e.tx_id = 0x00030001;
    ASSERT_EQ(qn_rpc_server_on_tx_event(&sv.s, &e), 0);
    // The id is forgotten once its event is handled, so a repeated event is -1004.
    EXPECT_EQ(qn_rpc_server_on_tx_event(&sv.s, &e), -1004);

    // Once the transmission has ended, a retry finds the cached response and queues it again.
    // Acquire then yields the same serial, status and bytes.
    auto third = sv.begin(k, 13);
    ASSERT_EQ(third.outcome, QN_RPC_BEGIN_CACHED);
    EXPECT_EQ(third.resp.status, 3);
    ASSERT_EQ(qn_rpc_server_response_acquire(&sv.s, &out), 0);
    EXPECT_EQ(out.cache_serial, r.cache_serial);
    EXPECT_EQ(out.status, 3);
    ASSERT_EQ(out.length, 2u);
    EXPECT_EQ(std::memcmp(out.data, bytes, 2), 0);
}

TEST(RpcServer, PrepareAndCommitInPlace) {
    // 2 pending slots, 2 cache entries, 8 bytes per entry.
    Server sv(2, 2, 8);
    auto b = sv.begin(key(1));
    qn_rpc_server_response_buffer_t buf{};
    // Prepare hands out the reservation's own cache entry, with capacity bytes, for writing in
    // place.
    ASSERT_EQ(qn_rpc_server_response_prepare(&sv.s, &b.res, &buf), 0);
    EXPECT_EQ(buf.capacity, 8u);
    std::memset(buf.data, 0x5A, 8);
    qn_rpc_server_response_t r{};
    // Length 9 exceeds capacity 8 and gives -1007. A buffer whose data pointer no longer matches
    // the entry gives -1006.
    EXPECT_EQ(qn_rpc_server_response_commit(&sv.s, &buf, 0, 9, 0, &r), -1007);
    qn_rpc_server_response_buffer_t moved = buf;
    moved.data += 1;
    EXPECT_EQ(qn_rpc_server_response_commit(&sv.s, &moved, 0, 4, 0, &r), -1006);
    // Still pending after both refusals.
    EXPECT_EQ(sv.begin(key(1)).outcome, QN_RPC_BEGIN_DUPLICATE);
    ASSERT_EQ(qn_rpc_server_response_commit(&sv.s, &buf, 0, 8, 0, &r), 0);
    // The committed response points into the cache entry itself.
    EXPECT_EQ(r.data, buf.data);
    EXPECT_EQ(r.length, 8u);

    auto c = sv.begin(key(2));
    // A rejection needs a non-zero status: 0 is refused, while -5 is accepted with an empty body.
    EXPECT_EQ(qn_rpc_server_reject(&sv.s, &c.res, 0, nullptr, 0, 0, &r), -1000);
    ASSERT_EQ(qn_rpc_server_reject(&sv.s, &c.res, -5, nullptr, 0, 0, &r), 0);
    EXPECT_EQ(r.status, -5);
    EXPECT_EQ(r.length, 0u);
    // This gives -1000, not -1004, because a null payload with length 1 is invalid, whatever the
    // reservation's state.
    EXPECT_EQ(qn_rpc_server_complete(&sv.s, &c.res, 0, nullptr, 1, 0, &r), -1000);
}

TEST(RpcServer, ResponsesLeaveInAdmissionOrder) {
    Server sv;
    // Admits ops 1 to 3 in order, giving them serials 1 to 3.
    for (uint32_t op = 1; op <= 3; ++op) {
        auto b = sv.begin(key(op));
        ASSERT_EQ(b.outcome, QN_RPC_BEGIN_NEW);
    }
    // Answer in reverse order.
    for (uint32_t op = 3; op >= 1; --op) {
        // The reservation is rebuilt from the key and serial alone, and complete accepts it.
        qn_rpc_server_reservation_t res{key(op), op};
        qn_rpc_server_response_t r{};
        uint8_t byte = static_cast<uint8_t>(op);
        ASSERT_EQ(qn_rpc_server_complete(&sv.s, &res, 0, &byte, 1, 0, &r), 0);
    }
    // Acquire follows admission order, not completion order.
    for (uint32_t op = 1; op <= 3; ++op) {
        qn_rpc_server_response_t r{};
        ASSERT_EQ(qn_rpc_server_response_acquire(&sv.s, &r), 0);
        EXPECT_EQ(r.key.operation_id, op);
        // Deferring puts it back; it is still the oldest.
        ASSERT_EQ(qn_rpc_server_response_defer(&sv.s, &r), 0);
        // Deferring or sending a record that is no longer acquired gives -1005.
        EXPECT_EQ(qn_rpc_server_response_defer(&sv.s, &r), -1005);
        ASSERT_EQ(qn_rpc_server_response_acquire(&sv.s, &r), 0);
        EXPECT_EQ(r.key.operation_id, op);
        ASSERT_EQ(qn_rpc_server_response_sent(&sv.s, &r), 0);
        EXPECT_EQ(qn_rpc_server_response_sent(&sv.s, &r), -1005);
    }
}

TEST(RpcServer, ResponseRecordMustMatch) {
    Server sv;
    sv.answer(key(1), 1);
    qn_rpc_server_response_t r{};
    // Every altered copy below is refused with -1004 by defer, submitted and sent. A caller must
    // return the record exactly as it was acquired.
    ASSERT_EQ(qn_rpc_server_response_acquire(&sv.s, &r), 0);
    struct Alter {
        const char* what;
        void (*apply)(qn_rpc_server_response_t&);
        int32_t rc;
    } alters[] = {
        {"serial", [](qn_rpc_server_response_t& x) { x.cache_serial += 1; }, -1004},
        {"digest", [](qn_rpc_server_response_t& x) { x.key.digest += 1; }, -1004},
        {"pointer", [](qn_rpc_server_response_t& x) { x.data += 1; }, -1004},
        {"length", [](qn_rpc_server_response_t& x) { x.length += 1; }, -1004},
        {"zero operation", [](qn_rpc_server_response_t& x) { x.key.operation_id = 0; }, -1004},
    };
    for (const auto& a : alters) {
        auto bad = r;
        a.apply(bad);
        EXPECT_EQ(qn_rpc_server_response_defer(&sv.s, &bad), a.rc) << a.what;
        EXPECT_EQ(qn_rpc_server_response_submitted(&sv.s, &bad, 5), a.rc) << a.what;
        EXPECT_EQ(qn_rpc_server_response_sent(&sv.s, &bad), a.rc) << a.what;
    }
    // TX id 0 is invalid.
    EXPECT_EQ(qn_rpc_server_response_submitted(&sv.s, &r, 0), -1000);
    ASSERT_EQ(qn_rpc_server_response_submitted(&sv.s, &r, 5), 0);

    // Another response may not be submitted under a TX id still in use.
    sv.answer(key(2), 2);
    qn_rpc_server_response_t r2{};
    ASSERT_EQ(qn_rpc_server_response_acquire(&sv.s, &r2), 0);
    // Id 5 still belongs to the first response's transmission, so -1003. A different id is
    // accepted.
    EXPECT_EQ(qn_rpc_server_response_submitted(&sv.s, &r2, 5), -1003);
    ASSERT_EQ(qn_rpc_server_response_submitted(&sv.s, &r2, 6), 0);
}

TEST(RpcServer, CacheFullAndEviction) {
    for (uint32_t policy : {QN_RPC_CACHE_REFUSE, QN_RPC_CACHE_EVICT}) {
        // 4 pending slots but only 2 cache entries of 8 bytes, so the cache fills first.
        Server sv(4, 2, 8, 0, 0, policy);
        auto a = sv.begin(key(1));
        auto b = sv.begin(key(2));
        ASSERT_EQ(b.outcome, QN_RPC_BEGIN_NEW);
        // Both entries are awaiting: nothing can be evicted.
        EXPECT_EQ(sv.begin(key(3)).rc, -1008) << policy;
        qn_rpc_server_response_t r{};
        uint8_t x = 1;
        ASSERT_EQ(qn_rpc_server_complete(&sv.s, &b.res, 0, &x, 1, 0, &r), 0);
        ASSERT_EQ(qn_rpc_server_complete(&sv.s, &a.res, 0, &x, 1, 0, &r), 0);
        // After sending, both entries are cached and idle. Refuse still turns request 3 away,
        // while evict reuses an entry.
        sv.send_all();
        auto c = sv.begin(key(3));
        if (policy == QN_RPC_CACHE_REFUSE) {
            EXPECT_EQ(c.rc, -1008);
        } else {
            ASSERT_EQ(c.rc, 0);
            EXPECT_EQ(c.outcome, QN_RPC_BEGIN_NEW);
            // The entry of request 1 (serial 1, the oldest) was reused; request 2 stays cached.
            EXPECT_EQ(sv.begin(key(2)).outcome, QN_RPC_BEGIN_CACHED);
            // Re-admitting request 2 queued its cached response again and request 3 is awaiting.
            // So request 1, whose entry is gone, finds no evictable entry and gets -1008.
            EXPECT_EQ(sv.begin(key(1)).rc, -1008);
        }
    }
    // No free pending slot.
    Server sv(1, 4);
    ASSERT_EQ(sv.begin(key(1)).outcome, QN_RPC_BEGIN_NEW);
    EXPECT_EQ(sv.begin(key(2)).rc, -1002);
    EXPECT_EQ(sv.begin(key(1)).outcome, QN_RPC_BEGIN_DUPLICATE);
}

TEST(RpcServer, TtlExpiry) {
    // The TTL of 50 runs from completion: entries answered at 100 and 120 expire at 150 and 170.
    Server sv(4, 4, 8, 0, 50);
    sv.answer(key(1), 1, 100);
    sv.answer(key(2), 2, 120);
    EXPECT_EQ(sv.hint(100), 0u);  // ready responses are due now
    sv.send_all();
    // With both sent, the next event is request 1's expiry: 150 - 125 = 25.
    EXPECT_EQ(sv.hint(125), 25u);
    qn_rpc_server_poll_result_t pr{};
    // Poll reports nothing at 149, and expires exactly one entry at 150.
    ASSERT_EQ(qn_rpc_server_poll(&sv.s, 149, &pr), 0);
    EXPECT_EQ(pr.cache_expired, 0);
    ASSERT_EQ(qn_rpc_server_poll(&sv.s, 150, &pr), 0);
    EXPECT_EQ(pr.cache_expired, 1);
    EXPECT_EQ(pr.pending_dropped, 0);
    EXPECT_EQ(sv.begin(key(1), 150).outcome, QN_RPC_BEGIN_NEW);
    // Request 2's entry runs out during the admission scan.
    EXPECT_EQ(sv.begin(key(2), 170).outcome, QN_RPC_BEGIN_NEW);

    // A TTL of 0 means no expiry: even at 0x7FFFFFFF nothing expires and the hint reports nothing
    // scheduled.
    Server forever(4, 4, 8, 0, 0);
    forever.answer(key(1), 1, 0);
    forever.send_all();
    ASSERT_EQ(qn_rpc_server_poll(&forever.s, 0x7FFFFFFF, &pr), 0);
    EXPECT_EQ(pr.cache_expired, 0);
    EXPECT_EQ(forever.hint(0x7FFFFFFF), 0xFFFFFFFFu);
}

TEST(RpcServer, ExpiredRequestsAreReportedOnce) {
    // A pending timeout of 30: request 1 is due at 30 and request 2, admitted at 10, at 40. So the
    // hint at 10 is 20.
    Server sv(4, 4, 8, 30, 0);
    auto a = sv.begin(key(1), 0);
    sv.begin(key(2), 10);
    EXPECT_EQ(sv.hint(10), 20u);
    qn_rpc_server_reservation_t res{};
    EXPECT_EQ(qn_rpc_server_expired_acquire(&sv.s, 29, &res), -1004);
    // Expiry is reported at exactly 30, and only once per request.
    ASSERT_EQ(qn_rpc_server_expired_acquire(&sv.s, 30, &res), 0);
    EXPECT_EQ(res.key.operation_id, 1u);
    EXPECT_EQ(qn_rpc_server_expired_acquire(&sv.s, 30, &res), -1004);
    // Request 2 remains: 40 - 30 = 10.
    EXPECT_EQ(sv.hint(30), 10u);  // only request 2 still counts
    // Still pending: it can be answered, or abandoned.
    EXPECT_EQ(sv.begin(key(1), 31).outcome, QN_RPC_BEGIN_DUPLICATE);
    // Abandon frees the slot, so a second abandon is -1004 and the key is new again.
    ASSERT_EQ(qn_rpc_server_abandon(&sv.s, &a.res), 0);
    EXPECT_EQ(qn_rpc_server_abandon(&sv.s, &a.res), -1004);
    EXPECT_EQ(sv.begin(key(1), 31).outcome, QN_RPC_BEGIN_NEW);

    // A timeout of 0 means pending requests never expire, and nothing is scheduled.
    Server none(4, 4, 8, 0, 0);
    none.begin(key(1), 0);
    EXPECT_EQ(qn_rpc_server_expired_acquire(&none.s, 0xFFFFFFF, &res), -1004);
    EXPECT_EQ(none.hint(0), 0xFFFFFFFFu);
}

TEST(RpcServer, DeferredResponseDoesNotMakeTheHintSpin) {
    Server sv;
    sv.answer(key(1), 1);
    EXPECT_EQ(sv.hint(0), 0u);
    qn_rpc_server_response_t r{};
    ASSERT_EQ(qn_rpc_server_response_acquire(&sv.s, &r), 0);
    ASSERT_EQ(qn_rpc_server_response_defer(&sv.s, &r), 0);  // the link was busy
    // A deferred response stops counting as due, so a loop driven by the hint does not spin on a
    // busy link.
    EXPECT_EQ(sv.hint(0), 0xFFFFFFFFu);
    // A newly ready response is due at once.
    sv.answer(key(2), 2);
    EXPECT_EQ(sv.hint(0), 0u);
    sv.send_all();
    // A transmission ending frees the link: the deferred response is due again.
    sv.answer(key(3), 3);
    ASSERT_EQ(qn_rpc_server_response_acquire(&sv.s, &r), 0);
    ASSERT_EQ(qn_rpc_server_response_defer(&sv.s, &r), 0);
    EXPECT_EQ(sv.hint(0), 0xFFFFFFFFu);
    qn_event_t e{};
    e.kind = QN_EVENT_TX_DONE;
    e.tx_id = 0x00090001;  // some other transmission
    // The event is refused with -1004 because its id is unknown. Even so, it makes the deferred
    // response due again.
    EXPECT_EQ(qn_rpc_server_on_tx_event(&sv.s, &e), -1004);
    EXPECT_EQ(sv.hint(0), 0u);
    // It was never dropped from the send order.
    ASSERT_EQ(qn_rpc_server_response_acquire(&sv.s, &r), 0);
    EXPECT_EQ(r.key.operation_id, 3u);
}

TEST(RpcServer, SessionChangeDropsTheOldSession) {
    Server sv;
    const uint64_t old_session = 0xA, new_session = 0xB;
    // Old session: op 1 is pending and op 2 is answered. Op 2 is then submitted under TX
    // 0x00050001, while op 3 is cached for the new session.
    sv.begin(key(1, 1, old_session));  // pending
    sv.answer(key(2, 1, old_session), 2);
    qn_rpc_server_response_t r{};
    ASSERT_EQ(qn_rpc_server_response_acquire(&sv.s, &r), 0);
    ASSERT_EQ(qn_rpc_server_response_submitted(&sv.s, &r, 0x00050001), 0);
    sv.answer(key(3, 1, new_session), 3);

    uint64_t stored = 0;
    std::vector<uint32_t> cancelled;
    auto cancel = [](void* user, uint32_t tx) {
        static_cast<std::vector<uint32_t>*>(user)->push_back(tx);
    };
    qn_rpc_peer_observation_t obs{};
    // With stored still 0, the first observation records the session without any drop.
    ASSERT_EQ(qn_rpc_peer_observe(&sv.s, &stored, old_session, cancel, &cancelled, &obs), 0);
    EXPECT_EQ(obs.changed, 1);
    EXPECT_EQ(obs.previous_session, 0u);
    EXPECT_EQ(stored, old_session);
    ASSERT_EQ(qn_rpc_peer_observe(&sv.s, &stored, old_session, cancel, &cancelled, &obs), 0);
    EXPECT_EQ(obs.changed, 0);
    // A change of session discards the old session's pending slot, its entry and the in-flight
    // transmission. The callback receives that TX id.
    ASSERT_EQ(qn_rpc_peer_observe(&sv.s, &stored, new_session, cancel, &cancelled, &obs), 0);
    EXPECT_EQ(obs.changed, 1);
    EXPECT_EQ(obs.previous_session, old_session);
    EXPECT_EQ(obs.observed_session, new_session);
    EXPECT_EQ(obs.discarded.pending_dropped, 1);
    EXPECT_EQ(obs.discarded.cache_dropped, 1);  // the pending request's entry went with its slot
    EXPECT_EQ(obs.discarded.tx_cancelled, 1);
    EXPECT_EQ(cancelled, std::vector<uint32_t>{0x00050001});
    EXPECT_EQ(stored, new_session);
    // The new session's cached response survives; the old ones are new requests again.
    EXPECT_EQ(sv.begin(key(3, 1, new_session)).outcome, QN_RPC_BEGIN_CACHED);
    EXPECT_EQ(sv.begin(key(1, 1, old_session)).outcome, QN_RPC_BEGIN_NEW);

    // Session 0 is refused and leaves stored unchanged.
    EXPECT_EQ(qn_rpc_peer_observe(&sv.s, &stored, 0, nullptr, nullptr, &obs), -1000);
    EXPECT_EQ(stored, new_session);
    EXPECT_EQ(qn_rpc_peer_observe(&sv.s, nullptr, 5, nullptr, nullptr, &obs), -1000);
    qn_rpc_server_discard_counts_t counts{};
    // Discarding session 0 is refused as well.
    EXPECT_EQ(qn_rpc_server_discard_session(&sv.s, 0, nullptr, nullptr, &counts), -1000);
    // Without a callback the cancellation is still counted.
    ASSERT_EQ(qn_rpc_server_response_acquire(&sv.s, &r), 0);
    ASSERT_EQ(qn_rpc_server_response_submitted(&sv.s, &r, 0x00060001), 0);
    // With a null callback nothing is called, but the cancelled transmission is still counted.
    ASSERT_EQ(qn_rpc_server_discard_session(&sv.s, new_session, nullptr, nullptr, &counts), 0);
    EXPECT_EQ(counts.tx_cancelled, 1);
}

}  // namespace
