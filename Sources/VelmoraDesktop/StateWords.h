#pragma once

// The state words of the mirroring, remote-control, camera and microphone-stream states that hosts
// parse: lower-case ASCII words joined by "_", arguments after single blanks, names of other
// computers copied unchanged. Pure functions, callable from any thread.

#include "FeatureCamera/CameraStreamState.h"
#include "FeatureMicrophone/MicStreamState.h"
#include "FeatureMirroring/MirrorState.h"

#include <string>

namespace velmora {

namespace MirrorText {
/// "live h264 1080x2400", "paused", "held <name>", "taken_over <name>", "stopped <reason>", "idle",
/// "waiting".
std::string of(const MirrorState& state);
} // namespace MirrorText

namespace ControlText {
/// "unknown", "available", "accessibility_off", "restricted_settings", "advanced_protection",
/// "disabled_by_user".
std::string of(ControlAvailability availability);
} // namespace ControlText

namespace CameraText {
/// "waiting", "starting", "live hevc 1920x1080 front", "held <name>", "taken_over <name>",
/// "stopped <reason>", "idle". A live stream whose lens is not listed counts as facing back.
std::string of(const CameraStreamState& state);
} // namespace CameraText

namespace MicText {
/// "waiting", "starting", "live opus", "paused call", "paused other_app", "held <name>",
/// "taken_over <name>", "stopped <reason>", "idle".
std::string of(const MicStreamState& state);
} // namespace MicText

} // namespace velmora
