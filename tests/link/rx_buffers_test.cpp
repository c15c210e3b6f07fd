// Receive byte ring (reservations, DMA claims, the consumer side) and the receive unit queue.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "link/quillnet.h"
#include "tests/support/link_wire.h"

namespace {

using veltor::test::Bytes;

// An eight-byte ring whose bytes start as 0xEE, set up fresh before each test.
struct Ring : testing::Test {
    Bytes storage = Bytes(8, 0xEE);
    qn_rx_ring_t ring{};
    void SetUp() override { ASSERT_EQ(qn_rx_ring_init(&ring, storage.data(), storage.size()), 0); }

    // Puts the ring at the given positions through its own operations: n bytes committed and
    // consumed move both positions, then `fill` bytes are committed.
    void place(uint32_t pos, size_t fill) {
        // The ring starts empty and each pass commits and consumes one byte, so it stays empty
        // while the write position, the low 32 bits of positions, moves one step at a time to pos.
        while (qn_rx_ring_readable(&ring) == 0 && (ring.positions & 0xFFFFFFFFu) != pos) {
            qn_rx_span_t s{};
            ASSERT_EQ(qn_rx_ring_producer_reserve(&ring, &s), 0);
            ASSERT_EQ(qn_rx_ring_producer_commit(&ring, 1), 0);
            ASSERT_EQ(qn_rx_ring_consumer_consume(&ring, 1), 0);
        }
        write(Bytes(fill, 0x11));
    }
    // Loops because one reservation can end at the physical end of storage and so be shorter than
    // the data.
    void write(const Bytes& b) {
        size_t done = 0;
        while (done < b.size()) {
            qn_rx_span_t s{};
            ASSERT_EQ(qn_rx_ring_producer_reserve(&ring, &s), 0);
            ASSERT_GT(s.len, 0u);
            const size_t n = std::min(s.len, b.size() - done);
            std::memcpy(s.data, b.data() + done, n);
            ASSERT_EQ(qn_rx_ring_producer_commit(&ring, n), 0);
            done += n;
        }
    }
    // Copies everything readable from offset 0 without consuming it.
    Bytes read_all() {
        Bytes out(qn_rx_ring_readable(&ring));
        EXPECT_EQ(qn_rx_ring_consumer_copy(&ring, 0, out.data(), out.size()), 0);
        return out;
    }
    // positions packs the read position in its upper 32 bits and the write position in its lower
    // 32.
    uint32_t read_pos() const { return static_cast<uint32_t>(ring.positions >> 32); }
    uint32_t write_pos() const { return static_cast<uint32_t>(ring.positions); }
};

TEST(RingInit, Arguments) {
    qn_rx_ring_t r{};
    uint8_t buf[4];
    // A null ring, null storage, zero size or SIZE_MAX is refused. The storage size for 275 bytes
    // is exactly 275, with nothing added.
    EXPECT_EQ(qn_rx_ring_init(nullptr, buf, 4), -1);
    EXPECT_EQ(qn_rx_ring_init(&r, nullptr, 4), -1);
    EXPECT_EQ(qn_rx_ring_init(&r, buf, 0), -1);
    EXPECT_EQ(qn_rx_ring_init(&r, buf, static_cast<size_t>(-1)), -1);
    EXPECT_EQ(qn_rx_ring_storage_size(275), 275u);
    // A ring without storage: producer and consumer answer -2, queries 0.
    qn_rx_span_t s{};
    // The ring left zeroed by the failed inits: operations give -2, counts read 0, and an overflow
    // note is dropped.
    EXPECT_EQ(qn_rx_ring_producer_reserve(&r, &s), -2);
    EXPECT_EQ(qn_rx_ring_producer_commit(&r, 0), -2);
    qn_rx_dma_region_t d{};
    EXPECT_EQ(qn_rx_ring_dma_claim(&r, 4, &d), -2);
    EXPECT_EQ(qn_rx_ring_readable(&r), 0u);
    EXPECT_EQ(qn_rx_ring_consumer_take_overflow(&r), 0u);
    qn_rx_ring_producer_note_overflow(&r);
    EXPECT_FALSE(qn_rx_ring_consumer_overflow_pending(&r));
    size_t off = 0;
    EXPECT_EQ(qn_rx_ring_consumer_find(&r, 0, &off), -2);
    EXPECT_EQ(qn_rx_ring_consumer_consume(&r, 0), -2);
}

TEST_F(Ring, ReserveCommitAndFull) {
    qn_rx_span_t s{};
    ASSERT_EQ(qn_rx_ring_producer_reserve(&ring, &s), 0);
    EXPECT_EQ(s.data, storage.data());
    EXPECT_EQ(s.len, 8u);
    qn_rx_span_t again{};
    // Only one reservation may be open at a time, and a commit larger than the reservation is
    // refused with -1.
    EXPECT_EQ(qn_rx_ring_producer_reserve(&ring, &again), -33);
    EXPECT_EQ(qn_rx_ring_producer_commit(&ring, 9), -1);
    std::memset(s.data, 0x22, 8);
    ASSERT_EQ(qn_rx_ring_producer_commit(&ring, 8), 0);
    EXPECT_EQ(qn_rx_ring_producer_commit(&ring, 0), -33);  // nothing open
    EXPECT_EQ(qn_rx_ring_readable(&ring), 8u);
    // Full: the reservation is empty, and committing 0 closes it.
    ASSERT_EQ(qn_rx_ring_producer_reserve(&ring, &s), 0);
    EXPECT_EQ(s.len, 0u);
    ASSERT_EQ(qn_rx_ring_producer_commit(&ring, 0), 0);
    EXPECT_EQ(qn_rx_ring_readable(&ring), 8u);
    // Consuming more than the 8 readable bytes gives -13.
    EXPECT_EQ(qn_rx_ring_consumer_consume(&ring, 9), -13);
    ASSERT_EQ(qn_rx_ring_consumer_consume(&ring, 3), 0);
    // Reservation now runs to the physical end only.
    ASSERT_EQ(qn_rx_ring_producer_reserve(&ring, &s), 0);
    EXPECT_EQ(s.data, storage.data());  // write position 8 is index 0
    EXPECT_EQ(s.len, 3u);
    ASSERT_EQ(qn_rx_ring_producer_commit(&ring, 0), 0);
}

TEST_F(Ring, PositionsWrapAtTwiceTheCapacity) {
    // Walk the positions through 0..15 and back to 0; results agree at every step.
    const Bytes msg = {1, 2, 0, 3, 4};
    // 40 rounds of 5 bytes is 200 bytes, so the positions, which run modulo 16, wrap many times
    // and the written data crosses the physical end at many different offsets.
    for (int round = 0; round < 40; ++round) {
        write(msg);
        ASSERT_EQ(qn_rx_ring_readable(&ring), msg.size());
        EXPECT_EQ(read_all(), msg);
        size_t off = 99;
        ASSERT_EQ(qn_rx_ring_consumer_find(&ring, 0, &off), 0);
        // Find returns the position of the first matching byte counted from the read position, and
        // -13 when no byte matches.
        EXPECT_EQ(off, 2u);
        EXPECT_EQ(qn_rx_ring_consumer_find(&ring, 9, &off), -13);
        const qn_rx_span_t front = qn_rx_ring_consumer_peek(&ring);
        ASSERT_NE(front.data, nullptr);
        EXPECT_EQ(front.data[0], 1);
        // Peek returns only the contiguous front, so a message that wraps appears shorter than it
        // is.
        EXPECT_LE(front.len, msg.size());
        EXPECT_LT(read_pos(), 16u);
        ASSERT_EQ(qn_rx_ring_consumer_consume(&ring, msg.size()), 0);
    }
    const qn_rx_span_t none = qn_rx_ring_consumer_peek(&ring);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.len, 0u);
}

