// Transmit slot: sends, claims, the sink contract, completion, acknowledgement timer,
// retransmission, cancel, status and take. One context with a capture sink; the peer's frames are
// built by hand and fed in.
#include <gtest/gtest.h>

#include <cstring>

#include "link/quillnet.h"
#include "tests/support/link_wire.h"

namespace {

using veltor::test::arm_config;
using veltor::test::Bytes;
using veltor::test::LinkEnd;

// Drives one transmit slot of a link context through its whole life. Sends or claims fill the
// slot, and the capture sink records each offered frame with its token and answers as it is told.
// qn_tx_complete finishes asynchronous writes, and acknowledgements built with wire_frame are fed
// back through feed. A reliable frame holds the slot until qn_tx_take collects its result, while
// an unreliable one frees it as soon as the sink has written it. Time is passed into each send and
// poll, so the acknowledgement timer, retransmissions and timeouts are driven only by the now
// values the tests choose.
constexpr uint64_t kOwn = 0xA1A2A3A4A5A6A7A8ull;
constexpr uint64_t kPeer = 0x0102030405060708ull;

// Encodes a frame as the peer would send it, using this context's framing and CRC kind so the
// receive side accepts it. An empty payload is passed as a null pointer with length zero, and the
// 2200-byte buffer is cut down to the n bytes the encoder reports.
Bytes wire_frame(const qn_config_t& cfg, int32_t kind, uint8_t reliable, uint16_t id,
                 uint64_t session, uint32_t seq, const Bytes& payload = {}) {
    qn_frame_t f{kind, cfg.crc_kind, reliable, id, session, seq,
                 payload.empty() ? nullptr : payload.data(), payload.size()};
    Bytes out(2200);
    size_t n = 0;
    EXPECT_EQ(qn_frame_encode(&f, cfg.framing, out.data(), out.size(), &n), 0);
    out.resize(n);
    return out;
}

struct TxFixture : testing::Test {
    // Defaults to the standard arm configuration with kOwn as this end's session, which is why
    // acknowledgements addressed to kOwn complete our frames.
    explicit TxFixture(qn_config_t cfg = arm_config(kOwn)) : end(cfg) {}
    LinkEnd end;
    qn_ctx* ctx() { return &end.ctx; }

    // COBS input goes through the byte-stream entry point, which must consume it without error;
    // any other framing hands the whole frame over as one unit.
    void feed(const Bytes& b) {
        if (end.config.framing == QN_FRAMING_COBS) {
            size_t used = 0;
            ASSERT_EQ(qn_feed_bytes(ctx(), b.data(), b.size(), &used), 0);
        } else {
            qn_feed_unit(ctx(), b.data(), b.size());
        }
    }
    void feed_ack(uint64_t session, uint32_t seq) {
        feed(wire_frame(end.config, QN_FRAME_ACK, 0, 0, session, seq));
    }
    // Polls until nothing is left; returns the events.
    std::vector<qn_event_t> poll(uint32_t now) {
        std::vector<qn_event_t> out;
        qn_event_t ev{};
        // qn_poll returns non-zero when nothing is ready (-13 in the tests below), which ends the
        // loop.
        while (qn_poll(ctx(), now, &ev) == 0) {
            out.push_back(ev);
            // Data events are released at once so reception can go on; callers of this helper use
            // only the kind, tx_id and error of what it returns.
            if (ev.kind == QN_EVENT_DATA || ev.kind == QN_EVENT_RELIABLE_DATA)
                qn_event_release(ctx(), &ev);
        }
        return out;
    }
    uint32_t state(uint32_t id) {
        // 99 is not a state these tests expect, so a status call that leaves s unwritten fails the
        // comparison.
        uint32_t s = 99;
        EXPECT_EQ(qn_tx_status(ctx(), id, &s), 0);
        return s;
    }
    qn_frame_view_t last_frame(Bytes& scratch) {
        // Decodes the most recently offered frame, assuming the COBS framing of the fixture's
        // default configuration; the frame's final byte is left out before decoding in place.
        scratch = end.sink.offered.back().frame;
        size_t n = 0;
        EXPECT_EQ(qn_cobs_decode_in_place(scratch.data(), scratch.size() - 1, &n), 0);
        qn_frame_view_t v{};
        EXPECT_EQ(qn_frame_decode(scratch.data(), n, 0, &v), 0);
        return v;
    }
};

TEST_F(TxFixture, FirstReliableSendOfAFreshContext) {
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 0x42, "hi", 2, 100, &id), 0);
    // A fresh context's first reliable id is 0x00010001, and the second send below gets
    // 0x00020001, so only the upper half changes between sends.
    EXPECT_EQ(id, 0x00010001u);
    ASSERT_EQ(end.sink.offered.size(), 1u);
    // The first frame a fresh context offers carries sink token 2; later tokens count up by one
    // per offer.
    EXPECT_EQ(end.sink.offered[0].token, 2u);
    Bytes s;
    const auto v = last_frame(s);
    EXPECT_EQ(v.seq, 0u);
    // Reliable frames carry this end's own session and the next sequence number, starting at 0.
    EXPECT_EQ(v.session, kOwn);
    EXPECT_EQ(v.msg_id, 0x42);
    EXPECT_EQ(state(id), QN_TX_AWAITING_ACK);

    // An acknowledgement naming our session and sequence 0 moves the slot from awaiting
    // acknowledgement to done; the event appears only at the next poll.
    feed_ack(kOwn, 0);
    auto evs = poll(101);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, QN_EVENT_TX_DONE);
    EXPECT_EQ(evs[0].tx_id, id);
    EXPECT_EQ(evs[0].error, 0);
    qn_tx_result_t r{};
    // Taking the result is what frees the slot for the next send.
    ASSERT_EQ(qn_tx_take(ctx(), id, &r), 0);
    EXPECT_EQ(r.state, QN_TX_DONE);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.retransmits, 0);

    uint32_t id2 = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 0x42, "hi", 2, 102, &id2), 0);
    EXPECT_EQ(id2, 0x00020001u);
    EXPECT_EQ(last_frame(s).seq, 1u);
}

