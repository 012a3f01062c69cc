#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

/// Debounces whether the virtual microphone is being read: wanted from the first reading on, and
/// for `grace` after the last one. Times are of one monotonic clock, in whatever unit the caller
/// uses for `grace`.
class MicDemand {
public:
    explicit MicDemand(std::uint64_t grace) : grace_(grace) {}

    std::uint64_t grace() const { return grace_; }

    /// Whether the microphone is wanted at `now`.
    bool update(bool reading, std::uint64_t now);

private:
    std::uint64_t grace_;
    std::optional<std::uint64_t> lastWanted_;
};

} // namespace velmora