TEST_F(Ring, FindAndCopyAcrossThePhysicalEnd) {
    // Read and write both sit at 6, so four bytes fill indices 6 and 7 and then continue at 0.
    place(6, 0);
    write({0xA, 0xB, 0xC, 0x0});  // indices 6, 7, 0, 1
    size_t off = 0;
    ASSERT_EQ(qn_rx_ring_consumer_find(&ring, 0, &off), 0);
    EXPECT_EQ(off, 3u);
    ASSERT_EQ(qn_rx_ring_consumer_find(&ring, 0xC, &off), 0);
    EXPECT_EQ(off, 2u);
    // The contiguous front runs from index 6 to the physical end, which is 2 bytes.
    EXPECT_EQ(qn_rx_ring_consumer_peek(&ring).len, 2u);
    Bytes out(3);
    ASSERT_EQ(qn_rx_ring_consumer_copy(&ring, 1, out.data(), 3), 0);
    EXPECT_EQ(out, Bytes({0xB, 0xC, 0x0}));
    // Offset 2 plus 3 bytes exceeds the 4 readable, so the copy is refused. A null destination is
    // accepted only for zero bytes.
    EXPECT_EQ(qn_rx_ring_consumer_copy(&ring, 2, out.data(), 3), -13);
    EXPECT_EQ(qn_rx_ring_consumer_copy(&ring, 0, nullptr, 1), -1);
    EXPECT_EQ(qn_rx_ring_consumer_copy(&ring, 0, nullptr, 0), 0);
}

