#pragma once

#include "FeatureClipboard/ClipContent.h"
#include "FeatureClipboard/PasteboardWatcher.h"
#include "VelmoraDesktop/ClipboardValues.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

/// The clipboard as the clipboard feature sees it: the library has no desktop clipboard of its own
/// (the host owns that), so the host writes into this one, clips from the phone are stored in it,
/// and the feature polls it. One per desktop client, kept across connections.
///
/// A concealed item (a password the host marked, or a text the phone marked sensitive) lists the
/// concealed type among its types, which the clipboard feature tests before it reads anything, so it
/// never leaves the computer and is never echoed back to the phone.
///
/// A plain object behind one mutex, used from the clipboard feature's actor and the client's.
class MemoryPasteboard final : public PasteboardReader {
public:
    /// The type every item lists.
    static constexpr std::string_view plainTextType = "public.utf8-plain-text";

    MemoryPasteboard() = default;
    MemoryPasteboard(const MemoryPasteboard&) = delete;
    MemoryPasteboard& operator=(const MemoryPasteboard&) = delete;

    /// Replaces the content and raises the change count by one, also for an equal content.
    void set(ClipContent content, bool concealed = false);

    /// The first plain-text representation as UTF-8 (ill-formed sequences become U+FFFD).
    std::optional<std::string> text() const;
    /// The first PNG or JPEG representation, with its MIME type.
    std::optional<ClipImage> image() const;
    bool concealed() const;

    // PasteboardReader
    std::int64_t changeCount() const override;
    /// The plain-text type, and the concealed marker for a concealed item.
    std::vector<std::string> types() const override;
    /// 2: reading needs no approval.
    std::int64_t accessBehaviorRawValue() const override { return 2; }
    std::optional<ClipContent> read() const override;

private:
    mutable std::mutex lock_;
    std::int64_t count_ = 0;
    std::optional<ClipContent> content_;
    bool concealed_ = false;
};

} // namespace velmora