TEST_F(TxFixture, BusyUntilTakenAndSequenceStillAdvances) {
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 1, "a", 1, 0, &id), 0);
    feed_ack(kOwn, 0);
    poll(1);
    // DONE does not free the slot: until qn_tx_take runs, every send and claim is refused with
    // -30.
    EXPECT_EQ(state(id), QN_TX_DONE);
    uint32_t other = 7;
    EXPECT_EQ(qn_send_reliable(ctx(), 1, "b", 1, 2, &other), -30);  // takes sequence 1
    // The refused send still writes 0 into the id it was given.
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, "b", 1), -30);
    qn_tx_claim_t claim{};
    EXPECT_EQ(qn_tx_payload_claim(ctx(), 1, 0, &claim), -30);
    qn_tx_result_t r{};
    ASSERT_EQ(qn_tx_take(ctx(), id, &r), 0);
    ASSERT_EQ(qn_send_reliable(ctx(), 1, "c", 1, 3, &other), 0);
    Bytes s;
    // So the next frame carries 2, and no frame ever carried sequence 1.
    EXPECT_EQ(last_frame(s).seq, 2u);
}

TEST_F(TxFixture, BusySinkKeepsOfferingAndTimerWaitsForTheSink) {
    // A busy sink keeps the frame at the sink, and each poll offers it again without starting the
    // acknowledgement timer.
    end.sink.default_result = QN_SINK_BUSY;
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 9, "p", 1, 0, &id), 0);
    EXPECT_EQ(state(id), QN_TX_AT_SINK);
    for (uint32_t t = 100; t <= 1000; t += 100) {
        EXPECT_TRUE(poll(t).empty());
        EXPECT_EQ(state(id), QN_TX_AT_SINK);  // no timer while the sink has not taken it
    }
    // Eleven offers: the send's own, plus one per poll at 100, 200, ..., 1000.
    EXPECT_EQ(end.sink.offered.size(), 11u);
    end.sink.default_result = QN_SINK_WRITTEN;
    poll(2000);
    // The poll at 2000 offers the frame again; this time the sink writes it, and the timer starts
    // then.
    EXPECT_EQ(state(id), QN_TX_AWAITING_ACK);
    qn_poll_hint_t h{};
    // With the 20 ms acknowledgement timeout of the retransmission test, a timer started at 2000
    // leaves 20 - 5 = 15 ms at 2005.
    ASSERT_EQ(qn_poll_get_hint(ctx(), 2005, &h), 0);
    EXPECT_EQ(h.timeout_ms, 15u);  // timer started when the sink took it
}

