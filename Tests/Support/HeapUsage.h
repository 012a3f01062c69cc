#pragma once

// The bytes the process's heap has handed out and not taken back, for tests that check that some
// work leaves memory bounded. Under a sanitizer its allocator answers; otherwise glibc's.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZER_HEAP 1
#endif
#endif

#ifdef VELMORA_SANITIZER_HEAP
// The sanitizer runtime's own count. Declared here: GCC ships the runtime but not this header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace velmora::test {

inline std::size_t heapInUse() {
#ifdef VELMORA_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace velmora::test
