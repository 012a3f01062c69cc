#pragma once

// Counts the heap allocations of the calling thread between start and stop, through every door
// (operator new, malloc from C libraries such as FFmpeg, aligned allocations): the benchmark binary
// that links AllocationCounter.cpp replaces the C allocator's entry points with counting wrappers
// around glibc's own.

#include <cstdint>

namespace velmora::bench {

void startCountingAllocations();
/// The allocations since startCountingAllocations on this thread.
std::uint64_t stopCountingAllocations();

} // namespace velmora::bench