// On an empty ring a claim moves both positions from 6 forward to 8, which is index 0, so the
// claim gets 4 contiguous bytes instead of the 2 left at the tail.
TEST_F(Ring, DmaClaimRewindsAnEmptyRing) {
    place(6, 0);
    ASSERT_EQ(read_pos(), 6u);
    qn_rx_dma_region_t d{};
    ASSERT_EQ(qn_rx_ring_dma_claim(&ring, 4, &d), 0);
    EXPECT_EQ(d.data, storage.data());
    EXPECT_EQ(d.len, 4u);
    EXPECT_NE(d.claim_id, 0u);
    EXPECT_EQ(read_pos(), 8u);  // position "capacity" is the storage start
    EXPECT_EQ(write_pos(), 8u);
    std::memcpy(d.data, "\x01\x02\x03", 3);
    ASSERT_EQ(qn_rx_ring_dma_publish(&ring, &d, 0, 3), 0);
    ASSERT_EQ(qn_rx_ring_dma_finish(&ring, &d), 0);  // 1 unpublished byte given back
    EXPECT_EQ(read_all(), Bytes({1, 2, 3}));
    qn_rx_dma_region_t e{};
    // With 3 bytes readable at indices 0 to 2, the largest claim runs from index 3 to the end,
    // which is 5 bytes.
    ASSERT_EQ(qn_rx_ring_dma_claim(&ring, 8, &e), 0);
    EXPECT_EQ(e.data, storage.data() + 3);
    EXPECT_EQ(e.len, 5u);
}

// When data is readable the positions cannot move, so the claim is cut at the physical end: 2
// bytes at indices 6 and 7.
TEST_F(Ring, DmaClaimWithDataReadableTakesTheTail) {
    place(2, 4);  // read 2, write 6
    qn_rx_dma_region_t d{};
    ASSERT_EQ(qn_rx_ring_dma_claim(&ring, 4, &d), 0);
    EXPECT_EQ(d.data, storage.data() + 6);
    EXPECT_EQ(d.len, 2u);
    EXPECT_EQ(read_pos(), 2u);
}

// Publishing has to continue exactly where the last publish ended and stay inside the claim; 2
// plus 5 is past the 6 claimed bytes.
TEST_F(Ring, DmaPublishInOrderOnly) {
    qn_rx_dma_region_t d{};
    ASSERT_EQ(qn_rx_ring_dma_claim(&ring, 6, &d), 0);
    EXPECT_EQ(qn_rx_ring_dma_publish(&ring, &d, 2, 2), -33);  // offset ahead of what is published
    EXPECT_EQ(qn_rx_ring_readable(&ring), 0u);
    ASSERT_EQ(qn_rx_ring_dma_publish(&ring, &d, 0, 2), 0);
    EXPECT_EQ(qn_rx_ring_readable(&ring), 2u);  // readable at once
    EXPECT_EQ(qn_rx_ring_dma_publish(&ring, &d, 2, 5), -33);  // past the claim
    ASSERT_EQ(qn_rx_ring_dma_publish(&ring, &d, 2, 4), 0);
    EXPECT_EQ(qn_rx_ring_readable(&ring), 6u);
    qn_rx_dma_region_t bad = d;
    bad.claim_id = 0;
    // A claim id of 0 is refused as bad input. An id that matches no claim, or a claim already
    // finished, is refused with -33.
    EXPECT_EQ(qn_rx_ring_dma_publish(&ring, &bad, 6, 0), -1);
    bad.claim_id = d.claim_id + 1;
    EXPECT_EQ(qn_rx_ring_dma_finish(&ring, &bad), -33);
    ASSERT_EQ(qn_rx_ring_dma_finish(&ring, &d), 0);
    EXPECT_EQ(qn_rx_ring_dma_finish(&ring, &d), -33);
}

