#include <gtest/gtest.h>

#include <thread>

#include "transport/serial/write_queue.h"

namespace {

// One producer and one consumer against each other: every element arrives once, in order, while
// blocks are added and reused under way.
TEST(WriteQueueThreadedTest, ProducerAndConsumerKeepOrder) {
    constexpr int count = 200000;
    detail::WriteQueue<int> q;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            q.enqueue(int{i});
            if (i % 1024 == 0) std::this_thread::yield();  // let the consumer catch up now and then
        }
    });
    int expected = 0;
    while (expected < count) {
        int* v = q.peek();
        if (v == nullptr) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(*v, expected);
        q.pop();
        ++expected;
    }
    producer.join();
    EXPECT_EQ(q.peek(), nullptr);
}

}  // namespace
