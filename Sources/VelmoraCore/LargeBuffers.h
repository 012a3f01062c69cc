#pragma once

// How the process's allocator places large buffers (images, blobs, transfers of several MiB).
//
// glibc maps a buffer above its threshold on its own and gives it back when it is freed, but each
// time it frees such a mapping it raises the threshold to that buffer's size (up to 32 MiB). After
// the first clipboard image was let go of, the next images and transfers came from the heap, whose
// freed space the process keeps and fragments: a phone pushing 20 MiB images one after another
// took the program to about twice the memory its bounds allow. A fixed threshold keeps every
// buffer of `largeBufferBytes` or more a mapping of its own; smaller ones (control frames, bulk
// chunks of 1 MiB) stay on the heap, where reuse is cheap.

#include <cstddef>

#include <malloc.h>

namespace velmora {

inline constexpr std::size_t largeBufferBytes = std::size_t{4} << 20;

/// Called once by the program, before it starts its threads. Harmless where the allocator is not
/// glibc's (a sanitizer's ignores it).
inline void mapLargeBuffersApart() {
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeBufferBytes));
}

} // namespace velmora
