#pragma once

#include "FeatureMirroring/RealtimeHub.h"

#include <memory>
#include <optional>

namespace velmora {

/// How the microphone feature reaches the session's realtime link. Only audio frames and
/// clock-sync replies are meant for the microphone; it sends nothing on the link.
class MicRealtime {
public:
    /// Called on the returned queue only; the payload is valid only during the call.
    using Handler = RealtimeHub::Handler;

    virtual ~MicRealtime() = default;

    /// Registers `handler` for the session's realtime traffic meant for the microphone and gives the
    /// serial queue on which it will be called; none when the session cannot carry realtime
    /// traffic (nothing is registered then). The queue stays valid until `release`.
    virtual std::optional<Executor> acquire(const std::shared_ptr<PhoneSession>& session,
                                            Handler handler) = 0;
    /// Drops the handler; the link may close.
    virtual void release() = 0;

    /// The production seam: the session's link shared through `hub` as its user `microphone`, which
    /// hands the handler every audio frame and every clock-sync reply of the session.
    static std::shared_ptr<MicRealtime> overHub(std::shared_ptr<RealtimeHub> hub);
};

} // namespace velmora
