#pragma once

// A clipboard item as this side holds it: an ordered list of representations of one content, its
// identity (a SHA-256 digest), and the user's clipboard settings. Plain values; any thread.

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/SharedBytes.h"
#include "VelmoraProtocol/ClipboardMessages.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// The kinds of representation, in declaration order.
enum class ClipKind { html, rtf, url, plainText, png, jpeg };

inline constexpr std::array<ClipKind, 6> allClipKinds{ClipKind::html,      ClipKind::rtf, ClipKind::url,
                                                      ClipKind::plainText, ClipKind::png, ClipKind::jpeg};

inline bool isImage(ClipKind kind) {
    return kind == ClipKind::png || kind == ClipKind::jpeg;
}
/// The wire value of the kind (PLAIN_TEXT 1 … JPEG 6).
VLClipRepresentation::Kind wire(ClipKind kind);
/// The kind of a wire value; nothing for 0 (unspecified) and for any value outside 1 to 6.
std::optional<ClipKind> clipKind(int wireValue);

/// One representation of an item. Its bytes are shared by every copy of the item (the pasteboard,
/// the engine's current clip, the recent clips, published states): an image is held once, however
/// many hold the item.
struct Rep {
    ClipKind kind = ClipKind::plainText;
    SharedBytes bytes;
    bool operator==(const Rep&) const = default;
};

/// One clipboard item: its representations in the order the clipboard or the phone listed them.
struct ClipContent {
    std::vector<Rep> reps;

    /// SHA-256 of the first plain-text representation's bytes, else of the first representation's
    /// (of no bytes for an item without representations, which no caller asks for).
    Bytes hash() const;
    /// The first plain-text representation as UTF-8, ill-formed sequences replaced by U+FFFD;
    /// nothing when there is none.
    std::optional<std::string> text() const;
    /// The sum of the representations' byte counts.
    std::uint64_t byteCount() const;

    bool operator==(const ClipContent&) const = default;
};

/// The user's clipboard settings, stored as JSON with exactly the four keys below.
struct ClipSettings {
    bool macToPhone = true;
    bool phoneToMac = true;
    bool includeImages = true;
    std::int64_t maxImageBytes = 20'971'520;

    bool operator==(const ClipSettings&) const = default;

    /// The JSON object with all four keys.
    std::string toJSON() const;
    /// Every key is required with its type (booleans, an integer for maxImageBytes); a missing or
    /// mistyped key, or text that is not a JSON object, fails the whole decode.
    static std::expected<ClipSettings, std::string> fromJSON(std::string_view json);
};

/// What became of the last local change.
enum class LocalOutcome { queued, current, off, withheld, filtered, empty };
std::string_view rawValue(LocalOutcome outcome);
std::optional<LocalOutcome> localOutcome(std::string_view raw);

} // namespace velmora
