#pragma once

// How each settings record is written and read as a settings document: every document is compact
// JSON with sorted keys. Strict documents ("clipboard.json", "mirroring.json", "shortcuts-pc.json",
// the microphone and camera documents) need every member; lenient ones ("desktop.json", the
// notifications document) take defaults for missing members; in both a member of the wrong type
// refuses the whole document, and members a record does not know are ignored.

#include "FeatureClipboard/ClipContent.h"
#include "FeatureClipboard/ClipboardMacFeature.h"
#include "FeatureControl/PCShortcutMap.h"
#include "FeatureMicrophone/MicPreferences.h"
#include "FeatureMirroring/MirrorSettings.h"
#include "FeatureNotifications/NotificationSettings.h"
#include "VelmoraDesktop/CameraPreferences.h"
#include "VelmoraDesktop/DesktopPreferences.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// Which document a key holds, for log lines (never the key itself, which may name a phone).
enum class SettingsDocumentKind {
    clipboard,
    mirroring,
    shortcuts,
    desktop,
    notifications,
    microphone,
    camera,
    appliedClip
};
std::string_view rawValue(SettingsDocumentKind kind);

/// Specialised for every record the settings store keeps: `kind`, `encode` (nothing when the record
/// cannot be written, e.g. a number JSON cannot carry) and `decode` (the English reason when the text
/// is refused).
template <class T>
struct SettingsDocument;

template <>
struct SettingsDocument<ClipSettings> {
    static constexpr SettingsDocumentKind kind = SettingsDocumentKind::clipboard;
    static std::optional<std::string> encode(const ClipSettings& value);
    static std::expected<ClipSettings, std::string> decode(std::string_view text);
};

template <>
struct SettingsDocument<MirrorSettings> {
    static constexpr SettingsDocumentKind kind = SettingsDocumentKind::mirroring;
    static std::optional<std::string> encode(const MirrorSettings& value);
    static std::expected<MirrorSettings, std::string> decode(std::string_view text);
};

template <>
struct SettingsDocument<PCShortcutMap> {
    static constexpr SettingsDocumentKind kind = SettingsDocumentKind::shortcuts;
    static std::optional<std::string> encode(const PCShortcutMap& value);
    static std::expected<PCShortcutMap, std::string> decode(std::string_view text);
};

template <>
struct SettingsDocument<DesktopPreferences> {
    static constexpr SettingsDocumentKind kind = SettingsDocumentKind::desktop;
    static std::optional<std::string> encode(const DesktopPreferences& value);
    static std::expected<DesktopPreferences, std::string> decode(std::string_view text);
};

template <>
struct SettingsDocument<NotificationSettings> {
    static constexpr SettingsDocumentKind kind = SettingsDocumentKind::notifications;
    static std::optional<std::string> encode(const NotificationSettings& value);
    static std::expected<NotificationSettings, std::string> decode(std::string_view text);
};

template <>
struct SettingsDocument<MicPreferences> {
    static constexpr SettingsDocumentKind kind = SettingsDocumentKind::microphone;
    static std::optional<std::string> encode(const MicPreferences& value);
    static std::expected<MicPreferences, std::string> decode(std::string_view text);
};

template <>
struct SettingsDocument<CameraPreferences> {
    static constexpr SettingsDocumentKind kind = SettingsDocumentKind::camera;
    static std::optional<std::string> encode(const CameraPreferences& value);
    static std::expected<CameraPreferences, std::string> decode(std::string_view text);
};

/// The stamp of the phone clip written last ("clipboard-<phone>.json"), strict:
/// {"createdAtUs":…,"order":…,"originDeviceID":"…","originSeq":…}.
template <>
struct SettingsDocument<AppliedPhoneClip> {
    static constexpr SettingsDocumentKind kind = SettingsDocumentKind::appliedClip;
    static std::optional<std::string> encode(const AppliedPhoneClip& value);
    static std::expected<AppliedPhoneClip, std::string> decode(std::string_view text);
};

} // namespace velmora
