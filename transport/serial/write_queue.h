#pragma once

// A lock-free single-producer, single-consumer queue: a ring of blocks, each a power-of-two array
// of slots. The producer appends without a lock and, once the ring has grown to the traffic,
// without allocating; blocks are reused around the ring and freed only with the queue.

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

namespace detail {

template <typename T>
class WriteQueue {
public:
    static constexpr std::size_t first_block_size = 16;
    static constexpr std::size_t max_block_size = 4096;

    WriteQueue() {
        Block* b = make_block(first_block_size);
        b->next.store(b, std::memory_order_relaxed);
        front_block.store(b, std::memory_order_relaxed);
        tail_block.store(b, std::memory_order_relaxed);
        largest_block_size = first_block_size;
    }

    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // Destroys the elements still queued, then frees every block.
    ~WriteQueue() {
        Block* const first = front_block.load(std::memory_order_relaxed);
        Block* b = first;
        do {
            const std::size_t tail = b->tail.load(std::memory_order_relaxed);
            for (std::size_t i = b->front.load(std::memory_order_relaxed); i != tail;
                 i = (i + 1) & b->size_mask) {
                b->slot(i)->~T();
            }
            b = b->next.load(std::memory_order_relaxed);
        } while (b != first);
        b = first;
        do {
            Block* next = b->next.load(std::memory_order_relaxed);
            free_block(b);
            b = next;
        } while (b != first);
    }

    // Producer. Moves the element in and returns true; returns false with the element untouched
    // when a new block was needed and could not be allocated.
    bool enqueue(T&& value) {
        Block* t = tail_block.load(std::memory_order_relaxed);
        const std::size_t tail = t->tail.load(std::memory_order_relaxed);
        const std::size_t k = (tail + 1) & t->size_mask;
        if (k != t->local_front ||
            k != (t->local_front = t->front.load(std::memory_order_acquire))) {
            ::new (static_cast<void*>(t->slot(tail))) T(std::move(value));
            t->tail.store(k, std::memory_order_release);
            return true;
        }

        // The tail block is full. The blocks after it, up to the consumer's, are drained.
        Block* next = t->next.load(std::memory_order_relaxed);
        if (next != front_block.load(std::memory_order_acquire)) {
            next->local_front = next->front.load(std::memory_order_acquire);
            const std::size_t nt = next->tail.load(std::memory_order_relaxed);
            ::new (static_cast<void*>(next->slot(nt))) T(std::move(value));
            next->tail.store((nt + 1) & next->size_mask, std::memory_order_release);
            tail_block.store(next, std::memory_order_release);
            return true;
        }

        const std::size_t size =
            largest_block_size < max_block_size ? largest_block_size * 2 : largest_block_size;
        Block* fresh = nullptr;
        try {
            fresh = make_block(size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        largest_block_size = size;
        ::new (static_cast<void*>(fresh->slot(0))) T(std::move(value));
        fresh->front.store(0, std::memory_order_relaxed);
        fresh->local_tail = 1;
        fresh->tail.store(1, std::memory_order_relaxed);
        fresh->next.store(next, std::memory_order_relaxed);
        t->next.store(fresh, std::memory_order_release);
        tail_block.store(fresh, std::memory_order_release);
        return true;
    }

    // Consumer. The front element, or null when the queue is empty. Stays valid until pop.
    T* peek() {
        Block* f = front_block.load(std::memory_order_relaxed);
        const std::size_t front = f->front.load(std::memory_order_relaxed);
        if (has_items(f, front)) return f->slot(front);
        if (f == tail_block.load(std::memory_order_acquire)) return nullptr;
        // The producer has moved on; an element may have landed here just before it did.
        f->local_tail = f->tail.load(std::memory_order_acquire);
        if (front != f->local_tail) return f->slot(front);
        Block* next = f->next.load(std::memory_order_acquire);
        next->local_tail = next->tail.load(std::memory_order_acquire);
        return next->slot(next->front.load(std::memory_order_relaxed));
    }

    // Consumer. Destroys the front element; the queue must not be empty.
    void pop() {
        Block* f = front_block.load(std::memory_order_relaxed);
        const std::size_t front = f->front.load(std::memory_order_relaxed);
        if (!has_items(f, front)) {
            f->local_tail = f->tail.load(std::memory_order_acquire);
            if (front == f->local_tail) {
                f = f->next.load(std::memory_order_acquire);
                front_block.store(f, std::memory_order_release);
                f->local_tail = f->tail.load(std::memory_order_acquire);
                pop_from(f, f->front.load(std::memory_order_relaxed));
                return;
            }
        }
        pop_from(f, front);
    }

    // Producer side, for inspection: the slot count of the largest block so far.
    std::size_t largest_block_slots() const noexcept { return largest_block_size; }

    // The number of blocks in the ring; only meaningful while neither side runs.
    std::size_t block_count() const noexcept {
        Block* const first = front_block.load(std::memory_order_relaxed);
        std::size_t n = 0;
        Block* b = first;
        do {
            ++n;
            b = b->next.load(std::memory_order_relaxed);
        } while (b != first);
        return n;
    }

private:
    struct Block {
        // Consumer's line.
        alignas(64) std::atomic<std::size_t> front{0};
        std::size_t local_tail = 0;
        // Producer's line.
        alignas(64) std::atomic<std::size_t> tail{0};
        std::size_t local_front = 0;
        // Shared, written only when blocks are linked.
        alignas(64) std::atomic<Block*> next{nullptr};
        T* data = nullptr;
        std::size_t size_mask = 0;
        void* raw = nullptr;

        T* slot(std::size_t i) noexcept { return data + i; }
    };

    static constexpr std::size_t slots_offset() noexcept {
        return (sizeof(Block) + alignof(T) - 1) / alignof(T) * alignof(T);
    }
    static constexpr std::align_val_t block_alignment() noexcept {
        return std::align_val_t{alignof(Block) > alignof(T) ? alignof(Block) : alignof(T)};
    }

    // The header and its slots in one allocation.
    static Block* make_block(std::size_t size) {
        void* raw = ::operator new(slots_offset() + size * sizeof(T), block_alignment());
        Block* b = ::new (raw) Block;
        b->data = reinterpret_cast<T*>(static_cast<unsigned char*>(raw) + slots_offset());
        b->size_mask = size - 1;
        b->raw = raw;
        return b;
    }

    static void free_block(Block* b) noexcept {
        void* raw = b->raw;
        b->~Block();
        ::operator delete(raw, block_alignment());
    }

    // A block is empty when front meets the tail, the cached copy refreshed first.
    static bool has_items(Block* b, std::size_t front) noexcept {
        return front != b->local_tail ||
               front != (b->local_tail = b->tail.load(std::memory_order_acquire));
    }

    static void pop_from(Block* b, std::size_t front) noexcept {
        b->slot(front)->~T();
        b->front.store((front + 1) & b->size_mask, std::memory_order_release);
    }

    alignas(64) std::atomic<Block*> front_block{nullptr};
    alignas(64) std::atomic<Block*> tail_block{nullptr};
    std::size_t largest_block_size = 0;
};

}  // namespace detail