// Three transmissions 20 ms apart, then the slot fails; the times straddle the 32-bit wrap.
TEST_F(TxFixture, RetransmitsThenTimesOutAcrossClockWrap) {
    // t + 20 wraps to 4, t + 40 to 24 and t + 60 to 44, so the deadlines must be compared by
    // wrapping difference rather than by plain order.
    const uint32_t t = 0xFFFFFFF0u;
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, t, &id), 0);
    // One millisecond before the deadline nothing is resent; at the deadline itself a copy goes
    // out.
    EXPECT_TRUE(poll(t + 19).empty());
    EXPECT_EQ(end.sink.offered.size(), 1u);
    EXPECT_TRUE(poll(t + 20).empty());
    EXPECT_EQ(end.sink.offered.size(), 2u);
    EXPECT_TRUE(poll(t + 39).empty());
    EXPECT_TRUE(poll(t + 40).empty());
    EXPECT_EQ(end.sink.offered.size(), 3u);
    EXPECT_TRUE(poll(t + 59).empty());
    // After the third copy's wait no further copy is sent; the timeout event comes instead, and
    // the two resends show up as retransmits = 2 with error -31.
    auto evs = poll(t + 60);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, QN_EVENT_TX_TIMEOUT);
    EXPECT_EQ(evs[0].tx_id, id);
    EXPECT_EQ(end.sink.offered.size(), 3u);
    // Every copy carried the same sequence.
    for (auto& rec : end.sink.offered) EXPECT_EQ(rec.frame, end.sink.offered[0].frame);
    qn_tx_result_t r{};
    ASSERT_EQ(qn_tx_take(ctx(), id, &r), 0);
    EXPECT_EQ(r.state, QN_TX_FAILED);
    EXPECT_EQ(r.error, -31);
    EXPECT_EQ(r.retransmits, 2);
}

TEST(TxTimeout, ZeroTimeoutWaitsForEver) {
    qn_config_t cfg = arm_config(kOwn);
    // An acknowledgement timeout of 0 turns the timer off: the frame is offered once and then
    // waits with no deadline, at every time tried, including the middle and top of the 32-bit
    // range.
    cfg.ack_timeout_ms = 0;
    LinkEnd end(cfg);
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(&end.ctx, 3, "x", 1, 0, &id), 0);
    for (uint32_t t : {1000u, 1000000u, 0x80000000u, 0xFFFFFFFFu}) {
        qn_event_t ev{};
        EXPECT_EQ(qn_poll(&end.ctx, t, &ev), -13);
        qn_poll_hint_t h{};
        ASSERT_EQ(qn_poll_get_hint(&end.ctx, t, &h), 0);
        EXPECT_EQ(h.ready, 0u);
        EXPECT_EQ(h.timeout_ms, QN_NO_DEADLINE);
    }
    EXPECT_EQ(end.sink.offered.size(), 1u);
}

TEST_F(TxFixture, AckOfAnotherSessionOrSequenceIsIgnored) {
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), 0);
    // A wrong session and a wrong sequence are each dropped silently: the slot keeps waiting, and
    // neither counts as malformed.
    feed_ack(kOwn + 1, 0);
    feed_ack(kOwn, 1);
    EXPECT_TRUE(poll(1).empty());
    EXPECT_EQ(state(id), QN_TX_AWAITING_ACK);
    EXPECT_EQ(end.counters().malformed, 0u);
    feed_ack(kOwn, 0);
    EXPECT_EQ(poll(2).size(), 1u);
    EXPECT_EQ(state(id), QN_TX_DONE);
}

TEST_F(TxFixture, AsyncCompletionStaleTokenAndRetransmitOnFailure) {
    // IN_FLIGHT means the sink keeps the frame until qn_tx_complete is called with its token;
    // until then the slot stays at the sink.
    end.sink.default_result = QN_SINK_IN_FLIGHT;
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 50, &id), 0);
    const uint32_t tok = end.sink.last_token();
    EXPECT_EQ(state(id), QN_TX_AT_SINK);
    // A token the sink never got is rejected with -36 and changes nothing.
    EXPECT_EQ(qn_tx_complete(ctx(), tok + 1, 0), -36);
    EXPECT_EQ(state(id), QN_TX_AT_SINK);
    // take with a null result pointer fails its argument check with -1.
    EXPECT_EQ(qn_tx_take(ctx(), id, nullptr), -1);
    // A failed write with retransmissions left goes out again at once under a new token.
    ASSERT_EQ(qn_tx_complete(ctx(), tok, -38), 0);
    ASSERT_EQ(end.sink.offered.size(), 2u);
    const uint32_t tok2 = end.sink.last_token();
    // Each offer gets the next token, so the resend is tok + 1.
    EXPECT_EQ(tok2, tok + 1);
    EXPECT_EQ(qn_tx_complete(ctx(), tok, 0), -36);  // the old token is stale now
    ASSERT_EQ(qn_tx_complete(ctx(), tok2, 0), 0);
    EXPECT_EQ(state(id), QN_TX_AWAITING_ACK);
    feed_ack(kOwn, 0);
    poll(60);
    qn_tx_result_t r{};
    ASSERT_EQ(qn_tx_take(ctx(), id, &r), 0);
    // The failed write counts as a retransmission even though the peer saw only one copy.
    EXPECT_EQ(r.retransmits, 1);
    EXPECT_EQ(r.error, 0);
}

