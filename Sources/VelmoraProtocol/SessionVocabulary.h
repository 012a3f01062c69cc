#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string_view>

namespace velmora {

/// A closed range of protocol versions, both bounds included.
struct VersionRange {
    std::uint32_t lower;
    std::uint32_t upper;
    friend bool operator==(const VersionRange&, const VersionRange&) = default;
};

struct ProtocolVersions {
    /// The versions this side speaks.
    static constexpr VersionRange supported{1, 1};

    /// The highest version inside both ranges, or none when they do not overlap. The result does not
    /// depend on the order of the arguments.
    static constexpr std::optional<std::uint32_t> negotiate(VersionRange a, VersionRange b) {
        const auto lower = std::max(a.lower, b.lower);
        const auto upper = std::min(a.upper, b.upper);
        if (lower > upper) return std::nullopt;
        return upper;
    }
};

/// Capability strings of the hello exchange, compared by exact, case-sensitive equality.
struct Capabilities {
    static constexpr std::string_view notifReply = "notif.reply";
    static constexpr std::string_view clipImage = "clip.image";
    static constexpr std::string_view mirrorHEVC = "mirror.hevc";
    static constexpr std::string_view mirrorIntraRefresh = "mirror.intra_refresh";
    static constexpr std::string_view filesThumbnails = "files.thumbnails";
    static constexpr std::string_view filesSAF = "files.saf";
    static constexpr std::string_view filesStreamUpload = "files.stream_upload";
    static constexpr std::string_view mirrorScreenState = "mirror.screen_state";
    static constexpr std::string_view filesLookup = "files.lookup";
    static constexpr std::string_view linkResume = "link.resume";
    static constexpr std::string_view camera = "camera.v1";
    static constexpr std::string_view mic = "mic.v1";
    static constexpr std::string_view peersMulti = "peers.multi";
    static constexpr std::string_view clipOrder = "clip.order";
    static constexpr std::string_view status = "status.v1";
};

/// Service names that a peer lists in the `serves` field of its hello or hello ack.
struct PeerServices {
    static constexpr std::string_view clipboard = "clipboard";
    static constexpr std::string_view notifications = "notifications";
    static constexpr std::string_view files = "files";
    static constexpr std::string_view screen = "screen";
    static constexpr std::string_view input = "input";
    static constexpr std::string_view camera = "camera";
    static constexpr std::string_view mic = "mic";
    static constexpr std::string_view status = "status";
};

/// Whether a peer whose hello ack lists `serves` offers the service `name`: a peer that lists no
/// services offers all of them; otherwise the name must be listed exactly (case-sensitive). Takes
/// any range of strings, such as the repeated `serves` field of the decoded ack.
template <std::ranges::input_range Names>
requires std::convertible_to<std::ranges::range_reference_t<Names>, std::string_view>
bool helloAckServes(const Names& serves, std::string_view name) {
    if (std::ranges::empty(serves)) return true;
    for (const auto& entry : serves)
        if (std::string_view(entry) == name) return true;
    return false;
}

} // namespace velmora
