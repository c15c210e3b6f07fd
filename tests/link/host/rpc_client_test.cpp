// RPC client: call lifecycle, operation ids, responses, expiry and handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/qn_link.h"
#include "link/qn_rpc.h"

namespace {

// Checks the RPC client table, which tracks calls through the states BEGUN, BOUND (a transmission
// id attached), SENT, and a final OK, ERROR, FAILED, TIMED_OUT or CANCELLED state, then release.
// Transmit events are matched by transmission id, and responses by operation id and the expected
// response id. Client builds a client whose response buffers hold `capacity` bytes per slot. Its
// begin starts a call whose expected response id is the request id + 1, so the default 0x10
// expects 0x11. tx_event builds the transmit events fed to on_tx_event.
struct Client {
    explicit Client(uint16_t count = 4, uint16_t capacity = 32, uint32_t first_id = 0)
        : slots(count), data(static_cast<size_t>(count) * capacity) {
        qn_rpc_client_config_t cfg{slots.data(), count, data.data(), data.size(), capacity,
                                   first_id};
        EXPECT_EQ(qn_rpc_client_init(&c, &cfg), 0);
    }

    uint32_t begin(int32_t timeout = 100, uint32_t now = 0, uint16_t req = 0x10) {
        uint32_t id = 0;
        EXPECT_EQ(qn_rpc_client_begin(&c, req, static_cast<uint16_t>(req + 1), timeout, now, &id),
                  0);
        return id;
    }

    qn_rpc_client_result get(uint32_t id) {
        qn_rpc_client_result r{};
        EXPECT_EQ(qn_rpc_client_get(&c, id, &r), 0);
        return r;
    }

    std::vector<qn_rpc_client_slot_t> slots;
    std::vector<uint8_t> data;
    qn_rpc_client_t c{};
};

qn_event_t tx_event(uint32_t kind, uint32_t tx_id, int32_t error = 0) {
    qn_event_t e{};
    e.kind = kind;
    e.tx_id = tx_id;
    e.error = error;
    return e;
}

TEST(RpcErrStr, Texts) {
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
        {0, "ok"},
        {-1000, "invalid argument"},
        {-1001, "not initialized"},
        {-1002, "no free slot"},
        {-1003, "operation conflict"},
        {-1004, "not found"},
        {-1005, "invalid state"},
        {-1006, "response mismatch"},
        {-1007, "response too large"},
        {-1008, "response cache full"},
        {-1009, "malformed RPC metadata"},
        {-1010, "RPC session mismatch"},
        {-1011, "RPC operation identities exhausted"},
        {-1, "unknown rpc error"},
        {-1012, "unknown rpc error"},
        {5, "unknown rpc error"},
    };
    // Each code from -1000 to -1011 has its own text; anything else, including -1 and -1012, maps
    // to the same unknown text.
    for (const auto& c : cases) EXPECT_EQ(std::string(qn_rpc_err_str(c.code)), c.text) << c.code;
}