TEST_F(TxFixture, AsyncFailureWithoutRetransmissionsFailsTheSlot) {
    qn_config_t cfg = arm_config(kOwn);
    // With no retransmissions allowed, one failed asynchronous write ends the slot.
    cfg.max_retransmits = 0;
    LinkEnd e(cfg);
    e.sink.default_result = QN_SINK_IN_FLIGHT;
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(&e.ctx, 3, "x", 1, 0, &id), 0);
    ASSERT_EQ(qn_tx_complete(&e.ctx, e.sink.last_token(), 5), 0);
    qn_event_t ev{};
    ASSERT_EQ(qn_poll(&e.ctx, 1, &ev), 0);
    EXPECT_EQ(ev.kind, QN_EVENT_TX_FAILED);
    EXPECT_EQ(ev.tx_id, id);
    qn_tx_result_t r{};
    ASSERT_EQ(qn_tx_take(&e.ctx, id, &r), 0);
    // The result's error is -38 whatever code the sink passed to qn_tx_complete, here 5.
    EXPECT_EQ(r.error, -38);
}

TEST_F(TxFixture, CancelWhileAtTheSink) {
    end.sink.default_result = QN_SINK_IN_FLIGHT;
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), 0);
    // Cancel shows in the status at once, but the frame stays with the sink until its write
    // completes.
    ASSERT_EQ(qn_tx_cancel(ctx(), id), 0);
    EXPECT_EQ(state(id), QN_TX_CANCELLED);
    // A second cancel of the same slot is refused with -33.
    EXPECT_EQ(qn_tx_cancel(ctx(), id), -33);
    qn_tx_result_t r{};
    EXPECT_EQ(qn_tx_take(ctx(), id, &r), -33);  // the sink still holds the frame
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, "y", 1), -30);
    ASSERT_EQ(qn_tx_complete(ctx(), end.sink.last_token(), 0), 0);
    ASSERT_EQ(qn_tx_take(ctx(), id, &r), 0);
    EXPECT_EQ(r.state, QN_TX_CANCELLED);
    // -39 marks a cancelled result, whose state is CANCELLED rather than FAILED.
    EXPECT_EQ(r.error, -39);
    EXPECT_TRUE(poll(1).empty());  // cancellation produces no event
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, "y", 1), 0);
}

TEST_F(TxFixture, CancelAwaitingAckAndWaitingReoffer) {
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), 0);
    // Unlike a cancel at the sink, this leaves nothing outstanding, so the result can be taken
    // without waiting for a completion.
    ASSERT_EQ(qn_tx_cancel(ctx(), id), 0);
    EXPECT_TRUE(poll(1000).empty());  // no timer after cancel
    EXPECT_EQ(end.sink.offered.size(), 1u);
    qn_tx_result_t r{};
    ASSERT_EQ(qn_tx_take(ctx(), id, &r), 0);
    EXPECT_EQ(r.error, -39);

    end.sink.default_result = QN_SINK_BUSY;
    // The busy sink leaves the frame waiting for the next poll's re-offer, and cancelling now
    // removes that pending offer.
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), 0);
    ASSERT_EQ(qn_tx_cancel(ctx(), id), 0);
    const size_t offered = end.sink.offered.size();
    EXPECT_TRUE(poll(1).empty());
    EXPECT_EQ(end.sink.offered.size(), offered);  // the re-offer was dropped
    ASSERT_EQ(qn_tx_take(ctx(), id, &r), 0);
}

TEST_F(TxFixture, UnknownIdsAndStates) {
    uint32_t s = 0;
    qn_tx_result_t r{};
    // Id 0 and an id never handed out are both unknown (-36), and so are cancel and take of such
    // an id.
    EXPECT_EQ(qn_tx_status(ctx(), 0, &s), -36);
    EXPECT_EQ(qn_tx_status(ctx(), 0x00010001u, &s), -36);
    EXPECT_EQ(qn_tx_cancel(ctx(), 0x00010001u), -36);
    EXPECT_EQ(qn_tx_take(ctx(), 0x00010001u, &r), -36);
    EXPECT_EQ(qn_tx_status(ctx(), 1, nullptr), -1);
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), 0);
    EXPECT_EQ(qn_tx_take(ctx(), id, &r), -33);  // awaiting acknowledgement
    // Changing only the upper half of a live id also makes it unknown.
    EXPECT_EQ(qn_tx_status(ctx(), id + 0x10000, &s), -36);
    // Completion with the latest token while nothing is at the sink is ignored.
    EXPECT_EQ(qn_tx_complete(ctx(), end.sink.last_token(), 0), 0);
    EXPECT_EQ(state(id), QN_TX_AWAITING_ACK);
    qn_ctx zero{};
    // A zero-initialised context is refused with -2 and a null one with -1, the same split the
    // send functions use.
    EXPECT_EQ(qn_tx_complete(&zero, 2, 0), -2);
    EXPECT_EQ(qn_tx_complete(nullptr, 2, 0), -1);
}

