/*
 * Holds one clipboard item with its concealed flag and change count behind a mutex. A write
 * replaces the item and flag and raises the count in one locked step, while each getter locks for
 * itself, so two calls in a row can see two different items.
 */
#include "VelmoraDesktop/MemoryPasteboard.h"

namespace velmora {

void MemoryPasteboard::set(ClipContent content, bool concealed) {
    // Declared outside the locked block so that the replaced content is destroyed after the mutex
    // is free.
    std::optional<ClipContent> old;
    {
        std::lock_guard lock(lock_);
        old = std::exchange(content_, std::move(content));
        concealed_ = concealed;
        ++count_;
    }
}

std::optional<std::string> MemoryPasteboard::text() const {
    std::lock_guard lock(lock_);
    if (!content_) return std::nullopt;
    return content_->text();
}

std::optional<ClipImage> MemoryPasteboard::image() const {
    std::lock_guard lock(lock_);
    if (!content_) return std::nullopt;
    // Position decides, not format: with a JPEG ahead of a PNG, the JPEG is returned.
    for (const auto& rep : content_->reps) {
        if (rep.kind == ClipKind::png) return ClipImage{rep.bytes, "image/png"};
        if (rep.kind == ClipKind::jpeg) return ClipImage{rep.bytes, "image/jpeg"};
    }
    return std::nullopt;
}

bool MemoryPasteboard::concealed() const {
    std::lock_guard lock(lock_);
    return concealed_;
}

std::int64_t MemoryPasteboard::changeCount() const {
    std::lock_guard lock(lock_);
    return count_;
}

std::vector<std::string> MemoryPasteboard::types() const {
    std::vector<std::string> types{std::string(plainTextType)};
    std::lock_guard lock(lock_);
    if (concealed_) types.emplace_back(PasteboardPolicy::sensitiveTypes[0]);
    return types;
}

std::optional<ClipContent> MemoryPasteboard::read() const {
    std::lock_guard lock(lock_);
    return content_;
}

} // namespace velmora
