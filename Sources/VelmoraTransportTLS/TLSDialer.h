#pragma once

#include "VelmoraCore/Sleeper.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraTransportTLS/TLSStream.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

/// Dials the phone over TLS 1.3 with this computer's identity: the one producer of network byte
/// streams to the phone. Each connection attempt is a `TLSStream::connect` with the dialer's identity,
/// time-out, sleeper and executor and the caller's trust.
///
/// The three entry points match the three kinds of dial target: a host and port, an mDNS service
/// name (resolved through the resolver), and USB (which this dialer cannot reach). A dial takes copies
/// of what it needs, so it does not depend on the dialer object living on; calls from several tasks at
/// once are fine.
class TLSDialer {
public:
    /// One address of a resolved service.
    struct Address {
        std::string host;
        std::uint16_t port = 0;
    };
    /// Resolves a service instance name to the addresses to try, in order; never fails (an empty list
    /// means "not resolvable now").
    using Resolver = std::function<Awaitable<std::vector<Address>>(std::string name)>;

    /// The time-out the system uses for the connect and, separately, the handshake.
    static constexpr Nanoseconds defaultTimeout = std::chrono::seconds(3);

    /// `executor` carries every connection's I/O; `sleeper` measures the time-outs and must outlive
    /// every dial. Without `resolver`, service names cannot be dialled.
    TLSDialer(DeviceIdentity identity, Nanoseconds timeout, Executor executor,
              Sleeper& sleeper = SystemSleeper::shared(), Resolver resolver = {});

    /// One connection attempt to `host` and `port`; its result or error (TLSStream::connect) unchanged.
    Awaitable<std::shared_ptr<TLSStream>> dialHostPort(std::string host, std::uint16_t port,
                                                       PeerTrust trust) const;

    /// Resolves `name` and tries its addresses one after another (never in parallel), each a full
    /// attempt: the first stream that connects is returned and the rest are not tried; when all fail,
    /// the last one's error is thrown, whatever its kind. Without a resolver:
    /// connectFailed("not dialable here: bonjour"); no address: connectFailed("not resolved: bonjour").
    Awaitable<std::shared_ptr<TLSStream>> dialService(std::string name, PeerTrust trust) const;

    /// Always connectFailed("not dialable here: usb"); nothing is dialled.
    Awaitable<std::shared_ptr<TLSStream>> dialUSB() const;

    const DeviceIdentity& identity() const { return identity_; }
    Nanoseconds timeout() const { return timeout_; }

private:
    DeviceIdentity identity_;
    Nanoseconds timeout_;
    Executor executor_;
    Sleeper* sleeper_;
    Resolver resolver_;
};

} // namespace velmora