TEST_F(TxFixture, UnreliableSendsAndTheirDoneEvents) {
    ASSERT_EQ(qn_send_unreliable(ctx(), 7, "abc", 3), 0);
    ASSERT_EQ(qn_send_unreliable(ctx(), 7, "def", 3), 0);  // slot is free again at once
    Bytes s;
    const auto v = last_frame(s);
    EXPECT_EQ(v.reliable, 0);
    EXPECT_EQ(Bytes(v.payload, v.payload + v.payload_len), Bytes({'d', 'e', 'f'}));
    // Each unreliable send left a TX_DONE event queued, both with tx_id 0, since unreliable sends
    // hand out no id.
    auto evs = poll(0);
    ASSERT_EQ(evs.size(), 2u);
    for (auto& e : evs) {
        EXPECT_EQ(e.kind, QN_EVENT_TX_DONE);
        EXPECT_EQ(e.tx_id, 0u);
    }
}

TEST_F(TxFixture, UnreliableAsyncFailureLeavesNoEvent) {
    end.sink.default_result = QN_SINK_IN_FLIGHT;
    ASSERT_EQ(qn_send_unreliable(ctx(), 7, "abc", 3), 0);
    // While its write is outstanding, an unreliable frame holds the slot just as a reliable one
    // does.
    EXPECT_EQ(qn_send_unreliable(ctx(), 7, "abc", 3), -30);
    ASSERT_EQ(qn_tx_complete(ctx(), end.sink.last_token(), -38), 0);
    // A failed unreliable write is neither resent nor reported.
    EXPECT_TRUE(poll(0).empty());
    EXPECT_EQ(qn_send_unreliable(ctx(), 7, "abc", 3), 0);
    ASSERT_EQ(qn_tx_complete(ctx(), end.sink.last_token(), 0), 0);
    auto evs = poll(0);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, QN_EVENT_TX_DONE);
}

TEST_F(TxFixture, RefusingSinkFailsTheCallAndFreesTheSlot) {
    end.sink.default_result = QN_SINK_REFUSED;
    uint32_t id = 5;
    // A sink that refuses the first offer makes the send itself fail with -38, zeroes the id and
    // leaves the slot free.
    EXPECT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), -38);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(qn_send_unreliable(ctx(), 3, "x", 1), -38);
    end.sink.default_result = QN_SINK_WRITTEN;
    EXPECT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), 0);
}

TEST_F(TxFixture, SendArgumentChecks) {
    uint32_t id = 0;
    Bytes big(257, 1);
    EXPECT_EQ(qn_send_unreliable(nullptr, 1, "x", 1), -1);
    // A null payload with a non-zero length is an argument error, whereas null with length 0 is
    // accepted at the end of the test.
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, nullptr, 1), -1);
    // The payload limit here is 256 bytes: 257 is refused with -37.
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, big.data(), big.size()), -37);
    EXPECT_EQ(qn_send_unreliable(ctx(), 0, "x", 1), -1);  // the encoder refuses id 0
    EXPECT_EQ(qn_send_reliable(ctx(), 1, "x", 1, 0, nullptr), -1);
    EXPECT_EQ(qn_send_reliable(ctx(), 1, big.data(), big.size(), 0, &id), -37);
    // This unreliable send is written at once and frees the slot, which is what lets the last send
    // in the test succeed.
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, big.data(), 256), 0);  // exactly max_payload
    qn_ctx zero{};
    EXPECT_EQ(qn_send_unreliable(&zero, 1, "x", 1), -2);
    EXPECT_EQ(qn_send_reliable(&zero, 1, "x", 1, 0, &id), -2);
    // An empty payload is a valid frame.
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, nullptr, 0), 0);
}

TEST_F(TxFixture, SequenceNumbersRunOut) {
    // Reaching the last sequence number by sending would take 2^32 frames; start near it.
    ctx()->tx_next_seq = 0xFFFFFFFEu;
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 1, "x", 1, 0, &id), 0);
    // This send used 0xFFFFFFFE, so only 0xFFFFFFFF is left.
    feed_ack(kOwn, 0xFFFFFFFEu);
    poll(1);
    qn_tx_result_t r{};
    ASSERT_EQ(qn_tx_take(ctx(), id, &r), 0);
    // The next reliable send is refused with -33, so 0xFFFFFFFF is not handed out.
    EXPECT_EQ(qn_send_reliable(ctx(), 1, "x", 1, 0, &id), -33);
    qn_tx_claim_t c{};
    // A reliable claim still succeeds; the sequence is checked only on commit, which fails with
    // -33 and frees the slot for the unreliable send.
    ASSERT_EQ(qn_tx_payload_claim(ctx(), 1, 1, &c), 0);
    EXPECT_EQ(qn_tx_payload_commit(ctx(), &c, 1, 0, &id), -33);
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, "x", 1), 0);  // unreliable frames need no sequence
}

