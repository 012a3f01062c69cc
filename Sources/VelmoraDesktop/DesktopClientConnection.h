#pragma once

// The desktop client's private parts: what one connection holds, and how the client reaches its
// wirings. Included only by the client's own sources.

#include "VelmoraDesktop/CameraWiring.h"
#include "VelmoraDesktop/ClipboardWiring.h"
#include "VelmoraDesktop/ControlWiring.h"
#include "VelmoraDesktop/DesktopClient.h"
#include "VelmoraDesktop/FilesWiring.h"
#include "VelmoraDesktop/FollowerGate.h"
#include "VelmoraDesktop/MicrophoneWiring.h"
#include "VelmoraDesktop/MirroringWiring.h"
#include "VelmoraDesktop/NotificationsWiring.h"
#include "VelmoraDesktop/SystemStatusWiring.h"

#include <cstdlib>

namespace velmora {

class RealtimeHub;

/// Everything that exists from `connect` to `disconnect`.
struct DesktopClient::Connection {
    /// The phone it serves.
    std::string deviceID;
    std::shared_ptr<SessionManager> manager;
    std::shared_ptr<RealtimeHub> hub;
    /// In the order of the client's wirings: told of sessions, stopped and closed in this order.
    std::vector<std::shared_ptr<PhoneFeature>> features;
    /// Closed before `disconnect` publishes its final values.
    std::shared_ptr<FollowerGate> gate = std::make_shared<FollowerGate>();
    std::vector<Task> followers;
};

template <class W>
W& DesktopClient::wiring() const {
    for (const auto& candidate : wirings_) {
        if (auto* found = dynamic_cast<W*>(candidate.get())) return *found;
    }
    // The constructor lists every wiring.
    std::abort();
}

template <class W, class Operation>
std::invoke_result_t<Operation, W&> DesktopClient::forward(Operation operation) {
    using Result = std::invoke_result_t<Operation, W&>;
    auto self = shared_from_this();
    return onActor([self, operation = std::move(operation)]() -> Result {
        co_return co_await operation(self->template wiring<W>());
    });
}

} // namespace velmora
