// Outbox: replacement by message id, round-robin hand-out, completions and refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "link/qn_outbox.h"

namespace {

// Checks the outbox, which keeps at most one pending message per message id and hands out one at a
// time. A submit for an id already held replaces its bytes and takes a new serial. acquire_copy
// copies the next pending slot, searching round robin from after the last slot served, and leaves
// it in flight. complete then ends it as sent, retried or dropped, and the item's slot and serial
// must match. The Outbox helper sizes the data area as count * slot size and passes the serial
// base through. acquire returns the first copied byte so tests can tell items apart by their fill
// byte.
struct Outbox {
    explicit Outbox(uint16_t count = 8, uint16_t size = 512, uint64_t base = 0)
        : slots(count), data(static_cast<size_t>(count) * size) {
        qn_outbox_config_t cfg{slots.data(), count, data.data(), data.size(), size, base};
        EXPECT_EQ(qn_outbox_init(&box, &cfg), 0);
    }

    int submit(uint16_t id, uint8_t fill, size_t len = 4, bool* replaced = nullptr) {
        std::vector<uint8_t> bytes(len, fill);
        return qn_outbox_submit_latest(&box, id, bytes.data(), len, replaced);
    }

    // Acquires the next item; returns its first byte (or -rc on failure).
    int acquire(qn_outbox_item_t& item, size_t cap = 512) {
        // The buffer is at least one byte so its pointer is valid even when the capacity is 0. An
        // empty item returns 0, the same value as an item filled with 0.
        std::vector<uint8_t> buf(cap == 0 ? 1 : cap, 0xEE);
        const int rc = qn_outbox_acquire_copy(&box, buf.data(), cap, &item);
        if (rc != 0) return rc;
        return item.length == 0 ? 0 : buf[0];
    }

    qn_outbox_stats_t stats() const {
        qn_outbox_stats_t s{};
        EXPECT_EQ(qn_outbox_get_stats(&box, &s), 0);
        return s;
    }