TEST_F(TxFixture, ClaimCommitAndAbort) {
    qn_tx_claim_t c{};
    // Message id 0 is refused, and so is mode 2.
    EXPECT_EQ(qn_tx_payload_claim(ctx(), 0, 0, &c), -1);
    EXPECT_EQ(qn_tx_payload_claim(ctx(), 1, 2, &c), -1);
    ASSERT_EQ(qn_tx_payload_claim(ctx(), 0x30, 1, &c), 0);
    EXPECT_EQ(c.data, end.tx_payload.data());  // COBS framing: the payload buffer
    EXPECT_EQ(c.capacity, 256u);
    qn_tx_claim_t c2{};
    // While a claim is open, a second claim and any send are refused as busy.
    EXPECT_EQ(qn_tx_payload_claim(ctx(), 0x30, 1, &c2), -30);
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, "x", 1), -30);
    std::memcpy(c.data, "zz", 2);
    qn_tx_claim_t stale = c;
    stale.claim_id += 1;
    uint32_t id = 0;
    // A commit whose claim_id does not match is rejected with -36 and leaves the real claim open,
    // which is why the next commit reaches its length check.
    EXPECT_EQ(qn_tx_payload_commit(ctx(), &stale, 2, 0, &id), -36);
    EXPECT_EQ(qn_tx_payload_commit(ctx(), &c, 257, 0, &id), -1);  // closes the claim
    EXPECT_EQ(qn_tx_payload_abort(ctx(), &c), -36);

    ASSERT_EQ(qn_tx_payload_claim(ctx(), 0x30, 1, &c), 0);
    EXPECT_EQ(qn_tx_payload_commit(ctx(), &c, 2, 0, nullptr), -1);  // reliable needs tx_id
    EXPECT_EQ(qn_tx_payload_abort(ctx(), &c), -36);                 // and the claim is gone

    ASSERT_EQ(qn_tx_payload_claim(ctx(), 0x30, 1, &c), 0);
    std::memcpy(c.data, "zz", 2);
    // A reliable commit offers a frame that decodes with the claimed message id and the bytes
    // written into c.data.
    ASSERT_EQ(qn_tx_payload_commit(ctx(), &c, 2, 7, &id), 0);
    EXPECT_NE(id, 0u);
    Bytes s;
    const auto v = last_frame(s);
    EXPECT_EQ(v.msg_id, 0x30);
    EXPECT_EQ(v.reliable, 1);
    EXPECT_EQ(Bytes(v.payload, v.payload + 2), Bytes({'z', 'z'}));
    feed_ack(kOwn, v.seq);
    poll(8);
    qn_tx_result_t r{};
    ASSERT_EQ(qn_tx_take(ctx(), id, &r), 0);

    // Aborting frees the slot without offering anything, so an immediate new claim succeeds.
    ASSERT_EQ(qn_tx_payload_claim(ctx(), 0x31, 0, &c), 0);
    ASSERT_EQ(qn_tx_payload_abort(ctx(), &c), 0);
    ASSERT_EQ(qn_tx_payload_claim(ctx(), 0x31, 0, &c), 0);
    id = 9;
    ASSERT_EQ(qn_tx_payload_commit(ctx(), &c, 0, 0, &id), 0);
    // An unreliable commit accepts an empty payload and writes 0 over the 9 in tx_id.
    EXPECT_EQ(id, 0u);
}

// With raw framing the claimed area is inside the frame buffer right behind the header, and the
// frame that goes out is the same as a copying send's.
TEST(TxRawClaim, PayloadIsWrittenInPlace) {
    qn_config_t cfg = arm_config(kOwn);
    cfg.framing = QN_FRAMING_RAW;
    cfg.crc_kind = QN_CRC_32C;
    for (uint32_t mode : {0u, 1u}) {
        // Both contexts are fresh with the same configuration, so they use the same session and
        // sequence 0, and their frames can be compared byte for byte.
        LinkEnd claim_end(cfg), copy_end(cfg);
        qn_tx_claim_t c{};
        ASSERT_EQ(qn_tx_payload_claim(&claim_end.ctx, 0x55, mode, &c), 0);
        // The reliable area starts 12 bytes further into the frame than the unreliable one (16
        // against 4).
        EXPECT_EQ(c.data, claim_end.tx_frame.data() + (mode ? 16 : 4));
        const Bytes pl = {1, 0, 2, 0, 3};
        std::memcpy(c.data, pl.data(), pl.size());
        uint32_t id1 = 0, id2 = 0;
        ASSERT_EQ(qn_tx_payload_commit(&claim_end.ctx, &c, pl.size(), 0, &id1), 0);
        if (mode) {
            ASSERT_EQ(qn_send_reliable(&copy_end.ctx, 0x55, pl.data(), pl.size(), 0, &id2), 0);
        } else {
            ASSERT_EQ(qn_send_unreliable(&copy_end.ctx, 0x55, pl.data(), pl.size()), 0);
        }
        EXPECT_EQ(claim_end.sink.offered.back().frame, copy_end.sink.offered.back().frame);
        // A retransmission re-encodes from the same in-place payload.
        if (mode) {
            qn_event_t ev{};
            // At 20 ms the claimed frame's acknowledgement timer expires, and the frame is offered
            // again.
            qn_poll(&claim_end.ctx, 20, &ev);
            EXPECT_EQ(claim_end.sink.offered.size(), 2u);
            EXPECT_EQ(claim_end.sink.offered[1].frame, copy_end.sink.offered.back().frame);
        }
    }
}

