#include "FeatureClipboard/PasteboardWatcher.h"

#include <algorithm>

namespace velmora {

namespace PasteboardPolicy {

bool isSensitive(const std::vector<std::string>& types) {
    return std::ranges::any_of(types, [](const std::string& type) {
        return std::ranges::find(sensitiveTypes, std::string_view(type)) != std::end(sensitiveTypes);
    });
}

std::chrono::nanoseconds pollInterval(double idleSeconds) {
    using namespace std::chrono_literals;
    return idleSeconds >= 60.0 ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(250ms);
}

Access access(std::int64_t behaviorRawValue) {
    return behaviorRawValue == 2 ? Access::read : Access::needsApproval;
}

} // namespace PasteboardPolicy

std::optional<WatchEvent> PasteboardWatcher::poll(const PasteboardReader& reader, bool syncEnabled) {
    const auto count = reader.changeCount();
    if (count == lastCount_) return std::nullopt;
    lastCount_ = count;
    if (!syncEnabled) return std::nullopt;
    // Sensitivity and origin come before any read, so such content is never read at all.
    const auto types = reader.types();
    if (PasteboardPolicy::isSensitive(types)) return WatchEvent::sensitiveSkipped();
    if (std::ranges::find(types, PasteboardPolicy::originMarker) != types.end())
        return WatchEvent::ownWrite();
    if (PasteboardPolicy::access(reader.accessBehaviorRawValue()) == PasteboardPolicy::Access::read) {
        auto content = reader.read();
        if (!content) return std::nullopt;
        return WatchEvent::changed(std::move(*content));
    }
    if (approvalShown_) return std::nullopt;
    approvalShown_ = true;
    return WatchEvent::needsApproval();
}

} // namespace velmora
