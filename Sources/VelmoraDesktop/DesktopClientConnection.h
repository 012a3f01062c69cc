#pragma once

// The desktop client's private parts: what one connection holds. Included only by the client's own
// sources.

#include "FeatureClipboard/ClipboardMacFeature.h"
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

/// The clipboard feature's state, handed from one connection to the next to the same phone, so that
/// a copy the phone has not had yet reaches it once the next connection is up.
struct DesktopClient::ClipboardCarry {
    std::string deviceID;
    std::shared_ptr<const ClipboardMacFeature::Continuity> state;
};

} // namespace velmora