// A frame the sink refuses when it is offered again must not wait for ever holding the slot.
TEST_F(TxFixture, RefusedReofferFailsReliableFrame) {
    // The first offer finds the sink busy, and the re-offer at the next poll is refused.
    end.sink.script = {QN_SINK_BUSY, QN_SINK_REFUSED};
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), 0);
    // Unlike a busy re-offer, which just waits, a refused re-offer ends a reliable frame with
    // TX_FAILED and error -38 and frees the slot.
    auto evs = poll(1);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, QN_EVENT_TX_FAILED);
    EXPECT_EQ(evs[0].tx_id, id);
    qn_tx_result_t r{};
    ASSERT_EQ(qn_tx_take(ctx(), id, &r), 0);
    EXPECT_EQ(r.state, QN_TX_FAILED);
    EXPECT_EQ(r.error, -38);
    EXPECT_EQ(end.sink.offered.size(), 2u);
    EXPECT_EQ(qn_send_unreliable(ctx(), 3, "y", 1), 0);
}

TEST_F(TxFixture, RefusedReofferDropsUnreliableFrame) {
    end.sink.script = {QN_SINK_BUSY, QN_SINK_REFUSED};
    ASSERT_EQ(qn_send_unreliable(ctx(), 3, "x", 1), 0);
    // An unreliable frame refused on re-offer is just dropped.
    EXPECT_TRUE(poll(1).empty());  // dropped, no event
    EXPECT_TRUE(poll(2).empty());
    EXPECT_EQ(end.sink.offered.size(), 2u);
    EXPECT_EQ(qn_send_unreliable(ctx(), 3, "y", 1), 0);
}

// A transmission failure that happens while a received event is still pending is reported by a
// later poll instead of being lost (which would leave the slot held with nobody told).
TEST(TxFailureEvent, ReportedAfterThePendingEvent) {
    qn_config_t cfg = arm_config(kOwn);
    // Raw framing lets qn_feed_unit be called directly, and with no retransmissions the failed
    // completion ends the slot.
    cfg.framing = QN_FRAMING_RAW;
    cfg.max_retransmits = 0;
    LinkEnd end(cfg);
    end.sink.default_result = QN_SINK_IN_FLIGHT;
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(&end.ctx, 3, "x", 1, 0, &id), 0);
    // An unreliable data frame from the peer, with session and sequence 0.
    const Bytes data = wire_frame(cfg, QN_FRAME_DATA, 0, 0x77, 0, 0, {9, 9});
    ASSERT_EQ(qn_feed_unit(&end.ctx, data.data(), data.size()), 0);  // leaves an event pending
    ASSERT_EQ(qn_tx_complete(&end.ctx, end.sink.last_token(), -38), 0);

    qn_event_t ev{};
    ASSERT_EQ(qn_poll(&end.ctx, 1, &ev), 0);
    EXPECT_EQ(ev.kind, QN_EVENT_DATA);
    EXPECT_EQ(ev.msg_id, 0x77);
    qn_poll_hint_t h{};
    // ready stays 1 after the data event was taken, so the failure is still queued behind it.
    ASSERT_EQ(qn_poll_get_hint(&end.ctx, 1, &h), 0);
    EXPECT_EQ(h.ready, 1u);
    // Releasing the data event lets the queued failure come out of the next poll.
    qn_event_release(&end.ctx, &ev);
    ASSERT_EQ(qn_poll(&end.ctx, 1, &ev), 0);
    EXPECT_EQ(ev.kind, QN_EVENT_TX_FAILED);
    EXPECT_EQ(ev.tx_id, id);
    qn_tx_result_t r{};
    ASSERT_EQ(qn_tx_take(&end.ctx, id, &r), 0);
    EXPECT_EQ(r.error, -38);
    EXPECT_EQ(qn_poll(&end.ctx, 2, &ev), -13);
}

