// Latest-value slots: layout, hand-over rules, misuse refusals, and one writer against one reader
// on real threads.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "link/qn_latest.h"

namespace {

// Checks the triple-buffered latest-value slot: the storage size and stride it requires, how init
// validates storage, how claim, publish, acquire and release pass buffers between one writer and
// one reader, and how misused handles are refused and counted. Slot builds a ready slot for each
// test. It asks qn_latest_requirements for the size, over-allocates by the alignment and rounds
// the pointer up, so the storage is aligned whatever the vector returns. For example, address
// 0x1003 with alignment 8 becomes 0x1008. The mask only works for a power-of-two alignment.
// publish and value_of move a uint32_t through the first four bytes of a buffer.
struct Slot {
    explicit Slot(size_t value_size = 16, size_t alignment = 8, uint32_t base = 0)
        : layout{value_size, alignment, base} {
        qn_latest_requirements_t req{};
        EXPECT_EQ(qn_latest_requirements(&layout, &req), 0);
        mem.resize(req.storage_size + alignment);
        auto p = reinterpret_cast<uintptr_t>(mem.data());
        p = (p + alignment - 1) & ~(uintptr_t{alignment} - 1);
        storage = {reinterpret_cast<uint8_t*>(p), req.storage_size};
        EXPECT_EQ(qn_latest_init(&slot, &layout, &storage), 0);
    }

    void publish(uint32_t value) {
        qn_latest_write_t w{};
        ASSERT_EQ(qn_latest_write_claim(&slot, &w), 0);
        std::memcpy(w.data, &value, sizeof value);
        ASSERT_EQ(qn_latest_write_publish(&slot, &w), 0);
    }

    qn_latest_stats_t stats() const {
        qn_latest_stats_t s{};
        EXPECT_EQ(qn_latest_get_stats(&slot, &s), 0);
        return s;
    }