TEST_F(Ring, TwoDmaClaims) {
    qn_rx_dma_region_t a{}, b{}, c{};
    // The first claim takes 3 bytes, and the second gets the remaining 5 directly after it. A
    // third claim and a byte reservation are both refused while two claims are open.
    ASSERT_EQ(qn_rx_ring_dma_claim(&ring, 3, &a), 0);
    ASSERT_EQ(qn_rx_ring_dma_claim(&ring, 8, &b), 0);
    EXPECT_EQ(b.data, a.data + 3);  // the second follows the first
    EXPECT_EQ(b.len, 5u);           // room left after the first claim
    EXPECT_EQ(qn_rx_ring_dma_claim(&ring, 1, &c), -34);
    qn_rx_span_t s{};
    EXPECT_EQ(qn_rx_ring_producer_reserve(&ring, &s), -33);
    // Claims are published and finished oldest first, and the older claim must be fully published
    // before it can be finished.
    EXPECT_EQ(qn_rx_ring_dma_publish(&ring, &b, 0, 1), -33);  // the newer one first
    ASSERT_EQ(qn_rx_ring_dma_publish(&ring, &a, 0, 1), 0);
    EXPECT_EQ(qn_rx_ring_dma_finish(&ring, &a), -33);  // older, not fully published
    ASSERT_EQ(qn_rx_ring_dma_publish(&ring, &a, 1, 2), 0);
    ASSERT_EQ(qn_rx_ring_dma_finish(&ring, &a), 0);
    ASSERT_EQ(qn_rx_ring_dma_publish(&ring, &b, 0, 5), 0);
    ASSERT_EQ(qn_rx_ring_dma_finish(&ring, &b), 0);
    EXPECT_EQ(qn_rx_ring_readable(&ring), 8u);
    EXPECT_EQ(qn_rx_ring_dma_claim(&ring, 1, &c), -34);  // full
}

TEST_F(Ring, ReservationAndClaimsExcludeEachOther) {
    qn_rx_span_t s{};
    ASSERT_EQ(qn_rx_ring_producer_reserve(&ring, &s), 0);
    qn_rx_dma_region_t d{};
    // An open reservation blocks DMA claims, and abort with no claim open gives -33. A zero length
    // or a null region is refused with -1.
    EXPECT_EQ(qn_rx_ring_dma_claim(&ring, 1, &d), -34);
    EXPECT_EQ(qn_rx_ring_dma_abort(&ring), -33);
    ASSERT_EQ(qn_rx_ring_producer_commit(&ring, 0), 0);
    EXPECT_EQ(qn_rx_ring_dma_claim(&ring, 0, &d), -1);
    EXPECT_EQ(qn_rx_ring_dma_claim(&ring, 1, nullptr), -1);
}

TEST_F(Ring, DmaAbortNotesOneOverflow) {
    qn_rx_dma_region_t d{};
    ASSERT_EQ(qn_rx_ring_dma_claim(&ring, 4, &d), 0);
    ASSERT_EQ(qn_rx_ring_dma_publish(&ring, &d, 0, 2), 0);
    EXPECT_FALSE(qn_rx_ring_consumer_overflow_pending(&ring));
    // Aborting a partly published claim records one overflow.
    ASSERT_EQ(qn_rx_ring_dma_abort(&ring), 0);
    EXPECT_TRUE(qn_rx_ring_consumer_overflow_pending(&ring));
    // Taking the overflows returns the count and clears it; producer notes add to the same count,
    // so two notes give 2.
    EXPECT_EQ(qn_rx_ring_consumer_take_overflow(&ring), 1u);
    EXPECT_EQ(qn_rx_ring_consumer_take_overflow(&ring), 0u);
    EXPECT_EQ(qn_rx_ring_dma_publish(&ring, &d, 2, 1), -33);  // the claim is gone
    qn_rx_ring_producer_note_overflow(&ring);
    qn_rx_ring_producer_note_overflow(&ring);
    EXPECT_EQ(qn_rx_ring_consumer_take_overflow(&ring), 2u);
}

// ---------------------------------------------------------------- unit queue

