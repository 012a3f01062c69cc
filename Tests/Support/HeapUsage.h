#pragma once

// The bytes the process's heap has handed out and not taken back, for tests that check that some
// work leaves memory bounded. Under a sanitizer its allocator answers; otherwise glibc's. And the
// process's resident size, for tests that check that memory once freed is given back to the system.

#include "Support/Sanitizer.h"

#include <cstddef>
#include <fstream>
#include <string>

#include <unistd.h>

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

/// Makes the kernel's peak resident size (VmHWM) start again from the current one.
inline void resetResidentPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// The peak resident size in bytes since the process started or `resetResidentPeak` (0 when it
/// cannot be read).
inline std::size_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1'024;
    return 0;
}

/// The process's resident size in bytes, as the kernel counts it (0 when it cannot be read).
inline std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace velmora::test
