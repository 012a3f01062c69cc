#pragma once

#include "VelmoraSession/Dialer.h"
#include "VelmoraSession/ServiceResolver.h"
#include "VelmoraTransportTLS/TLSDialer.h"

#include <memory>

namespace velmora {

/// The Dialer seam over TLS: host-and-port targets are one TLS connection attempt, service targets
/// are resolved through the ServiceResolver and their addresses tried in turn, and the USB target
/// fails with connectFailed("not dialable here: usb"). Errors are TLSDialer's, unchanged.
class TLSTargetDialer final : public Dialer {
public:
    /// The system's dialer: the device identity, the time-out of the connect and of the handshake
    /// (TLSDialer::defaultTimeout), the executor that carries every connection, the sleeper that
    /// measures the time-outs (outliving every dial), and the resolver of service names (without
    /// one, service targets fail with connectFailed("not dialable here: bonjour")).
    TLSTargetDialer(DeviceIdentity identity, Nanoseconds timeout, Executor executor, Sleeper& sleeper,
                    std::shared_ptr<ServiceResolver> resolver);
    explicit TLSTargetDialer(TLSDialer tls) : tls_(std::move(tls)) {}

    /// A dial does not depend on this object living on.
    Awaitable<std::shared_ptr<ByteStream>> dial(DialTarget target, PeerTrust trust) override;

    const TLSDialer& tls() const { return tls_; }

    /// A TLSDialer resolver asking `resolver`; none for none.
    static TLSDialer::Resolver resolverOf(std::shared_ptr<ServiceResolver> resolver);

private:
    TLSDialer tls_;
};

} // namespace velmora
