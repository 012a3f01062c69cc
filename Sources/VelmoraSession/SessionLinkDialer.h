#pragma once

#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraSession/Dialer.h"
#include "VelmoraSession/LinkDialer.h"
#include "VelmoraSession/UsbPathSource.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace velmora {

/// The link dialer of a session's link manager: USB through the USB path source, Wi-Fi by racing the
/// phone's Wi-Fi targets (asked anew at every dial, from the dialing task), each started `stagger`
/// after the one before (sleeping on `sleeper`),
/// every connection pinned to the paired phone. The first connection wins; the others are cancelled,
/// and one that comes up too late is closed. Fails with LinkError::noLink when there is no USB source
/// or no Wi-Fi target answered.
class SessionLinkDialer final : public LinkDialer {
public:
    struct Parts {
        std::shared_ptr<Dialer> dialer;
        Fingerprint pinned;
        std::shared_ptr<UsbPathSource> usb;
        /// Gives the Wi-Fi targets, in order; none (or an empty list) means no Wi-Fi dial.
        std::function<Awaitable<std::vector<DialTarget>>()> wifiTargets;
        std::shared_ptr<Sleeper> sleeper;
        Nanoseconds stagger = std::chrono::milliseconds(250);
        Executor executor;
        RedactingLogger log;
    };

    explicit SessionLinkDialer(Parts parts) : parts_(std::move(parts)) {}
    Awaitable<std::shared_ptr<ByteStream>> dial(VLLinkKind kind) override;

private:
    Parts parts_;
};

} // namespace velmora
