#include "FeatureClipboard/ClipContent.h"

#include "VelmoraProtocol/StreamingSha256.h"

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

#include <algorithm>

namespace velmora {

VLClipRepresentation::Kind wire(ClipKind kind) {
    switch (kind) {
    case ClipKind::plainText:
        return VLClipRepresentation::PLAIN_TEXT;
    case ClipKind::html:
        return VLClipRepresentation::HTML;
    case ClipKind::rtf:
        return VLClipRepresentation::RTF;
    case ClipKind::url:
        return VLClipRepresentation::URL;
    case ClipKind::png:
        return VLClipRepresentation::PNG;
    case ClipKind::jpeg:
        return VLClipRepresentation::JPEG;
    }
    return VLClipRepresentation::KIND_UNSPECIFIED;
}

std::optional<ClipKind> clipKind(int wireValue) {
    switch (wireValue) {
    case VLClipRepresentation::PLAIN_TEXT:
        return ClipKind::plainText;
    case VLClipRepresentation::HTML:
        return ClipKind::html;
    case VLClipRepresentation::RTF:
        return ClipKind::rtf;
    case VLClipRepresentation::URL:
        return ClipKind::url;
    case VLClipRepresentation::PNG:
        return ClipKind::png;
    case VLClipRepresentation::JPEG:
        return ClipKind::jpeg;
    default:
        return std::nullopt;
    }
}

Bytes ClipContent::hash() const {
    if (reps.empty()) return StreamingSha256::digest(ByteView{});
    const auto text = std::ranges::find(reps, ClipKind::plainText, &Rep::kind);
    return StreamingSha256::digest(text != reps.end() ? text->bytes : reps.front().bytes);
}

std::optional<std::string> ClipContent::text() const {
    const auto text = std::ranges::find(reps, ClipKind::plainText, &Rep::kind);
    if (text == reps.end()) return std::nullopt;
    // ICU replaces each ill-formed sequence with U+FFFD on the way in.
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(
        reinterpret_cast<const char*>(text->bytes.data()), static_cast<int32_t>(text->bytes.size())));
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::uint64_t ClipContent::byteCount() const {
    std::uint64_t total = 0;
    for (const auto& rep : reps)
        total += rep.bytes.size();
    return total;
}

std::string ClipSettings::toJSON() const {
    nlohmann::json json = {{"macToPhone", macToPhone},
                           {"phoneToMac", phoneToMac},
                           {"includeImages", includeImages},
                           {"maxImageBytes", maxImageBytes}};
    return json.dump();
}

std::expected<ClipSettings, std::string> ClipSettings::fromJSON(std::string_view text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
    ClipSettings settings;
    for (auto [key, field] :
         {std::pair{"macToPhone", &settings.macToPhone}, std::pair{"phoneToMac", &settings.phoneToMac},
          std::pair{"includeImages", &settings.includeImages}}) {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_boolean()) return std::unexpected(std::string("bad ") + key);
        *field = found->get<bool>();
    }
    const auto max = json.find("maxImageBytes");
    if (max == json.end() || !max->is_number_integer()) return std::unexpected("bad maxImageBytes");
    if (max->is_number_unsigned() && max->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected("bad maxImageBytes");
    // A size below zero is out of range like one above the largest.
    if (max->is_number_integer() && !max->is_number_unsigned() && max->get<std::int64_t>() < 0)
        return std::unexpected("bad maxImageBytes");
    settings.maxImageBytes = max->get<std::int64_t>();
    return settings;
}

std::string_view rawValue(LocalOutcome outcome) {
    switch (outcome) {
    case LocalOutcome::queued:
        return "queued";
    case LocalOutcome::current:
        return "current";
    case LocalOutcome::off:
        return "off";
    case LocalOutcome::withheld:
        return "withheld";
    case LocalOutcome::filtered:
        return "filtered";
    case LocalOutcome::empty:
        return "empty";
    }
    return "empty";
}

std::optional<LocalOutcome> localOutcome(std::string_view raw) {
    for (auto outcome : {LocalOutcome::queued, LocalOutcome::current, LocalOutcome::off,
                         LocalOutcome::withheld, LocalOutcome::filtered, LocalOutcome::empty})
        if (rawValue(outcome) == raw) return outcome;
    return std::nullopt;
}

} // namespace velmora
