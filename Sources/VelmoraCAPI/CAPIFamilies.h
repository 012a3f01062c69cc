#pragma once

// What the frame asks of the function families when it creates a handle.

#include "VelmoraCAPI/CClient.h"
#include "VelmoraCAPI/HostGate.h"

#include <memory>

namespace velmora {

class FramePresenting;

/// The presenter that hands decoded pictures to the host's `frame` callback, or to `camera_frame`
/// when `camera` (mirroring frames family).
std::shared_ptr<FramePresenting> makeFrames(std::shared_ptr<HostGate> host, bool camera);

/// Subscribes the state streams of the handle's desktop client and starts the watchers that turn
/// them into events, storing each task in its field (events family). Runs on the creating thread.
void startWatchers(CClient& object);

} // namespace velmora