TEST(RpcClientInit, ChecksConfiguration) {
    qn_rpc_client_slot_t slots[2];
    uint8_t data[64];
    qn_rpc_client_t c{};
    struct Case {
        const char* what;
        qn_rpc_client_config_t cfg;
        int32_t rc;
    } cases[] = {
        {"exact size", {slots, 2, data, 64, 32, 0}, 0},
        {"one byte short", {slots, 2, data, 63, 32, 0}, -1000},
        {"null slots", {nullptr, 2, data, 64, 32, 0}, -1000},
        {"zero count", {slots, 0, data, 64, 32, 0}, -1000},
        {"null data", {slots, 2, nullptr, 64, 32, 0}, -1000},
        {"zero capacity", {slots, 2, data, 64, 0, 0}, -1000},
    };
    for (const auto& k : cases) EXPECT_EQ(qn_rpc_client_init(&c, &k.cfg), k.rc) << k.what;
    EXPECT_EQ(qn_rpc_client_init(&c, nullptr), -1000);
    EXPECT_EQ(qn_rpc_client_init(nullptr, &cases[0].cfg), -1000);

    qn_rpc_client_t fresh{};
    uint32_t id = 7;
    qn_rpc_client_result r{};
    uint16_t n = 0;
    EXPECT_EQ(qn_rpc_client_begin(&fresh, 1, 2, 0, 0, &id), -1001);
    // A failed begin still writes 0 to the id it was given.
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(qn_rpc_client_get(&fresh, 1, &r), -1001);
    EXPECT_EQ(qn_rpc_client_poll(&fresh, 0, &n), -1001);
    // Null arguments are reported as -1000 even on an uninitialised client, so argument checks
    // come before the initialisation check.
    EXPECT_EQ(qn_rpc_client_release(nullptr, 1), -1000);
    EXPECT_EQ(qn_rpc_client_begin(&fresh, 1, 2, 0, 0, nullptr), -1000);
}

TEST(RpcClient, FullCallLifecycle) {
    Client cl;
    const uint32_t id = cl.begin(100, 5);
    EXPECT_EQ(id, 1u);  // first id 0 means 1
    EXPECT_EQ(cl.get(id).state, QN_RPC_OP_BEGUN);

    // A response before the request is bound is refused and changes nothing.
    const uint8_t resp[] = {1, 2, 3};
    // -1005 is the invalid-state code: a call still in BEGUN accepts no response, and a bound call
    // cannot be bound a second time.
    EXPECT_EQ(qn_rpc_client_on_response(&cl.c, 0x11, id, 0, resp, 3), -1005);

    ASSERT_EQ(qn_rpc_client_bind_tx(&cl.c, id, 0x00010001), 0);
    EXPECT_EQ(qn_rpc_client_bind_tx(&cl.c, id, 0x00020001), -1005);
    auto r = cl.get(id);
    EXPECT_EQ(r.state, QN_RPC_OP_BOUND);
    EXPECT_EQ(r.tx_id, 0x00010001u);

    auto done = tx_event(QN_EVENT_TX_DONE, 0x00010001);
    // The TX_DONE event finds the call through its bound transmission id and marks the transmit
    // confirmed.
    ASSERT_EQ(qn_rpc_client_on_tx_event(&cl.c, &done), 0);
    r = cl.get(id);
    EXPECT_EQ(r.state, QN_RPC_OP_SENT);
    EXPECT_EQ(r.transmit_confirmed, 1);
    // The same event again no longer matches a bound call.
    EXPECT_EQ(qn_rpc_client_on_tx_event(&cl.c, &done), -1004);

    // Release is only allowed once the call is final. A call in SENT gets -1005 until the response
    // arrives.
    EXPECT_EQ(qn_rpc_client_release(&cl.c, id), -1005);
    ASSERT_EQ(qn_rpc_client_on_response(&cl.c, 0x11, id, 0, resp, 3), 0);
    r = cl.get(id);
    EXPECT_EQ(r.state, QN_RPC_OP_OK);
    EXPECT_EQ(r.request_id, 0x10);
    EXPECT_EQ(r.response_id, 0x11);
    ASSERT_EQ(r.response_length, 3u);
    EXPECT_EQ(std::memcmp(r.response, resp, 3), 0);
    // Likewise, a final call cannot be cancelled.
    EXPECT_EQ(qn_rpc_client_cancel(&cl.c, id), -1005);
    ASSERT_EQ(qn_rpc_client_release(&cl.c, id), 0);
    EXPECT_EQ(qn_rpc_client_get(&cl.c, id, &r), -1004);
    // After release, the id is unknown (-1004), and the failed get leaves the caller's result as
    // it was.
    EXPECT_EQ(r.state, QN_RPC_OP_OK);  // untouched on -1004
}

