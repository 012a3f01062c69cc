/*
 * Turns each kind of settings record into JSON text and back, with one `SettingsDocument`
 * specialization per record type. Encoding gives `nullopt` when the JSON library cannot write the
 * record; decoding gives the record or a reason as a plain string, whatever error type the
 * record's own parser uses. The records mostly bring their own JSON form, but the layout of
 * `AppliedPhoneClip` is written and checked here. Nothing is shared between calls.
 */
#include "VelmoraDesktop/SettingsDocuments.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace velmora {

namespace {

// The records' own writers may throw on text that is not UTF-8 (a package name, say): that is a
// record that cannot be written, not a failure of the caller.
template <class Write>
std::optional<std::string> guarded(Write write) {
    // Only the JSON library's exceptions become `nullopt`; others, such as `std::bad_alloc`, pass
    // on to the caller.
    try {
        return write();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

} // namespace

// The views refer to string literals, so they stay valid for the whole run. The switch has no
// default, which lets a compiler warn when a new kind lacks its case.
std::string_view rawValue(SettingsDocumentKind kind) {
    switch (kind) {
    case SettingsDocumentKind::clipboard:
        return "clipboard";
    case SettingsDocumentKind::mirroring:
        return "mirroring";
    case SettingsDocumentKind::shortcuts:
        return "shortcuts";
    case SettingsDocumentKind::desktop:
        return "desktop";
    case SettingsDocumentKind::notifications:
        return "notifications";
    case SettingsDocumentKind::microphone:
        return "microphone";
    case SettingsDocumentKind::camera:
        return "camera";
    case SettingsDocumentKind::appliedClip:
        return "applied_clip";
    }
    // Reached only by a value that matches none of the cases above.
    return "unknown";
}

std::optional<std::string> SettingsDocument<ClipSettings>::encode(const ClipSettings& value) {
    return guarded([&] { return value.toJSON(); });
}
std::expected<ClipSettings, std::string> SettingsDocument<ClipSettings>::decode(std::string_view text) {
    return ClipSettings::fromJSON(text);
}

std::optional<std::string> SettingsDocument<MirrorSettings>::encode(const MirrorSettings& value) {
    return guarded([&] { return value.toJSON(); });
}
std::expected<MirrorSettings, std::string> SettingsDocument<MirrorSettings>::decode(std::string_view text) {
    auto decoded = MirrorSettings::fromJSON(text);
    // This parser reports an error record, so its reason is taken out to fit the common string
    // error. Parsers whose result already converts are returned directly.
    if (!decoded) return std::unexpected(decoded.error().reason);
    return *decoded;
}

std::optional<std::string> SettingsDocument<PCShortcutMap>::encode(const PCShortcutMap& value) {
    // `toJSON` gives a JSON value here, not text. The `dump` belongs inside the guard because it
    // throws on text that is not UTF-8.
    return guarded([&] { return value.toJSON().dump(); });
}
std::expected<PCShortcutMap, std::string> SettingsDocument<PCShortcutMap>::decode(std::string_view text) {
    auto decoded = PCShortcutMap::decodeJSON(text);
    if (!decoded) return std::unexpected(decoded.error().reason);
    // `*decoded` is not a plain local name, so without the explicit move the map would be copied.
    return std::move(*decoded);
}

std::optional<std::string> SettingsDocument<DesktopPreferences>::encode(const DesktopPreferences& value) {
    return guarded([&] { return value.toJSON(); });
}
std::expected<DesktopPreferences, std::string>
SettingsDocument<DesktopPreferences>::decode(std::string_view text) {
    return DesktopPreferences::fromJSON(text);
}

std::optional<std::string> SettingsDocument<NotificationSettings>::encode(const NotificationSettings& value) {
    return guarded([&] { return value.toJSON(); });
}
std::expected<NotificationSettings, std::string>
SettingsDocument<NotificationSettings>::decode(std::string_view text) {
    return NotificationSettings::fromJSON(text);
}

std::optional<std::string> SettingsDocument<MicPreferences>::encode(const MicPreferences& value) {
    return guarded([&] { return value.toJSON(); });
}
std::expected<MicPreferences, std::string> SettingsDocument<MicPreferences>::decode(std::string_view text) {
    auto decoded = MicPreferences::fromJSON(text);
    if (!decoded) return std::unexpected(decoded.error().reason);
    return std::move(*decoded);
}

std::optional<std::string> SettingsDocument<CameraPreferences>::encode(const CameraPreferences& value) {
    return guarded([&] { return value.toJSON(); });
}
std::expected<CameraPreferences, std::string>
SettingsDocument<CameraPreferences>::decode(std::string_view text) {
    return CameraPreferences::fromJSON(text);
}

std::optional<std::string> SettingsDocument<AppliedPhoneClip>::encode(const AppliedPhoneClip& value) {
    return guarded([&] {
        // The names must match those in `decode`. Origin "A", sequence 7, order 3 and time 1000
        // give {"createdAtUs":1000,"order":3,"originDeviceID":"A","originSeq":7}; the library
        // sorts the keys, so equal records give equal text.
        const nlohmann::json object = {{"createdAtUs", value.createdAtUs},
                                       {"order", value.order},
                                       {"originDeviceID", value.originDeviceID},
                                       {"originSeq", value.originSeq}};
        return object.dump();
    });
}

std::expected<AppliedPhoneClip, std::string>
SettingsDocument<AppliedPhoneClip>::decode(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object.
    // Broken text and valid JSON such as [1] therefore end in the same error below.
    const auto object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return std::unexpected(std::string("not a JSON object"));
    // Returns a pointer into `object`, or null when the member is absent, so a missing member can
    // be told from one of the wrong type.
    const auto field = [&](const char* name) -> const nlohmann::json* {
        const auto found = object.find(name);
        return found == object.end() ? nullptr : &*found;
    };
    const auto* created = field("createdAtUs");
    const auto* order = field("order");
    const auto* origin = field("originDeviceID");
    const auto* seq = field("originSeq");
    // Each pointer is tested before its type. `createdAtUs` may be negative, while `order` and
    // `originSeq` must be unsigned: 3 passes, but -3 and 3.0 are refused instead of being
    // converted by `get`.
    if (!created || !created->is_number_integer() || !order || !order->is_number_unsigned() || !origin ||
        !origin->is_string() || !seq || !seq->is_number_unsigned())
        return std::unexpected(std::string("a member is missing or of the wrong type"));
    // Filled by position: origin, sequence, order, time. Sequence and order are both read as
    // `std::uint64_t`, so swapping them would still compile.
    return AppliedPhoneClip{origin->get<std::string>(), seq->get<std::uint64_t>(),
                            order->get<std::uint64_t>(), created->get<std::int64_t>()};
}

} // namespace velmora
