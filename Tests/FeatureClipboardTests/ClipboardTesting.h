#pragma once

// A pasteboard the test writes to, guarded like the desktop client's in-memory pasteboard.

#include "FeatureClipboard/PasteboardWatcher.h"

#include <mutex>

namespace velmora::test {

class FakePasteboard final : public PasteboardReader {
public:
    std::int64_t changeCount() const override {
        std::lock_guard lock(mutex_);
        ++polls_;
        return count_;
    }
    /// How many times the change count was read: a watcher reads it first in every poll.
    std::uint64_t polls() const {
        std::lock_guard lock(mutex_);
        return polls_;
    }
    std::vector<std::string> types() const override {
        std::lock_guard lock(mutex_);
        return types_;
    }
    std::int64_t accessBehaviorRawValue() const override {
        std::lock_guard lock(mutex_);
        return access_;
    }
    std::optional<ClipContent> read() const override {
        std::lock_guard lock(mutex_);
        return item_;
    }

    /// A new item on the clipboard (the change count moves).
    void put(std::optional<ClipContent> item, std::vector<std::string> types = {"public.utf8-plain-text"}) {
        std::lock_guard lock(mutex_);
        item_ = std::move(item);
        types_ = std::move(types);
        ++count_;
    }
    void setAccess(std::int64_t access) {
        std::lock_guard lock(mutex_);
        access_ = access;
    }

private:
    mutable std::mutex mutex_;
    std::int64_t count_ = 100;
    mutable std::uint64_t polls_ = 0;
    std::vector<std::string> types_{"public.utf8-plain-text"};
    std::int64_t access_ = 2;
    std::optional<ClipContent> item_;
};

inline ClipContent textClip(std::string_view text) {
    return ClipContent{{Rep{ClipKind::plainText, toBytes(text)}}};
}

} // namespace velmora::test