TEST(RpcClient, ResponseMayOvertakeTheTransmitEvent) {
    Client cl;
    const uint32_t id = cl.begin();
    ASSERT_EQ(qn_rpc_client_bind_tx(&cl.c, id, 9), 0);
    // A nonzero status (4) ends the call as ERROR and keeps the status. This works while the call
    // is still BOUND, before any transmit event.
    ASSERT_EQ(qn_rpc_client_on_response(&cl.c, 0x11, id, 4, nullptr, 0), 0);
    auto r = cl.get(id);
    EXPECT_EQ(r.state, QN_RPC_OP_ERROR);
    EXPECT_EQ(r.response_status, 4);
    // Final now: the late transmit event finds no bound call.
    auto done = tx_event(QN_EVENT_TX_DONE, 9);
    EXPECT_EQ(qn_rpc_client_on_tx_event(&cl.c, &done), -1004);
}

TEST(RpcClient, ResponseSizeAndIdChecks) {
    Client cl(2, 8);
    const uint32_t id = cl.begin();
    ASSERT_EQ(qn_rpc_client_tx_completed(&cl.c, id), 0);
    // tx_completed moves a call to SENT without a bound transmission, and without marking the
    // transmit confirmed.
    EXPECT_EQ(cl.get(id).transmit_confirmed, 0);
    uint8_t big[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The response id must equal the one given at begin (0x11). A mismatch gets -1006 and leaves
    // the call open.
    EXPECT_EQ(qn_rpc_client_on_response(&cl.c, 0x12, id, 0, big, 8), -1006);
    EXPECT_EQ(cl.get(id).state, QN_RPC_OP_SENT);
    EXPECT_EQ(qn_rpc_client_on_response(&cl.c, 0x11, id, 0, nullptr, 1), -1000);
    EXPECT_EQ(qn_rpc_client_on_response(&cl.c, 0x11, 0, 0, big, 1), -1000);
    EXPECT_EQ(qn_rpc_client_on_response(&cl.c, 0, id, 0, big, 1), -1000);
    // The remaining bad-argument cases are data missing for a nonzero length, operation id 0 and
    // response id 0. An id that exists in no slot gets -1004.
    EXPECT_EQ(qn_rpc_client_on_response(&cl.c, 0x11, 99, 0, big, 1), -1004);

    // Eight bytes fit the capacity exactly.
    ASSERT_EQ(qn_rpc_client_on_response(&cl.c, 0x11, id, 0, big, 8), 0);
    EXPECT_EQ(cl.get(id).response_length, 8u);

    const uint32_t id2 = cl.begin();
    ASSERT_EQ(qn_rpc_client_tx_completed(&cl.c, id2), 0);
    // One byte over the capacity is refused and also ends the call: ERROR, local_error -1007,
    // nothing stored.
    EXPECT_EQ(qn_rpc_client_on_response(&cl.c, 0x11, id2, 0, big, 9), -1007);
    auto r = cl.get(id2);
    EXPECT_EQ(r.state, QN_RPC_OP_ERROR);
    EXPECT_EQ(r.local_error, -1007);
    EXPECT_EQ(r.response_length, 0u);
    // The first call's bytes in its own buffer are untouched.
    EXPECT_EQ(std::memcmp(cl.get(id).response, big, 8), 0);
}

TEST(RpcClient, TransmitFailures) {
    Client cl;
    struct Case {
        uint32_t kind;
        int32_t event_error;
        int32_t timeout;
        int32_t expect;
    } cases[] = {
        {QN_EVENT_TX_TIMEOUT, 0, 0, -31},  // no timeout of its own: nothing would end the wait
        {QN_EVENT_TX_FAILED, 0, 100, -32},
        {QN_EVENT_TX_FAILED, -38, 100, -38},  // the sink refused: fails at once
    };
    uint32_t tx = 100;
    for (const auto& k : cases) {
        const uint32_t id = cl.begin(k.timeout);
        ASSERT_EQ(qn_rpc_client_bind_tx(&cl.c, id, ++tx), 0);
        auto e = tx_event(k.kind, tx, k.event_error);
        ASSERT_EQ(qn_rpc_client_on_tx_event(&cl.c, &e), 0);
        auto r = cl.get(id);
        EXPECT_EQ(r.state, QN_RPC_OP_FAILED);
        EXPECT_EQ(r.error, k.expect);
        ASSERT_EQ(qn_rpc_client_release(&cl.c, id), 0);
    }
    auto bad = tx_event(QN_EVENT_DATA, 5);
    // Only transmit event kinds with a nonzero transmission id are accepted.
    EXPECT_EQ(qn_rpc_client_on_tx_event(&cl.c, &bad), -1000);
    bad = tx_event(QN_EVENT_TX_DONE, 0);
    EXPECT_EQ(qn_rpc_client_on_tx_event(&cl.c, &bad), -1000);
    EXPECT_EQ(qn_rpc_client_on_tx_event(&cl.c, nullptr), -1000);

    // A send that failed before any TX id existed.
    const uint32_t id = cl.begin();
    // link_failed needs a nonzero error. It works on a call that was never bound and fails it only
    // once; a second report gets -1005.
    EXPECT_EQ(qn_rpc_client_link_failed(&cl.c, id, 0), -1000);
    ASSERT_EQ(qn_rpc_client_link_failed(&cl.c, id, -50), 0);
    EXPECT_EQ(cl.get(id).error, -50);
    EXPECT_EQ(qn_rpc_client_link_failed(&cl.c, id, -38), -1005);
    ASSERT_EQ(qn_rpc_client_release(&cl.c, id), 0);
}

// The link gave up on the request's acknowledgement, but the peer may have executed it: the call
// waits for its response until its own timeout, and the response is its outcome.
TEST(RpcClient, UnacknowledgedRequestWaitsForItsResponse) {
    Client cl(4, 8);
    uint8_t answer[3] = {7, 8, 9};
    struct Case {
        const char* name;
        int32_t event_error;
        int32_t status;         // of the response; -1: none comes
        uint32_t expect_state;
        int32_t expect_error;
    } cases[] = {
        {"answered", 0, 0, QN_RPC_OP_OK, -31},
        {"refused", 0, 4, QN_RPC_OP_ERROR, -31},
        {"event with an error", -45, 0, QN_RPC_OP_OK, -45},
        {"never answered", 0, -1, QN_RPC_OP_TIMED_OUT, -31},
    };
    uint32_t tx = 200;
    for (const auto& k : cases) {
        const uint32_t id = cl.begin(100, 1000);
        ASSERT_EQ(qn_rpc_client_bind_tx(&cl.c, id, ++tx), 0) << k.name;
        auto e = tx_event(QN_EVENT_TX_TIMEOUT, tx, k.event_error);
        ASSERT_EQ(qn_rpc_client_on_tx_event(&cl.c, &e), 0) << k.name;
        auto r = cl.get(id);
        EXPECT_EQ(r.state, QN_RPC_OP_SENT) << k.name;
        EXPECT_EQ(r.transmit_confirmed, 0) << k.name;
        // Still open: it expires at its own time, and counts for the deadline hint until then.
        uint32_t hint = 0;
        ASSERT_EQ(qn_rpc_client_get_deadline_hint(&cl.c, 1060, &hint), 0);
        // Begun at 1000 with timeout 100, the call is due at 1100, so at 1060 the hint is 1100 -
        // 1060 = 40.
        EXPECT_EQ(hint, 40u) << k.name;
        uint16_t expired = 9;
        // At 1099 the call is not yet due. At 1100 the poll expires it, as the never-answered case
        // shows.
        ASSERT_EQ(qn_rpc_client_poll(&cl.c, 1099, &expired), 0);
        EXPECT_EQ(expired, 0) << k.name;
        if (k.status >= 0) {
            ASSERT_EQ(qn_rpc_client_on_response(&cl.c, 0x11, id, k.status, answer, 3), 0) << k.name;
        } else {
            ASSERT_EQ(qn_rpc_client_poll(&cl.c, 1100, &expired), 0);
            EXPECT_EQ(expired, 1) << k.name;
        }
        r = cl.get(id);
        EXPECT_EQ(r.state, k.expect_state) << k.name;
        EXPECT_EQ(r.error, k.expect_error) << k.name;  // why the link never confirmed it
        if (k.status >= 0) {
            const std::vector<uint8_t> got(r.response, r.response + r.response_length);
            EXPECT_EQ(got, std::vector<uint8_t>(answer, answer + 3)) << k.name;
        }
        // A second transmit event finds no bound call.
        EXPECT_EQ(qn_rpc_client_on_tx_event(&cl.c, &e), -1004) << k.name;
        ASSERT_EQ(qn_rpc_client_release(&cl.c, id), 0) << k.name;
    }
}

// The request of a call whose answer has not come goes again under a new transmission. Once sent
// again, no end of a transmission fails the call: an earlier copy may have reached the peer, and
// the response (or the call's own timeout) decides.
TEST(RpcClient, ARequestSentAgainIsBoundToItsNewTransmission) {
    Client cl(4, 8);
    uint8_t answer[1] = {5};
    struct Case {
        const char* name;
        uint32_t kind;        // how the second transmission ends
        int32_t event_error;
        int32_t expect_error;
    } cases[] = {
        {"acknowledged", QN_EVENT_TX_DONE, 0, 0},
        {"never acknowledged", QN_EVENT_TX_TIMEOUT, 0, -31},
        {"failed at the link", QN_EVENT_TX_FAILED, 0, -32},
        {"refused by the sink", QN_EVENT_TX_FAILED, -38, -38},
    };
    uint32_t tx = 300;
    for (const auto& k : cases) {
        const uint32_t id = cl.begin(100, 1000);
        // Not before the first transmission has ended.
        EXPECT_EQ(qn_rpc_client_rebind_tx(&cl.c, id, tx + 50), -1005) << k.name;
        ASSERT_EQ(qn_rpc_client_bind_tx(&cl.c, id, ++tx), 0) << k.name;
        EXPECT_EQ(qn_rpc_client_rebind_tx(&cl.c, id, tx + 50), -1005) << k.name;
        auto first = tx_event(QN_EVENT_TX_DONE, tx);
        ASSERT_EQ(qn_rpc_client_on_tx_event(&cl.c, &first), 0) << k.name;
        ASSERT_EQ(qn_rpc_client_rebind_tx(&cl.c, id, ++tx), 0) << k.name;
        auto r = cl.get(id);
        EXPECT_EQ(r.state, QN_RPC_OP_BOUND) << k.name;
        EXPECT_EQ(r.tx_id, tx) << k.name;
        // Rebinding returns the call to BOUND under the new id and clears the confirmed flag.
        EXPECT_EQ(r.transmit_confirmed, 0) << k.name;
        // The old transmission's outcome belongs to it no more.
        EXPECT_EQ(qn_rpc_client_on_tx_event(&cl.c, &first), -1004) << k.name;
        auto second = tx_event(k.kind, tx, k.event_error);
        ASSERT_EQ(qn_rpc_client_on_tx_event(&cl.c, &second), 0) << k.name;
        r = cl.get(id);
        EXPECT_EQ(r.state, QN_RPC_OP_SENT) << k.name;
        // Unlike a single transmission in TransmitFailures, a request that has been sent again
        // stays SENT on any ending. Only the error records how the transmission ended.
        EXPECT_EQ(r.error, k.expect_error) << k.name;
        // It goes again, and the answer that comes is the outcome.
        ASSERT_EQ(qn_rpc_client_rebind_tx(&cl.c, id, ++tx), 0) << k.name;
        ASSERT_EQ(qn_rpc_client_on_response(&cl.c, 0x11, id, 0, answer, 1), 0) << k.name;
        EXPECT_EQ(cl.get(id).state, QN_RPC_OP_OK) << k.name;
        // After the call is final, it can no longer be rebound.
        EXPECT_EQ(qn_rpc_client_rebind_tx(&cl.c, id, tx + 50), -1005) << k.name;
        ASSERT_EQ(qn_rpc_client_release(&cl.c, id), 0) << k.name;
    }
    // Refusals.
    const uint32_t a = cl.begin(), b = cl.begin();
    ASSERT_EQ(qn_rpc_client_bind_tx(&cl.c, a, 900), 0);
    ASSERT_EQ(qn_rpc_client_bind_tx(&cl.c, b, 901), 0);
    auto done = tx_event(QN_EVENT_TX_DONE, 901);
    ASSERT_EQ(qn_rpc_client_on_tx_event(&cl.c, &done), 0);
    // Transmission 900 is still bound to call a, so b cannot take it.
    EXPECT_EQ(qn_rpc_client_rebind_tx(&cl.c, b, 900), -1003);  // a's transmission
    EXPECT_EQ(qn_rpc_client_rebind_tx(&cl.c, b, 0), -1000);
    EXPECT_EQ(qn_rpc_client_rebind_tx(&cl.c, 0, 902), -1000);
    EXPECT_EQ(qn_rpc_client_rebind_tx(&cl.c, 99, 902), -1004);
    EXPECT_EQ(qn_rpc_client_rebind_tx(nullptr, b, 902), -1000);
}

TEST(RpcClient, BindConflictsWithAnotherBoundCall) {
    Client cl;
    const uint32_t a = cl.begin(), b = cl.begin();
    ASSERT_EQ(qn_rpc_client_bind_tx(&cl.c, a, 7), 0);
    // Two calls cannot share a bound transmission id, and transmission id 0 is never valid.
    EXPECT_EQ(qn_rpc_client_bind_tx(&cl.c, b, 7), -1003);
    EXPECT_EQ(qn_rpc_client_bind_tx(&cl.c, b, 0), -1000);
    EXPECT_EQ(qn_rpc_client_bind_tx(&cl.c, 99, 8), -1004);
    ASSERT_EQ(qn_rpc_client_bind_tx(&cl.c, b, 8), 0);
}

TEST(RpcClient, OperationIdAllocation) {
    {
        Client cl(4, 8, 0xFFFFFFFFu);
        // The first id may be 0xFFFFFFFF. After it the counter has nothing left, so begin fails
        // with -1011 and clears the id.
        EXPECT_EQ(cl.begin(), 0xFFFFFFFFu);
        uint32_t id = 5;
        EXPECT_EQ(qn_rpc_client_begin(&cl.c, 1, 2, 0, 0, &id), -1011);
        EXPECT_EQ(id, 0u);
    }
    {
        Client cl(4, 8, 5);
        ASSERT_EQ(qn_rpc_client_begin_with_id(&cl.c, 5, 1, 2, 0, 0), 0);
        ASSERT_EQ(qn_rpc_client_begin_with_id(&cl.c, 6, 1, 2, 0, 0), 0);
        // With first id 5, the counter skips the ids 5 and 6 already taken by begin_with_id.
        EXPECT_EQ(cl.begin(), 7u);
        EXPECT_EQ(cl.begin(), 8u);
        // Table full now; an id in use is still reported as a conflict first.
        EXPECT_EQ(qn_rpc_client_begin_with_id(&cl.c, 6, 1, 2, 0, 0), -1003);
        EXPECT_EQ(qn_rpc_client_begin_with_id(&cl.c, 60, 1, 2, 0, 0), -1002);
        uint32_t id = 0;
        EXPECT_EQ(qn_rpc_client_begin(&cl.c, 1, 2, 0, 0, &id), -1002);
        // A failed begin leaves the next id unchanged.
        ASSERT_EQ(qn_rpc_client_cancel(&cl.c, 5), 0);
        ASSERT_EQ(qn_rpc_client_release(&cl.c, 5), 0);
        // Slot 5 was freed. The three failed begins moved nothing, so the counter continues at 9.
        EXPECT_EQ(cl.begin(), 9u);
    }
    Client cl;
    uint32_t id = 0;
    EXPECT_EQ(qn_rpc_client_begin(&cl.c, 0, 2, 0, 0, &id), -1000);
    EXPECT_EQ(qn_rpc_client_begin(&cl.c, 1, 0, 0, 0, &id), -1000);
    // A negative timeout is refused; 0 is allowed and means the call never expires.
    EXPECT_EQ(qn_rpc_client_begin(&cl.c, 1, 2, -1, 0, &id), -1000);
    EXPECT_EQ(qn_rpc_client_begin_with_id(&cl.c, 0, 1, 2, 0, 0), -1000);
    // The refused begins consumed nothing, so the first id is still 1.
    EXPECT_EQ(cl.begin(), 1u);  // the refused begins consumed nothing
}

TEST(RpcClient, ExpiryAndDeadlineHint) {
    Client cl;
    uint32_t hint = 0;
    ASSERT_EQ(qn_rpc_client_get_deadline_hint(&cl.c, 0, &hint), 0);
    // With no call that can expire, the hint is 0xFFFFFFFF.
    EXPECT_EQ(hint, 0xFFFFFFFFu);

    const uint32_t forever = cl.begin(0, 0);
    const uint32_t wraps = cl.begin(0x20, 0xFFFFFFF0u);
    const uint32_t later = cl.begin(100, 0);
    ASSERT_EQ(qn_rpc_client_get_deadline_hint(&cl.c, 0, &hint), 0);
    // 0xFFFFFFF0 + 0x20 wraps modulo 2^32 to 0x10, so that call is due before the one ending at
    // 100. The call with timeout 0 is ignored.
    EXPECT_EQ(hint, 0x10u);  // the wrapping call ends at 0x10
    ASSERT_EQ(qn_rpc_client_get_deadline_hint(&cl.c, 0x10, &hint), 0);
    // Once a deadline has been reached, the hint is 0, meaning poll now.
    EXPECT_EQ(hint, 0u);

    uint16_t expired = 9;
    ASSERT_EQ(qn_rpc_client_poll(&cl.c, 0x0F, &expired), 0);
    EXPECT_EQ(expired, 0);
    ASSERT_EQ(qn_rpc_client_poll(&cl.c, 0x10, &expired), 0);
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(cl.get(wraps).state, QN_RPC_OP_TIMED_OUT);
    ASSERT_EQ(qn_rpc_client_get_deadline_hint(&cl.c, 0x10, &hint), 0);
    // Once the wrapping call has expired, the next deadline is 100, which is 84 ms after 0x10.
    EXPECT_EQ(hint, 100u - 0x10);
    ASSERT_EQ(qn_rpc_client_poll(&cl.c, 1000000, &expired), 0);
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(cl.get(later).state, QN_RPC_OP_TIMED_OUT);
    // The call with no timeout survives any time.
    EXPECT_EQ(cl.get(forever).state, QN_RPC_OP_BEGUN);
    ASSERT_EQ(qn_rpc_client_get_deadline_hint(&cl.c, 1000000, &hint), 0);
    EXPECT_EQ(hint, 0xFFFFFFFFu);
    EXPECT_EQ(qn_rpc_client_poll(&cl.c, 0, nullptr), -1000);
    EXPECT_EQ(qn_rpc_client_get_deadline_hint(&cl.c, 0, nullptr), -1000);
}

TEST(RpcClient, CancelAndRelease) {
    Client cl;
    const uint32_t id = cl.begin();
    EXPECT_EQ(qn_rpc_client_release(&cl.c, id), -1005);
    ASSERT_EQ(qn_rpc_client_cancel(&cl.c, id), 0);
    EXPECT_EQ(cl.get(id).state, QN_RPC_OP_CANCELLED);
    EXPECT_EQ(qn_rpc_client_cancel(&cl.c, id), -1005);
    // A cancelled call no longer times out.
    uint16_t expired = 0;
    // The call's timeout of 100 has long passed at 1000, yet a cancelled call is final and does
    // not expire.
    ASSERT_EQ(qn_rpc_client_poll(&cl.c, 1000, &expired), 0);
    EXPECT_EQ(expired, 0);
    ASSERT_EQ(qn_rpc_client_release(&cl.c, id), 0);
    EXPECT_EQ(qn_rpc_client_cancel(&cl.c, id), -1004);
    EXPECT_EQ(qn_rpc_client_cancel(&cl.c, 0), -1000);
}

TEST(RpcClient, HandlesGoStaleWithTheirSlot) {
    Client cl(1, 8);
    const uint32_t id = cl.begin();
    qn_rpc_client_handle_t h{};
    ASSERT_EQ(qn_rpc_client_get_handle(&cl.c, id, &h), 0);
    EXPECT_EQ(h.client, &cl.c);
    // With one slot the handle must name slot 0, and its reserved field is zero.
    EXPECT_EQ(h.slot, 0);
    EXPECT_EQ(h.reserved, 0u);
    qn_rpc_client_result r{};
    ASSERT_EQ(qn_rpc_client_get_by_handle(&cl.c, &h, &r), 0);
    EXPECT_EQ(r.operation_id, id);
    EXPECT_EQ(qn_rpc_client_release_handle(&cl.c, &h), -1005);
    ASSERT_EQ(qn_rpc_client_cancel_handle(&cl.c, &h), 0);
    EXPECT_EQ(qn_rpc_client_cancel_handle(&cl.c, &h), -1005);
    ASSERT_EQ(qn_rpc_client_release_handle(&cl.c, &h), 0);
    EXPECT_EQ(qn_rpc_client_get_by_handle(&cl.c, &h, &r), -1004);

    // The slot begun again belongs to a new generation.
    cl.begin();
    // The same slot, begun again, carries a new begin serial, so the old handle stays stale
    // (-1004) rather than reaching the new call.
    EXPECT_EQ(qn_rpc_client_get_by_handle(&cl.c, &h, &r), -1004);
    EXPECT_EQ(qn_rpc_client_cancel_handle(&cl.c, &h), -1004);

    Client other(1, 8);
    qn_rpc_client_handle_t bad = h;
    bad.client = &other.c;
    // A handle from another client, a slot outside the table, or a zero begin serial is a bad
    // argument (-1000), not an unknown call.
    EXPECT_EQ(qn_rpc_client_get_by_handle(&cl.c, &bad, &r), -1000);
    bad = h;
    bad.slot = 1;
    EXPECT_EQ(qn_rpc_client_get_by_handle(&cl.c, &bad, &r), -1000);
    bad = h;
    bad.begin_serial = 0;
    EXPECT_EQ(qn_rpc_client_release_handle(&cl.c, &bad), -1000);
    EXPECT_EQ(qn_rpc_client_get_by_handle(&cl.c, nullptr, &r), -1000);
    EXPECT_EQ(qn_rpc_client_get_by_handle(&cl.c, &h, nullptr), -1000);
    EXPECT_EQ(qn_rpc_client_get_by_handle(nullptr, &h, &r), -1000);
    EXPECT_EQ(qn_rpc_client_get_handle(&cl.c, 77, &h), -1004);
}

}  // namespace
