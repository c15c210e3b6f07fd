/*
 * Single-threaded tests of the block-linked write queue, driven only through enqueue, peek and
 * pop. They check FIFO order across block boundaries and the block layout: the first block has 16
 * slots and holds 15 elements, and later blocks double in size up to 4096 slots. Drained blocks
 * are reused before a new block is added. They also check that elements still queued are destroyed
 * exactly once when the queue goes away, and that move-only element types work.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "transport/serial/write_queue.h"

namespace {

using Queue = detail::WriteQueue<int>;

// Copies each value out before pop, so the pointer returned by peek is not used after its slot is
// released; the loop ends when peek returns null on an empty queue.
std::vector<int> drain(Queue& q) {
    std::vector<int> out;
    while (int* v = q.peek()) {
        out.push_back(*v);
        q.pop();
    }
    return out;
}

TEST(WriteQueueTest, FirstBlockHoldsFifteenThenDoubles) {
    Queue q;
    EXPECT_EQ(q.peek(), nullptr);
    // The sixteenth element does not fit, because a block keeps one of its slots unused, so a
    // second block twice the size is added.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(q.enqueue(int{i}));
    EXPECT_EQ(q.largest_block_slots(), 16u);
    EXPECT_EQ(q.block_count(), 1u);
    ASSERT_TRUE(q.enqueue(15));
    EXPECT_EQ(q.largest_block_slots(), 32u);
    EXPECT_EQ(q.block_count(), 2u);

    std::vector<int> expected(16);
    for (int i = 0; i < 16; ++i) expected[i] = i;
    EXPECT_EQ(drain(q), expected);
    EXPECT_EQ(q.peek(), nullptr);
}

TEST(WriteQueueTest, DrainedBlocksAreReusedAroundTheRing) {
    Queue q;
    for (int i = 0; i < 16; ++i) q.enqueue(int{i});
    drain(q);
    // The consumer now sits in the 32-slot block; it takes 31, the drained first block 15 more.
    for (int i = 0; i < 46; ++i) ASSERT_TRUE(q.enqueue(int{i}));
    // The 46 elements fill the 31 free slots of the 32-slot block and the 15 of the reused 16-slot
    // block, so no block is added.
    EXPECT_EQ(q.block_count(), 2u);
    EXPECT_EQ(q.largest_block_slots(), 32u);
    // The 47th element finds no free block, so a third block is added at double the largest size.
    ASSERT_TRUE(q.enqueue(46));
    EXPECT_EQ(q.block_count(), 3u);
    EXPECT_EQ(q.largest_block_slots(), 64u);

    std::vector<int> expected(47);
    for (int i = 0; i < 47; ++i) expected[i] = i;
    EXPECT_EQ(drain(q), expected);
}

TEST(WriteQueueTest, BlocksStopGrowingAt4096Slots) {
    Queue q;
    // 16 + 32 + ... + 4096 slots, each block holding one less than its size.
    int n = 0;
    // s takes the values 16, 32, ... up to 4096, nine blocks in all, so n = 8176 - 9 = 8167
    // elements.
    for (std::size_t s = 16; s <= 4096; s *= 2) n += static_cast<int>(s - 1);
    for (int i = 0; i < n; ++i) q.enqueue(int{i});
    EXPECT_EQ(q.largest_block_slots(), 4096u);
    EXPECT_EQ(q.block_count(), 9u);
    // One element past n needs a tenth block, which stays at 4096 slots instead of doubling to
    // 8192.
    q.enqueue(int{n});
    EXPECT_EQ(q.largest_block_slots(), 4096u);
    EXPECT_EQ(q.block_count(), 10u);
    const std::vector<int> out = drain(q);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(n + 1));
    for (int i = 0; i <= n; ++i) ASSERT_EQ(out[i], i);
}

TEST(WriteQueueTest, DestroysElementsStillQueuedExactlyOnce) {
    auto token = std::make_shared<int>(0);
    {
        detail::WriteQueue<std::shared_ptr<int>> q;
        for (int i = 0; i < 40; ++i) q.enqueue(std::shared_ptr<int>(token));
        for (int i = 0; i < 5; ++i) q.pop();
        // token plus 40 copies gives 41 owners; the five pops destroy five copies, leaving 36.
        EXPECT_EQ(token.use_count(), 36);
    }
    // Destroying the queue released the 35 copies still queued, each one once, leaving only token.
    EXPECT_EQ(token.use_count(), 1);
}

TEST(WriteQueueTest, HoldsMoveOnlyElements) {
    detail::WriteQueue<std::unique_ptr<int>> q;
    // unique_ptr cannot be copied, so enqueue must take the rvalue and move it in; peek then
    // exposes the owned pointer without taking it.
    for (int i = 0; i < 20; ++i) q.enqueue(std::make_unique<int>(i));
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(q.peek(), nullptr);
        EXPECT_EQ(**q.peek(), i);
        q.pop();
    }
    EXPECT_EQ(q.peek(), nullptr);
}

}  // namespace
