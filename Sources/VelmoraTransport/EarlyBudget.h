#pragma once

#include <atomic>
#include <cstdint>

namespace velmora {

/// One ceiling for the early buffers of several bulk channels, those of one phone: each channel also
/// counts here what its early buffers hold, and takes no more early bytes once the sum has reached
/// the ceiling, so a phone's channels together never hold more for nobody than this, whatever each
/// channel's own cap. A chunk already admitted may pass it by its own size. Any thread.
class EarlyBudget {
public:
    explicit EarlyBudget(std::uint64_t ceiling) : ceiling_(ceiling) {}
    EarlyBudget(const EarlyBudget&) = delete;
    EarlyBudget& operator=(const EarlyBudget&) = delete;

    std::uint64_t ceiling() const { return ceiling_; }
    /// What every channel's early buffers hold now, as they counted it.
    std::uint64_t used() const { return used_.load(); }
    /// Whether `more` bytes fit beside what the channels hold now.
    bool fits(std::uint64_t more) const {
        const auto used = used_.load();
        return used <= ceiling_ && more <= ceiling_ - used;
    }
    /// A channel's count changed from `from` to `to` bytes.
    void charge(std::uint64_t from, std::uint64_t to) {
        if (to >= from) {
            used_.fetch_add(to - from);
        } else {
            used_.fetch_sub(from - to);
        }
    }

private:
    const std::uint64_t ceiling_;
    std::atomic<std::uint64_t> used_{0};
};

} // namespace velmora
