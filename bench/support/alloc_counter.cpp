/*
 * Replaces the global operator new and delete with versions over malloc and free, counting each
 * call of new in a process-wide atomic unless the calling thread's exclusion flag is set.
 * ExcludeThisThread sets that flag and later restores its earlier value, so nested exclusions
 * unwind correctly.
 */
#include "bench/support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};
thread_local bool t_excluded = false;
}  // namespace

namespace veltor::bench {

uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

ExcludeThisThread::ExcludeThisThread() : previous_(t_excluded) { t_excluded = true; }
ExcludeThisThread::~ExcludeThisThread() { t_excluded = previous_; }

}  // namespace veltor::bench

// Out of line, so that the compiler does not pair an inlined malloc with a delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (!t_excluded) g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request asks malloc for one byte, because operator new must return a distinct
    // non-null pointer even for size zero.
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
// The array form forwards to the plain one, so array allocations are counted too.
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