struct Units : testing::Test {
    // Unit queues need raw framing; with a 32-byte payload the smallest allowed unit is 48 bytes,
    // as InitChecks shows.
    qn_config_t cfg = [] {
        qn_config_t c = veltor::test::arm_config(3);
        c.framing = QN_FRAMING_RAW;
        c.max_payload = 32;
        return c;
    }();
    veltor::test::LinkEnd end{cfg};
    // Room for eight 48-byte units, 384 bytes.
    Bytes storage = Bytes(8 * 48);
    qn_ctx* ctx() { return &end.ctx; }
    int init(uint8_t slots, size_t unit = 48) {
        qn_rx_unit_queue_config_t q{storage.data(), storage.size(), unit, slots};
        return qn_rx_unit_queue_init(ctx(), &q);
    }
    // Claims exactly the data length, copies the data in, and commits all of it.
    int put(const Bytes& b) {
        qn_rx_unit_slot_t s{};
        int rc = qn_rx_unit_claim(ctx(), b.size(), &s);
        if (rc != 0) return rc;
        std::memcpy(s.data, b.data(), b.size());
        return qn_rx_unit_commit(ctx(), &s, b.size());
    }
    // Copies the oldest unit out before consuming it, because the slot is reused afterwards.
    Bytes take() {
        const qn_rx_span_t u = qn_rx_unit_consumer_peek(ctx());
        Bytes b(u.data, u.data + u.len);
        EXPECT_EQ(qn_rx_unit_consumer_consume(ctx()), 0);
        return b;
    }
};

TEST_F(Units, InitChecks) {
    qn_rx_unit_queue_config_t q{storage.data(), storage.size(), 48, 2};
    EXPECT_EQ(qn_rx_unit_queue_init(nullptr, &q), -1);
    EXPECT_EQ(qn_rx_unit_queue_init(ctx(), nullptr), -1);
    // Slot counts of 1 and 9 are refused, as is a unit size of 0. Eight 49-byte units need 392
    // bytes, more than the 384 provided.
    EXPECT_EQ(init(1), -1);
    EXPECT_EQ(init(9), -1);
    EXPECT_EQ(init(2, 0), -1);
    EXPECT_EQ(init(8, 49), -1);               // storage too small
    EXPECT_EQ(init(2, 47), -11);              // below a raw frame (32 + 16)
    // SIZE_MAX / 2 times 3 slots does not fit in size_t, so init refuses it.
    q.unit_size = SIZE_MAX / 2;
    q.slots = 3;
    EXPECT_EQ(qn_rx_unit_queue_init(ctx(), &q), -1);  // overflow
    EXPECT_EQ(init(2), 0);
    qn_ctx zero{};
    q = {storage.data(), storage.size(), 48, 2};
    // A zero-initialised context gives -2. A link using the default framing of arm_config gives
    // -3.
    EXPECT_EQ(qn_rx_unit_queue_init(&zero, &q), -2);
    veltor::test::LinkEnd cobs(veltor::test::arm_config(4));
    EXPECT_EQ(qn_rx_unit_queue_init(&cobs.ctx, &q), -3);
}

TEST_F(Units, TwoSlotsFillAndDrain) {
    qn_rx_unit_slot_t s{};
    // Before the queue is set up, a claim gives -2. On an empty queue, consume gives -13.
    EXPECT_EQ(qn_rx_unit_claim(ctx(), 4, &s), -2);  // not set up yet
    ASSERT_EQ(init(2), 0);
    EXPECT_FALSE(qn_rx_unit_consumer_has_data(ctx()));
    EXPECT_EQ(qn_rx_unit_consumer_consume(ctx()), -13);
    ASSERT_EQ(put({1, 2}), 0);
    ASSERT_EQ(put({3}), 0);
    // With both slots full the third put is refused, and taking one unit frees a slot for it.
    // Units come out in the order they went in.
    EXPECT_EQ(put({4}), -34);
    EXPECT_TRUE(qn_rx_unit_consumer_has_data(ctx()));
    EXPECT_EQ(take(), Bytes({1, 2}));
    ASSERT_EQ(put({4}), 0);
    EXPECT_EQ(take(), Bytes({3}));
    EXPECT_EQ(take(), Bytes({4}));
    EXPECT_EQ(qn_rx_unit_consumer_peek(ctx()).data, nullptr);
}

