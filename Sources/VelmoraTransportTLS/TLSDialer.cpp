/*
 * Turns a dial request into a pending TLS connection, using the identity, time-out and executor
 * held by the dialer. The public methods are plain functions that copy those members into a
 * coroutine's arguments and hand it back, so the members are read at the call and not when the
 * result is awaited. Only the sleeper travels by reference. A service name passes through the
 * resolver first, then its addresses are tried in turn.
 */
#include "VelmoraTransportTLS/TLSDialer.h"

#include "VelmoraTransport/TransportError.h"

#include <exception>

namespace velmora {

namespace {

// Takes everything by value, so the dial does not depend on the dialer object living on.
Awaitable<std::shared_ptr<TLSStream>> dialAddresses(TLSDialer::Resolver resolver, std::string name,
                                                    DeviceIdentity identity, PeerTrust trust,
                                                    Nanoseconds timeout, Sleeper& sleeper,
                                                    Executor executor) {
    if (!resolver) throw TransportError::connectFailed("not dialable here: bonjour");
    const auto addresses = co_await resolver(std::move(name));
    if (addresses.empty()) throw TransportError::connectFailed("not resolved: bonjour");
    std::exception_ptr last;
    for (const auto& address : addresses) {
        try {
            // Identity and trust are copied, not moved, because a later address needs them again.
            // The time-out starts afresh for each address and phase: with 3 s and two addresses,
            // connects and handshakes can take up to 12 s, besides the resolver's time.
            co_return co_await TLSStream::connect(address.host, address.port, identity, trust, timeout,
                                                  sleeper, executor);
        } catch (...) {
            // A cancelled dial stops here; any other failure moves on to the next address.
            if (isCancellation(std::current_exception())) throw;
            last = std::current_exception();
        }
    }
    // Never null here: the list is not empty, and a pass that neither returns nor throws has set
    // it.
    std::rethrow_exception(last);
}

Awaitable<std::shared_ptr<TLSStream>> refuse(std::string reason) {
    throw TransportError::connectFailed(std::move(reason));
    // Never reached, but it makes this function a coroutine, so the error surfaces when the result
    // is awaited, not at the call.
    co_return nullptr;
}

} // namespace

TLSDialer::TLSDialer(DeviceIdentity identity, Nanoseconds timeout, Executor executor, Sleeper& sleeper,
                     Resolver resolver)
    : identity_(std::move(identity)), timeout_(timeout), executor_(std::move(executor)), sleeper_(&sleeper),
      resolver_(std::move(resolver)) {}

Awaitable<std::shared_ptr<TLSStream>> TLSDialer::dialHostPort(std::string host, std::uint16_t port,
                                                              PeerTrust trust) const {
    return TLSStream::connect(std::move(host), port, identity_, std::move(trust), timeout_, *sleeper_,
                              executor_);
}

Awaitable<std::shared_ptr<TLSStream>> TLSDialer::dialService(std::string name, PeerTrust trust) const {
    return dialAddresses(resolver_, std::move(name), identity_, std::move(trust), timeout_, *sleeper_,
                         executor_);
}

Awaitable<std::shared_ptr<TLSStream>> TLSDialer::dialUSB() const {
    return refuse("not dialable here: usb");
}

} // namespace velmora
