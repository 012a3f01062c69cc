#pragma once

// What the frame asks of the function families when it creates a handle.

#include "FeatureControl/PCKey.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraCAPI/HostGate.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraProtocol/InputEvent.h"
#include "VelmoraSession/PairingCoordinator.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

class FramePresenting;

/// The presenter that hands decoded pictures to the host's `frame` callback, or to `camera_frame`
/// when `camera` (mirroring frames family).
/// A picture whose planes do not match its format (two for NV12, three for I420, none of them
/// missing) is dropped: no callback sees it.
std::shared_ptr<FramePresenting> makeFrames(std::shared_ptr<HostGate> host, bool camera);

/// The key of a C key code (mirroring frames family): 65 to 90 the letters "A" to "Z", 1 to 13 the
/// named keys backspace to page down; none for every other code.
std::optional<PCKey> pcKey(std::uint32_t code);

/// A 32-bit modifier mask narrowed to 16 bits by saturation: 65535 and above become 65535.
KeyModifiers narrowModifiers(std::uint32_t modifiers);

/// Subscribes the state streams of the handle's desktop client and starts the watchers that turn
/// them into events, storing each task in its field (events family). Runs on the creating thread.
void startWatchers(CClient& object);

} // namespace velmora