TEST_F(Units, ClaimCommitAbortRules) {
    ASSERT_EQ(init(3), 0);
    qn_rx_unit_slot_t s{}, t{};
    // Zero bytes, or more than the 48-byte unit, is refused. Only one claim may be open, so the
    // second gets -30.
    EXPECT_EQ(qn_rx_unit_claim(ctx(), 0, &s), -1);
    EXPECT_EQ(qn_rx_unit_claim(ctx(), 49, &s), -11);
    ASSERT_EQ(qn_rx_unit_claim(ctx(), 10, &s), 0);
    EXPECT_EQ(s.len, 10u);
    EXPECT_EQ(qn_rx_unit_claim(ctx(), 10, &t), -30);
    // A failed commit leaves the claim open, which is why the abort below still succeeds.
    EXPECT_EQ(qn_rx_unit_commit(ctx(), &s, 0), -1);   // keeps the claim open
    EXPECT_EQ(qn_rx_unit_commit(ctx(), &s, 11), -1);  // above the claimed length
    qn_rx_unit_slot_t other = s;
    other.claim_id += 1;
    // Both the claim id and the data pointer must match the open claim; a mismatch, or a second
    // abort, gives -36.
    EXPECT_EQ(qn_rx_unit_commit(ctx(), &other, 1), -36);
    other = s;
    other.data += 1;
    EXPECT_EQ(qn_rx_unit_abort(ctx(), &other), -36);
    ASSERT_EQ(qn_rx_unit_abort(ctx(), &s), 0);
    EXPECT_EQ(qn_rx_unit_abort(ctx(), &s), -36);
    EXPECT_FALSE(qn_rx_unit_consumer_has_data(ctx()));
}

// Slot numbers that do not divide 2^32 keep consecutive units in consecutive slots when the
// 32-bit counts wrap.
TEST_F(Units, OrderSurvivesTheCountWrap) {
    // Every slot count here is odd or 6, so none is a power of two. Each pass re-initialises the
    // queue before setting the counts.
    for (uint8_t slots : {3, 5, 6, 7}) {
        ASSERT_EQ(init(slots), 0);
        // Counts just below the wrap (running 2^32 units through would take far too long).
        ctx()->rx_units.write_count = 0xFFFFFFFDu;
        ctx()->rx_units.read_count = 0xFFFFFFFDu;
        // Put i stores {i, i+1}. Every second put is followed by two takes, so at most two units
        // are ever queued. Starting at 0xFFFFFFFD, the counts wrap to 0 after the third put.
        for (uint8_t i = 0; i < 20; ++i) {
            ASSERT_EQ(put({i, static_cast<uint8_t>(i + 1)}), 0);
            if (i % 2 == 1) {
                EXPECT_EQ(take(), Bytes({static_cast<uint8_t>(i - 1), i}));
                EXPECT_EQ(take(), Bytes({i, static_cast<uint8_t>(i + 1)}));
            }
        }
        EXPECT_FALSE(qn_rx_unit_consumer_has_data(ctx()));
    }
}

TEST(ContextForwards, FramingAndState) {
    qn_config_t raw = veltor::test::arm_config(2);
    raw.framing = QN_FRAMING_RAW;
    veltor::test::LinkEnd r(raw);
    qn_rx_span_t s{};
    qn_rx_dma_region_t d{};
    // On a raw-framing link every byte-ring and DMA call gives -3, and an overflow note is
    // ignored.
    EXPECT_EQ(qn_rx_reserve(&r.ctx, &s), -3);
    EXPECT_EQ(qn_rx_commit(&r.ctx, 0), -3);
    EXPECT_EQ(qn_rx_dma_claim(&r.ctx, 1, &d), -3);
    EXPECT_EQ(qn_rx_dma_publish(&r.ctx, &d, 0, 0), -3);
    EXPECT_EQ(qn_rx_dma_finish(&r.ctx, &d), -3);
    EXPECT_EQ(qn_rx_dma_abort(&r.ctx), -3);
    qn_rx_note_overflow(&r.ctx);  // nothing happens
    qn_ctx zero{};
    EXPECT_EQ(qn_rx_reserve(&zero, &s), -2);
    EXPECT_EQ(qn_rx_reserve(nullptr, &s), -1);
    // With a null region, publish on a zeroed context gives -1 rather than -2.
    EXPECT_EQ(qn_rx_dma_publish(&zero, nullptr, 0, 0), -1);
    veltor::test::LinkEnd c(veltor::test::arm_config(3));
    ASSERT_EQ(qn_rx_reserve(&c.ctx, &s), 0);
    // On a link with byte framing an empty ring reserves its whole storage, and an overflow note
    // lands on the context's receive ring.
    EXPECT_EQ(s.len, c.rx_ring.size());
    ASSERT_EQ(qn_rx_commit(&c.ctx, 0), 0);
    qn_rx_note_overflow(&c.ctx);
    EXPECT_TRUE(qn_rx_ring_consumer_overflow_pending(&c.ctx.rx_ring));
}

}  // namespace
