#include "FeatureFiles/PartialFetch.h"

#include <algorithm>
#include <limits>

namespace velmora {

namespace {

constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > largest - b ? largest : a + b;
}

} // namespace

std::pair<std::uint64_t, std::uint64_t> PartialFetch::range(std::uint64_t offset, std::uint64_t length,
                                                            std::uint64_t alignment, std::uint64_t fileSize,
                                                            std::uint64_t ahead) {
    const std::uint64_t a = alignment == 0 ? 1 : alignment;
    const std::uint64_t lo = std::min(fileSize, offset - offset % a);
    const std::uint64_t end = saturatingAdd(offset, length);
    const std::uint64_t want = std::max(end, saturatingAdd(lo, ahead));
    // The multiple of `a` at or above `want`; near the top of the range the rounding would wrap, and
    // the file (never larger than 2^64 - 1) ends before it anyway.
    const std::uint64_t rest = want % a;
    const std::uint64_t up = rest == 0 ? want : saturatingAdd(want, a - rest);
    const std::uint64_t hi = std::min(fileSize, up);
    return {lo, hi - lo};
}

} // namespace velmora
