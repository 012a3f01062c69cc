#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

/// A sliding window over datagram counters: accepts, once each, every counter in
/// [highest − size + 1, highest] not yet seen and every counter above `highest`. Not thread-safe:
/// it belongs to one opener.
class ReplayWindow {
public:
    /// An empty window (`highest` 0) remembering `size` counters; `size` must be a positive multiple
    /// of 64 (a caller's error otherwise, thrown as std::invalid_argument).
    explicit ReplayWindow(std::int64_t size);

    /// True when `counter` may be accepted: not 0, and above `highest` or inside the window and unseen.
    bool check(std::uint64_t counter) const;
    /// Records `counter` as seen, sliding the window forward when it is above `highest`.
    void commit(std::uint64_t counter);

    std::uint64_t size() const { return size_; }
    /// The highest counter committed so far; 0 means none.
    std::uint64_t highest() const { return highest_; }

private:
    void clearRange(std::uint64_t first, std::uint64_t count);

    std::uint64_t size_;
    std::vector<std::uint64_t> bits_;
    std::uint64_t highest_ = 0;
};

} // namespace velmora