// An acknowledgement waits while a data frame is with the sink (one token is remembered), and
// keeps its buffer while an asynchronous write borrows it.
TEST_F(TxFixture, AckNeverSharesTheSinkWithADataFrame) {
    end.sink.default_result = QN_SINK_IN_FLIGHT;
    uint32_t id = 0;
    ASSERT_EQ(qn_send_reliable(ctx(), 3, "x", 1, 0, &id), 0);
    const uint32_t data_token = end.sink.last_token();
    // A reliable data frame from kPeer with sequence 11 arrives while our own frame is still at
    // the sink.
    feed(wire_frame(end.config, QN_FRAME_DATA, 1, 0x20, kPeer, 11, {1}));
    qn_event_t ev{};
    ASSERT_EQ(qn_poll(ctx(), 1, &ev), 0);
    EXPECT_EQ(ev.kind, QN_EVENT_RELIABLE_DATA);
    EXPECT_EQ(ev.peer_session, kPeer);
    qn_event_release(ctx(), &ev);
    EXPECT_EQ(end.sink.offered.size(), 1u);  // ACK held back
    EXPECT_EQ(qn_poll(ctx(), 2, &ev), -13);
    EXPECT_EQ(end.sink.offered.size(), 1u);

    // The data write completes: now the ACK goes, and it is the sink's latest token.
    ASSERT_EQ(qn_tx_complete(ctx(), data_token, 0), 0);
    ASSERT_EQ(end.sink.offered.size(), 2u);
    const Bytes ack = end.sink.offered.back().frame;
    // The acknowledgement echoes the peer's session and sequence, and matches one built by hand
    // byte for byte.
    Bytes want = wire_frame(end.config, QN_FRAME_ACK, 0, 0, kPeer, 11);
    EXPECT_EQ(ack, want);
    const uint32_t ack_token = end.sink.last_token();

    // While the ACK is with the sink: sends are busy, a second reliable frame is delivered but its
    // ACK is not built over the borrowed buffer, and the timer does not retransmit.
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, "y", 1), -30);
    // A snapshot of the acknowledgement bytes the sink is still borrowing, so the test can check
    // that receiving the second frame leaves them untouched.
    const Bytes before(end.ack_frame.begin(), end.ack_frame.begin() + static_cast<long>(ack.size()));
    feed(wire_frame(end.config, QN_FRAME_DATA, 1, 0x20, kPeer, 12, {2}));
    ASSERT_EQ(qn_poll(ctx(), 100, &ev), -13);  // reception waits for the ACK to finish
    EXPECT_EQ(Bytes(end.ack_frame.begin(), end.ack_frame.begin() + static_cast<long>(ack.size())),
              before);
    EXPECT_EQ(end.sink.offered.size(), 2u);

    // The data token was used up by its completion and is stale now.
    EXPECT_EQ(qn_tx_complete(ctx(), data_token, 0), -36);
    ASSERT_EQ(qn_tx_complete(ctx(), ack_token, 0), 0);
    // From here the sink writes at once, so the acknowledgement for sequence 12 is offered during
    // this poll and is the last frame recorded.
    end.sink.default_result = QN_SINK_WRITTEN;
    ASSERT_EQ(qn_poll(ctx(), 101, &ev), 0);
    EXPECT_EQ(ev.kind, QN_EVENT_RELIABLE_DATA);
    EXPECT_EQ(ev.len, 1u);
    EXPECT_EQ(ev.payload[0], 2);
    qn_event_release(ctx(), &ev);
    EXPECT_EQ(end.sink.offered.back().frame, wire_frame(end.config, QN_FRAME_ACK, 0, 0, kPeer, 12));
}

TEST_F(TxFixture, FailedAckWriteIsReportedAndDropped) {
    feed(wire_frame(end.config, QN_FRAME_DATA, 1, 0x20, kPeer, 1, {1}));
    // The acknowledgement is offered after the sink is switched to IN_FLIGHT, so its write stays
    // outstanding.
    end.sink.default_result = QN_SINK_IN_FLIGHT;
    qn_event_t ev{};
    ASSERT_EQ(qn_poll(ctx(), 1, &ev), 0);
    qn_event_release(ctx(), &ev);
    // A failed acknowledgement write makes qn_tx_complete return -38, whereas failed data writes
    // above returned 0 and left the outcome to the slot.
    EXPECT_EQ(qn_tx_complete(ctx(), end.sink.last_token(), -38), -38);
    end.sink.default_result = QN_SINK_WRITTEN;
    EXPECT_EQ(qn_send_unreliable(ctx(), 1, "y", 1), 0);  // the slot is free again
}

}  // namespace
