#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

/// A one-frame mailbox between a producer and a consumer on different threads: it keeps only the
/// newest frame handed to it, counting the ones it replaced. Every operation holds the mutex for the
/// whole update, so no frame is lost or delivered twice; the counters are atomic so that they can be
/// read at any time.
template <class Frame>
class NewestFramePresenter {
public:
    void submit(Frame frame) {
        std::lock_guard lock(mutex_);
        if (pending_) dropped_.fetch_add(1, std::memory_order_relaxed);
        pending_ = std::move(frame);
        submitted_.fetch_add(1, std::memory_order_relaxed);
    }

    std::optional<Frame> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, std::nullopt);
    }

    int pendingCount() const {
        std::lock_guard lock(mutex_);
        return pending_ ? 1 : 0;
    }

    std::int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    std::int64_t submitted() const { return submitted_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex mutex_;
    std::optional<Frame> pending_;
    std::atomic<std::int64_t> dropped_{0};
    std::atomic<std::int64_t> submitted_{0};
};

} // namespace velmora
