#pragma once

// The desktop client's private parts: what one connection holds, and the turns its lifecycle
// operations take. Included only by the client's own sources.

#include "FeatureClipboard/ClipboardMacFeature.h"
#include "VelmoraCore/AsyncSignal.h"
#include "VelmoraDesktop/DesktopClient.h"
#include "VelmoraDesktop/FollowerGate.h"

#include <cstdint>
#include <set>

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

/// Tickets taken in call order; the holder of the ticket being served runs, the others wait. On the
/// client's strand only.
class DesktopClient::Turns {
public:
    std::uint64_t take() { return next_++; }
    bool serving(std::uint64_t ticket) const { return serving_ == ticket; }
    /// A waiter that gave up: its ticket is skipped when its turn comes.
    void abandon(std::uint64_t ticket) {
        if (serving(ticket)) {
            pass();
        } else {
            abandoned_.insert(ticket);
        }
    }
    void pass() {
        ++serving_;
        while (abandoned_.erase(serving_) > 0)
            ++serving_;
        signal_.fire();
    }
    AsyncSignal& signal() { return signal_; }

private:
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> abandoned_;
    AsyncSignal signal_;
};

} // namespace velmora
