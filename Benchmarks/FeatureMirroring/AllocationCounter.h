#pragma once

// Counts every allocation of the process through the global operator new. Include in exactly one
// translation unit of a benchmark executable.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velmora::bench {
inline std::atomic<std::uint64_t> allocations{0};
} // namespace velmora::bench

// Out of line, so that the compiler does not pair an inlined malloc/free with new/delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    velmora::bench::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