    std::vector<qn_outbox_slot_t> slots;
    std::vector<uint8_t> data;
    qn_outbox_t box{};
};

TEST(OutboxInit, RejectsBadConfigurations) {
    std::array<qn_outbox_slot_t, 4> slots{};
    std::array<uint8_t, 64> data{};
    struct Case {
        const char* what;
        qn_outbox_config_t cfg;
    } cases[] = {
        {"null slots", {nullptr, 4, data.data(), 64, 16, 0}},
        {"zero count", {slots.data(), 0, data.data(), 64, 16, 0}},
        {"null data", {slots.data(), 4, nullptr, 64, 16, 0}},
        {"zero slot size", {slots.data(), 4, data.data(), 64, 0, 0}},
        {"data too small", {slots.data(), 4, data.data(), 63, 16, 0}},
    };
    qn_outbox_t box{};
    for (const auto& c : cases) EXPECT_EQ(qn_outbox_init(&box, &c.cfg), -1) << c.what;
    EXPECT_EQ(qn_outbox_init(&box, nullptr), -1);
    EXPECT_EQ(qn_outbox_init(nullptr, &cases[0].cfg), -1);
    // Not initialised: the tag does not match.
    uint8_t b = 0;
    qn_outbox_item_t item{};
    qn_outbox_stats_t st{};
    // A zeroed, uninitialised box fails every call with -2.
    EXPECT_EQ(qn_outbox_submit_latest(&box, 1, &b, 1, nullptr), -2);
    EXPECT_EQ(qn_outbox_acquire_copy(&box, &b, 1, &item), -2);
    EXPECT_EQ(qn_outbox_complete(&box, &item, 0), -2);
    EXPECT_EQ(qn_outbox_reset(&box, nullptr), -2);
    EXPECT_EQ(qn_outbox_get_stats(&box, &st), -2);
    qn_outbox_config_t exact{slots.data(), 4, data.data(), 64, 16, 0};
    EXPECT_EQ(qn_outbox_init(&box, &exact), 0);
}

TEST(Outbox, SubmitArgumentChecks) {
    Outbox o;
    bool replaced = true;
    EXPECT_EQ(qn_outbox_submit_latest(&o.box, 0, "x", 1, &replaced), -1);
    // Even a refused submit resets the replaced flag to false.
    EXPECT_FALSE(replaced);
    EXPECT_EQ(o.submit(1, 0, 513), -1);  // above the slot size
    EXPECT_EQ(qn_outbox_submit_latest(&o.box, 1, nullptr, 1, nullptr), -1);
    // A null pointer is refused only when bytes are expected: a zero-length message with no data
    // is accepted and takes a slot.
    EXPECT_EQ(qn_outbox_submit_latest(&o.box, 1, nullptr, 0, nullptr), 0);  // empty message
    EXPECT_EQ(o.submit(2, 0, 512), 0);
    EXPECT_EQ(o.stats().pending, 2);
}

TEST(Outbox, FullRefusesNewIdsButAcceptsReplacements) {
    Outbox o;
    for (uint16_t id = 1; id <= 8; ++id) ASSERT_EQ(o.submit(id, static_cast<uint8_t>(id)), 0);
    // With all eight slots holding other ids, a new id has no room and counts one full. A
    // replacement for id 1 below still succeeds because it reuses that id's slot.
    EXPECT_EQ(o.submit(9, 9), -35);
    EXPECT_EQ(o.stats().full, 1u);
    bool replaced = false;
    EXPECT_EQ(o.submit(1, 0x11, 4, &replaced), 0);
    EXPECT_TRUE(replaced);
    auto st = o.stats();
    // Eight first submits plus one replacement make 9. The refused id 9 is not counted as
    // submitted.
    EXPECT_EQ(st.submitted, 9u);
    EXPECT_EQ(st.replaced, 1u);
    EXPECT_EQ(st.pending, 8);
}

TEST(Outbox, OnlyTheNewestValueOfAnIdIsSent) {
    Outbox o;
    ASSERT_EQ(o.submit(5, 0xA1), 0);
    ASSERT_EQ(o.submit(5, 0xA2), 0);
    qn_outbox_item_t item{};
    EXPECT_EQ(o.acquire(item), 0xA2);
    EXPECT_EQ(item.msg_id, 5);
    EXPECT_EQ(item.length, 4u);
    // Each submit, including a replacement, takes the next serial after the base: 1 and then 2.
    EXPECT_EQ(item.serial, 2u);  // serial base 0: the second item carries 2
    ASSERT_EQ(qn_outbox_complete(&o.box, &item, QN_OUTBOX_SENT), 0);
    EXPECT_EQ(o.acquire(item), -13);
    EXPECT_EQ(o.stats().sent, 1u);
    EXPECT_EQ(o.stats().pending, 0);
}

TEST(Outbox, ReplacementWhileInFlightMakesTheCompletionStale) {
    Outbox o;
    ASSERT_EQ(o.submit(7, 1), 0);
    qn_outbox_item_t item{};
    ASSERT_EQ(o.acquire(item), 1);
    ASSERT_EQ(o.submit(7, 2), 0);
    // The in-flight copy carried the old value, so its completion is counted stale. The slot stays
    // pending with value 2 and is handed out again from the same slot.
    ASSERT_EQ(qn_outbox_complete(&o.box, &item, QN_OUTBOX_SENT), 0);
    EXPECT_EQ(o.stats().stale, 1u);
    EXPECT_EQ(o.stats().pending, 1);
    qn_outbox_item_t next{};
    EXPECT_EQ(o.acquire(next), 2);
    EXPECT_EQ(next.slot, item.slot);
}

TEST(Outbox, RetryOffersTheSameSlotAgain) {
    Outbox o;
    ASSERT_EQ(o.submit(1, 1), 0);
    ASSERT_EQ(o.submit(2, 2), 0);
    qn_outbox_item_t item{};
    ASSERT_EQ(o.acquire(item), 1);
    ASSERT_EQ(qn_outbox_complete(&o.box, &item, QN_OUTBOX_RETRY), 0);
    qn_outbox_item_t again{};
    // A retried item is offered again at once, before slot 1 (id 2), with an unchanged serial.
    ASSERT_EQ(o.acquire(again), 1);
    EXPECT_EQ(again.slot, item.slot);
    EXPECT_EQ(again.serial, item.serial);
    EXPECT_EQ(o.stats().retried, 1u);
}

TEST(Outbox, SlotsAreServedRoundRobin) {
    Outbox o;
    for (uint16_t id = 1; id <= 4; ++id) ASSERT_EQ(o.submit(id, static_cast<uint8_t>(id)), 0);
    qn_outbox_item_t item{};
    // Serve slots 0, 1, 2 in turn.
    for (int expect = 1; expect <= 3; ++expect) {
        ASSERT_EQ(o.acquire(item), expect);
        ASSERT_EQ(qn_outbox_complete(&o.box, &item, QN_OUTBOX_SENT), 0);
    }
    // Slot 0 gets a new item, but the search starts after slot 2.
    ASSERT_EQ(o.submit(9, 9), 0);
    // The new id fills the first free slot, slot 0.
    EXPECT_EQ(o.slots[0].msg_id, 9);
    ASSERT_EQ(o.acquire(item), 4);
    ASSERT_EQ(qn_outbox_complete(&o.box, &item, QN_OUTBOX_DROPPED), 0);
    // The drop empties slot 3, and the search wraps to slot 0.
    ASSERT_EQ(o.acquire(item), 9);  // wraps around
    EXPECT_EQ(o.stats().dropped, 1u);
}

TEST(Outbox, AcquireAndCompleteRefusals) {
    Outbox o(8, 512);
    ASSERT_EQ(o.submit(3, 3, 200), 0);
    qn_outbox_item_t item{};
    // 200 bytes do not fit in 100, so the acquire fails and leaves the item pending and uncounted.
    EXPECT_EQ(o.acquire(item, 100), -12);
    EXPECT_EQ(o.stats().pending, 1);
    EXPECT_EQ(o.stats().acquired, 0u);
    uint8_t buf[512];
    EXPECT_EQ(qn_outbox_acquire_copy(&o.box, nullptr, 512, &item), -1);
    EXPECT_EQ(qn_outbox_acquire_copy(&o.box, buf, 512, nullptr), -1);
    // Nothing in flight yet.
    EXPECT_EQ(qn_outbox_complete(&o.box, &item, 0), -33);
    ASSERT_EQ(o.acquire(item), 3);
    // Only one item may be in flight: a second acquire gets -30 until the first is completed.
    EXPECT_EQ(qn_outbox_acquire_copy(&o.box, buf, 512, &item), -30);

    qn_outbox_item_t bad = item;
    bad.slot = 8;
    // An out-of-range slot and an unknown status value count as bad arguments (-1). A slot or
    // serial that is valid but does not match the in-flight item gets -33.
    EXPECT_EQ(qn_outbox_complete(&o.box, &bad, 0), -1);
    EXPECT_EQ(qn_outbox_complete(&o.box, &item, 3), -1);
    EXPECT_EQ(qn_outbox_complete(&o.box, nullptr, 0), -1);
    bad = item;
    bad.serial += 1;
    EXPECT_EQ(qn_outbox_complete(&o.box, &bad, 0), -33);
    bad = item;
    bad.slot = static_cast<uint16_t>(item.slot + 1);
    EXPECT_EQ(qn_outbox_complete(&o.box, &bad, 0), -33);

    EXPECT_EQ(qn_outbox_reset(&o.box, nullptr), -30);
    ASSERT_EQ(qn_outbox_complete(&o.box, &item, QN_OUTBOX_RETRY), 0);
    EXPECT_EQ(qn_outbox_complete(&o.box, &item, QN_OUTBOX_SENT), -33);  // already completed
    ASSERT_EQ(o.submit(4, 4), 0);
    uint16_t discarded = 0;
    ASSERT_EQ(qn_outbox_reset(&o.box, &discarded), 0);
    // The retried id 3 and the new id 4 are both pending, so the reset discards 2.
    EXPECT_EQ(discarded, 2);
    EXPECT_EQ(o.stats().pending, 0);
    EXPECT_EQ(o.stats().resets, 1u);
    EXPECT_EQ(o.acquire(item), -13);
}

TEST(Outbox, SerialsSkipZero) {
    // Starting at UINT64_MAX, the next serial would wrap to 0, which is skipped, so the first item
    // carries 1.
    Outbox o(2, 16, UINT64_MAX);
    ASSERT_EQ(o.submit(1, 1), 0);
    qn_outbox_item_t item{};
    ASSERT_EQ(o.acquire(item), 1);
    EXPECT_EQ(item.serial, 1u);
}

}  // namespace
