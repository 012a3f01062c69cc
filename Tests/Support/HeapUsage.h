#pragma once

// The bytes the process's heap has handed out and not taken back, for tests that check that some
// work leaves memory bounded. Under a sanitizer its allocator answers; otherwise glibc's.

#include "Support/Sanitizer.h"

#include <cstddef>

#ifdef VELMORA_UNDER_SANITIZER
// The sanitizer runtime's own count. Declared here: GCC ships the runtime but not this header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace velmora::test {

inline std::size_t heapInUse() {
#ifdef VELMORA_UNDER_SANITIZER
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace velmora::test
