#pragma once

// Whether this build runs under AddressSanitizer or ThreadSanitizer. Their runtimes slow every
// memory access several times over, so a check that holds real time to a bound (latency, a reader
// that never runs dry) measures the sanitizer rather than the code there, and is left to the plain
// build.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_UNDER_SANITIZER 1
#endif
#endif

namespace velmora::test {

#ifdef VELMORA_UNDER_SANITIZER
inline constexpr bool underSanitizer = true;
#else
inline constexpr bool underSanitizer = false;
#endif

} // namespace velmora::test
