#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// The desktop application's own choices, kept in "desktop.json": {"showMirrorInTray": bool}.
struct DesktopPreferences {
    /// Whether the tray menu offers mirroring.
    bool showMirrorInTray = true;

    std::string toJSON() const;
    /// A missing or null member takes its default; a member of another type refuses the document.
    static std::expected<DesktopPreferences, std::string> fromJSON(std::string_view text);

    friend bool operator==(const DesktopPreferences&, const DesktopPreferences&) = default;
};

} // namespace velmora
