/*
 * Replaces the C allocation functions with wrappers that bump a per-thread counter, then hand the
 * request to glibc's internal entry points. The counter moves only between start and stop on the
 * same thread, and each start discards the previous count. Frees pass through uncounted, so the
 * result is calls made, not memory held.
 */
#include "AllocationCounter.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;

void count() {
    if (counting) ++allocations;
}

} // namespace

namespace velmora::bench {

void startCountingAllocations() {
    allocations = 0;
    counting = true;
}

std::uint64_t stopCountingAllocations() {
    counting = false;
    return allocations;
}

} // namespace velmora::bench

extern "C" {

void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}

// Counts as one allocation even when glibc resizes the block in place.
void* realloc(void* p, std::size_t size) {
    count();
    return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    count();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void free(void* p) {
    __libc_free(p);
}

} // extern "C"
