#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

/// Whether a camera output is still wanted: while it has consumers or a preview shows it, and for
/// `grace` after the last of them went away. Times are readings of one monotonic clock in the owner's
/// unit (`grace` in the same unit); differences wrap modulo 2^64. A plain value.
class CameraDemand {
public:
    explicit CameraDemand(std::uint64_t grace) : grace_(grace) {}

    std::uint64_t grace() const { return grace_; }
    std::optional<std::uint64_t> lastWanted() const { return lastWanted_; }

    /// Records the current consumers and preview and answers whether the output is wanted at `now`.
    /// Once the grace has run out the answer stays false until a consumer or the preview returns.
    bool update(int consumers, bool preview, std::uint64_t now) {
        if (consumers > 0 || preview) {
            lastWanted_ = now;
            return true;
        }
        if (!lastWanted_) return false;
        return now - *lastWanted_ <= grace_;
    }

private:
    std::uint64_t grace_;
    std::optional<std::uint64_t> lastWanted_;
};

} // namespace velmora
