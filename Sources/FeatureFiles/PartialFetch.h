#pragma once

#include <cstdint>
#include <utility>

namespace velmora {

/// The range of a file worth fetching from the phone in one go for a read: the start aligned down
/// to a block boundary, at least `ahead` bytes (by default `readAhead`) beyond that start, the end
/// aligned up, both ends clipped to the file. A pure calculation; callable from any thread.
struct PartialFetch {
    /// The module's read-ahead distance (4 MiB).
    static constexpr std::uint64_t readAhead = 4'194'304;

    /// The start and the byte count of the range to fetch for `length` bytes at `offset`. An
    /// alignment of 0 counts as 1. The range covers every requested byte that lies in the file and is
    /// never empty for such bytes; an offset at or past the end gives (fileSize, 0). Sums that would
    /// pass 2^64 - 1 stop there, so any arguments give a range inside the file.
    static std::pair<std::uint64_t, std::uint64_t> range(std::uint64_t offset, std::uint64_t length,
                                                         std::uint64_t alignment, std::uint64_t fileSize,
                                                         std::uint64_t ahead = PartialFetch::readAhead);
};

} // namespace velmora
