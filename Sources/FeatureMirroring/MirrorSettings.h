#pragma once

#include "FeatureMirroring/MirrorState.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

/// Why a mirroring settings document was refused: a fixed English phrase.
struct MirrorSettingsError {
    std::string reason;
    friend bool operator==(const MirrorSettingsError&, const MirrorSettingsError&) = default;
};

/// The user's mirroring preferences, kept by the desktop client in mirroring.json: the object
/// {"maxFps": unsigned integer, "profile": integer}. Both keys are required and other keys are
/// ignored. A profile number that is not an integer of 32 bits (a fraction, a huge number) reads as
/// the default profile, lowest latency, rather than reaching the phone as something it cannot be.
struct MirrorSettings {
    std::int32_t profile = v1::MIRROR_PROFILE_ULTRA_LOW_LATENCY;
    std::uint32_t maxFps = 0;

    /// The start request: this profile and frame rate, no size limit, no take-over.
    MirrorRequest request(bool hevcLowLatencyDecode, std::uint32_t displayRefreshHz) const {
        return {profile, 0, maxFps, hevcLowLatencyDecode, displayRefreshHz, false};
    }

    /// Both keys, sorted.
    std::string toJSON() const;
    static std::expected<MirrorSettings, MirrorSettingsError> fromJSON(std::string_view text);

    friend bool operator==(const MirrorSettings&, const MirrorSettings&) = default;
};

} // namespace velmora
