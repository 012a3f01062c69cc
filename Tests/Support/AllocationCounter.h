#pragma once

// Replaces the global operator new and delete to watch the process's allocations: a count of every
// allocation, and the largest single request made by a thread while it runs largestAllocation.
// Include in exactly one translation unit of an executable.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>

namespace velmora::test {

/// Every allocation through operator new since the process started.
inline std::atomic<std::uint64_t> allocationCount{0};

namespace allocationTracking {
// Only the thread that armed the tracker records, so nothing else in the process interferes.
inline thread_local bool trackingLargest = false;
inline thread_local std::size_t largestRequest = 0;
} // namespace allocationTracking

/// The largest single allocation `work` requests on the calling thread.
inline std::size_t largestAllocation(const std::function<void()>& work) {
    allocationTracking::largestRequest = 0;
    allocationTracking::trackingLargest = true;
    work();
    allocationTracking::trackingLargest = false;
    return allocationTracking::largestRequest;
}

} // namespace velmora::test

// Out of line, so that the compiler does not pair an inlined malloc/free with new/delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    velmora::test::allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (velmora::test::allocationTracking::trackingLargest &&
        size > velmora::test::allocationTracking::largestRequest)
        velmora::test::allocationTracking::largestRequest = size;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
