#pragma once

// The desktop client's private parts: what one connection holds. Included only by the client's own
// sources.

#include "VelmoraDesktop/DesktopClient.h"
#include "VelmoraDesktop/FollowerGate.h"

namespace velmora {

class RealtimeHub;

/// Everything that exists from `connect` to `disconnect`.
struct DesktopClient::Connection {
    /// The phone it serves.
    std::string deviceID;
    std::shared_ptr<SessionManager> manager;
    std::shared_ptr<ClipboardMacFeature> clipboard;
    std::shared_ptr<NotificationsMacFeature> notifications;
    std::shared_ptr<RealtimeHub> hub;
    std::shared_ptr<MirrorMacFeature> mirror;
    std::shared_ptr<CameraMacFeature> camera;
    std::shared_ptr<MicMacFeature> microphone;
    std::shared_ptr<ControlMacFeature> control;
    /// Closed before `disconnect` publishes its final values.
    std::shared_ptr<FollowerGate> gate = std::make_shared<FollowerGate>();
    std::vector<Task> followers;
};

} // namespace velmora