    qn_latest_layout_t layout;
    std::vector<uint8_t> mem;
    qn_latest_storage_t storage{};
    qn_latest_t slot{};
};

uint32_t value_of(const qn_latest_read_t& r) {
    uint32_t v;
    std::memcpy(&v, r.data, sizeof v);
    return v;
}

TEST(LatestRequirements, SizesAndRejections) {
    struct Case {
        size_t size, align;
        int rc;
        size_t storage, stride;
    } cases[] = {
        {272, 8, 0, 816, 272},
        {140, 4, 0, 420, 140},
        {76, 4, 0, 228, 76},
        {10, 8, 0, 48, 16},
        {1, 1, 0, 3, 1},
        {10, 12, -1, 0, 0},
        {10, 0, -1, 0, 0},
        {0, 8, -1, 0, 0},
        {SIZE_MAX, 8, -1, 0, 0},             // rounding up overflows
        {SIZE_MAX / 3 + 1, 1, -1, 0, 0},    // three buffers overflow
    };
    for (const auto& c : cases) {
        qn_latest_layout_t layout{c.size, c.align, 0};
        // Prefilled with nonzero values, so the checks below prove that a refusal zeroes every
        // output field.
        qn_latest_requirements_t req{1, 1, 1};
        EXPECT_EQ(qn_latest_requirements(&layout, &req), c.rc) << c.size << "/" << c.align;
        EXPECT_EQ(req.storage_size, c.storage);
        EXPECT_EQ(req.stride, c.stride);
        EXPECT_EQ(req.buffer_count, c.rc == 0 ? 3u : 0u);
    }
    qn_latest_layout_t layout{16, 8, 0};
    EXPECT_EQ(qn_latest_requirements(&layout, nullptr), -1);
    qn_latest_requirements_t req{};
    EXPECT_EQ(qn_latest_requirements(nullptr, &req), -1);
}

TEST(LatestInit, ChecksStorage) {
    alignas(16) uint8_t mem[128];
    qn_latest_layout_t layout{16, 8, 0};
    qn_latest_t slot{};
    // 48 is exactly three 16-byte buffers, so 47 is one byte short and gets the distinct -11. The
    // misaligned storage has enough bytes but starts 4 bytes past a 16-aligned address, which
    // breaks the alignment of 8.
    qn_latest_storage_t ok{mem, 48};
    qn_latest_storage_t small{mem, 47};
    qn_latest_storage_t misaligned{mem + 4, 64};
    qn_latest_storage_t null_data{nullptr, 48};
    EXPECT_EQ(qn_latest_init(nullptr, &layout, &ok), -1);
    EXPECT_EQ(qn_latest_init(&slot, nullptr, &ok), -1);
    EXPECT_EQ(qn_latest_init(&slot, &layout, nullptr), -1);
    EXPECT_EQ(qn_latest_init(&slot, &layout, &null_data), -1);
    EXPECT_EQ(qn_latest_init(&slot, &layout, &small), -11);
    EXPECT_EQ(qn_latest_init(&slot, &layout, &misaligned), -1);
    qn_latest_layout_t bad{16, 12, 0};
    EXPECT_EQ(qn_latest_init(&slot, &bad, &ok), -1);

    // The record may not lie inside the buffers it manages.
    alignas(8) uint8_t big[sizeof(qn_latest_t) + 64];
    auto* inside = reinterpret_cast<qn_latest_t*>(big);
    qn_latest_storage_t overlapping{big, sizeof big};
    // The record is placed at the very start of the storage block, so the two overlap.
    EXPECT_EQ(qn_latest_init(inside, &layout, &overlapping), -1);

    // Nothing initialised yet: every operation sees the wrong tag.
    qn_latest_write_t w{};
    qn_latest_read_t r{};
    qn_latest_stats_t s{};
    EXPECT_EQ(qn_latest_write_claim(&slot, &w), -2);
    EXPECT_EQ(qn_latest_read_acquire(&slot, &r), -2);
    EXPECT_EQ(qn_latest_reset(&slot), -2);
    EXPECT_EQ(qn_latest_get_stats(&slot, &s), -2);
    // Once init succeeds on the same zeroed record, the claim that returned -2 above now works.
    EXPECT_EQ(qn_latest_init(&slot, &layout, &ok), 0);
    EXPECT_EQ(qn_latest_write_claim(&slot, &w), 0);
}

TEST(Latest, AcquireBeforePublishIsEmpty) {
    Slot s;
    qn_latest_read_t r{};
    // A failed acquire clears the data pointer and counts an empty read rather than an acquired
    // one.
    EXPECT_EQ(qn_latest_read_acquire(&s.slot, &r), -13);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(s.stats().empty, 1u);
    EXPECT_EQ(s.stats().acquired, 0u);
}

TEST(Latest, SequencesStartAfterTheBase) {
    // Base 1: the first publish carries sequence 2, and each later one adds one.
    Slot s(16, 8, 1);
    qn_latest_read_t r{};
    s.publish(10);
    ASSERT_EQ(qn_latest_read_acquire(&s.slot, &r), 0);
    EXPECT_EQ(r.sequence, 2u);
    EXPECT_EQ(value_of(r), 10u);
    ASSERT_EQ(qn_latest_read_release(&s.slot, &r), 0);
    s.publish(11);
    ASSERT_EQ(qn_latest_read_acquire(&s.slot, &r), 0);
    EXPECT_EQ(r.sequence, 3u);
    EXPECT_EQ(s.stats().sequence, 3u);
    // Acquired values are not fresh any more.
    ASSERT_EQ(qn_latest_read_release(&s.slot, &r), 0);
    EXPECT_EQ(qn_latest_read_acquire(&s.slot, &r), -13);
}

TEST(Latest, UnreadValueIsOverwritten) {
    Slot s;
    s.publish(1);
    s.publish(2);
    auto st = s.stats();
    EXPECT_EQ(st.published, 2u);
    // Publishing 2 before anyone read 1 replaces the fresh value. The reader sees only 2, and its
    // sequence still shows that two publishes happened.
    EXPECT_EQ(st.overwritten, 1u);
    qn_latest_read_t r{};
    ASSERT_EQ(qn_latest_read_acquire(&s.slot, &r), 0);
    EXPECT_EQ(value_of(r), 2u);
    EXPECT_EQ(r.sequence, 2u);
}

TEST(Latest, WriterNeverGetsTheReadersBuffer) {
    Slot s;
    s.publish(1);
    qn_latest_read_t r{};
    ASSERT_EQ(qn_latest_read_acquire(&s.slot, &r), 0);
    // While the reader holds its buffer, any number of publishes cycle through the other two.
    for (uint32_t i = 2; i < 10; ++i) {
        qn_latest_write_t w{};
        ASSERT_EQ(qn_latest_write_claim(&s.slot, &w), 0);
        // Three buffers are enough for this: the reader holds one, the claim takes another, and
        // the last published value sits in the third. The writer never has to wait.
        EXPECT_NE(w.index, r.index);
        EXPECT_NE(w.data, r.data);
        std::memcpy(w.data, &i, sizeof i);
        ASSERT_EQ(qn_latest_write_publish(&s.slot, &w), 0);
    }
    // The reader's buffer still holds 1 after eight publishes. The release hands it back, and the
    // next acquire gets 9, the last value written.
    EXPECT_EQ(value_of(r), 1u);
    ASSERT_EQ(qn_latest_read_release(&s.slot, &r), 0);
    ASSERT_EQ(qn_latest_read_acquire(&s.slot, &r), 0);
    EXPECT_EQ(value_of(r), 9u);
}

TEST(Latest, HandlesMustMatch) {
    Slot s;
    qn_latest_write_t w{}, w2{};
    ASSERT_EQ(qn_latest_write_claim(&s.slot, &w), 0);
    // Only one claim may be open at a time. The refused second claim leaves its handle without
    // data and counts one refusal.
    EXPECT_EQ(qn_latest_write_claim(&s.slot, &w2), -30);
    EXPECT_EQ(w2.data, nullptr);

    struct Alter {
        const char* what;
        void (*apply)(qn_latest_write_t&);
    } alters[] = {
        {"claim id", [](qn_latest_write_t& h) { h.claim_id += 1; }},
        {"index", [](qn_latest_write_t& h) { h.index = (h.index + 1) % 3; }},
        {"pointer", [](qn_latest_write_t& h) { h.data += 1; }},
        {"size", [](qn_latest_write_t& h) { h.size += 1; }},
    };
    for (const auto& a : alters) {
        qn_latest_write_t bad = w;
        a.apply(bad);
        EXPECT_EQ(qn_latest_write_publish(&s.slot, &bad), -33) << a.what;
        EXPECT_EQ(qn_latest_write_abort(&s.slot, &bad), -33) << a.what;
    }
    EXPECT_EQ(qn_latest_write_publish(&s.slot, nullptr), -33);
    // One refusal for the second claim, a publish and an abort for each of the four alterations,
    // and the null publish: 1 + 8 + 1 = 10.
    EXPECT_EQ(s.stats().refused, 1u + 2 * 4 + 1);
    ASSERT_EQ(qn_latest_write_abort(&s.slot, &w), 0);
    // An aborted claim publishes nothing and cannot be used again.
    EXPECT_EQ(qn_latest_write_publish(&s.slot, &w), -33);
    qn_latest_read_t r{};
    EXPECT_EQ(qn_latest_read_acquire(&s.slot, &r), -13);

    s.publish(5);
    ASSERT_EQ(qn_latest_read_acquire(&s.slot, &r), 0);
    qn_latest_read_t r2{};
    // The reader side has the same rule: a second acquire while one read is open gets -30.
    EXPECT_EQ(qn_latest_read_acquire(&s.slot, &r2), -30);
    qn_latest_read_t altered = r;
    altered.sequence += 1;
    EXPECT_EQ(qn_latest_read_release(&s.slot, &altered), -33);
    altered = r;
    altered.read_id += 1;
    EXPECT_EQ(qn_latest_read_release(&s.slot, &altered), -33);
    // The read stays open after a refused release.
    EXPECT_EQ(qn_latest_reset(&s.slot), -30);
    ASSERT_EQ(qn_latest_read_release(&s.slot, &r), 0);
    // A handle that has been released once is refused on a second release.
    EXPECT_EQ(qn_latest_read_release(&s.slot, &r), -33);
}

TEST(Latest, ResetDropsTheFreshValueAndKeepsSequences) {
    Slot s;
    s.publish(1);
    qn_latest_write_t w{};
    ASSERT_EQ(qn_latest_write_claim(&s.slot, &w), 0);
    EXPECT_EQ(qn_latest_reset(&s.slot), -30);
    ASSERT_EQ(qn_latest_write_abort(&s.slot, &w), 0);
    ASSERT_EQ(qn_latest_reset(&s.slot), 0);
    qn_latest_read_t r{};
    EXPECT_EQ(qn_latest_read_acquire(&s.slot, &r), -13);
    s.publish(2);
    ASSERT_EQ(qn_latest_read_acquire(&s.slot, &r), 0);
    // Reset drops the unread value 1 but keeps the counter, so the next publish carries sequence
    // 2, not 1.
    EXPECT_EQ(r.sequence, 2u);
    EXPECT_EQ(r.index, 2u);  // the writer's buffer of the initial arrangement
    EXPECT_EQ(s.stats().resets, 1u);
}

// One writer publishes a run of values, each filling the whole buffer with one pattern; the
// reader checks every value it gets for tearing and for sequences that only go up. The last
// value stays fresh until taken, so the reader always ends on it.
TEST(LatestThreads, NoTornValuesBetweenWriterAndReader) {
    constexpr size_t kSize = 256;
    constexpr uint32_t kCount = 20000;
    Slot s(kSize, 8, 0);

    std::thread writer([&] {
        for (uint32_t v = 1; v <= kCount; ++v) {
            qn_latest_write_t w{};
            ASSERT_EQ(qn_latest_write_claim(&s.slot, &w), 0);
            // Every 4-byte word of the 256-byte buffer gets the same value, so a read that mixes
            // two publishes shows up as a word that differs from word 0.
            for (size_t i = 0; i < kSize / 4; ++i) std::memcpy(w.data + 4 * i, &v, 4);
            ASSERT_EQ(qn_latest_write_publish(&s.slot, &w), 0);
        }
    });

    uint32_t last_value = 0, last_seq = 0, taken = 0;
    size_t torn = 0;
    // The loop ends only on the last value. That value is never overwritten, so the reader reaches
    // it however far it falls behind.
    while (last_value != kCount) {
        qn_latest_read_t r{};
        const int rc = qn_latest_read_acquire(&s.slot, &r);
        // -13 means nothing fresh yet; the reader yields and spins until the writer publishes.
        if (rc == -13) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(rc, 0);
        const uint32_t v = value_of(r);
        // Starts at word 1 because word 0 is the value every other word is compared against.
        for (size_t i = 1; i < kSize / 4; ++i) {
            uint32_t x;
            std::memcpy(&x, r.data + 4 * i, 4);
            if (x != v) ++torn;
        }
        EXPECT_GT(r.sequence, last_seq);
        EXPECT_GT(v, last_value);
        EXPECT_EQ(r.sequence, v);  // base 0: value n carries sequence n
        last_seq = r.sequence;
        last_value = v;
        ++taken;
        ASSERT_EQ(qn_latest_read_release(&s.slot, &r), 0);
    }
    writer.join();
    EXPECT_EQ(torn, 0u);
    auto st = s.stats();
    EXPECT_EQ(st.published, kCount);
    EXPECT_EQ(st.acquired, taken);
    // Each published value is either taken by the reader or replaced before it was read. The last
    // one is always taken, so the two counts add up exactly.
    EXPECT_EQ(st.published, st.acquired + st.overwritten);
    EXPECT_EQ(st.refused, 0u);
}

}  // namespace
