/*
 * Sends each kind of dial target to the matching call of the TLS dialer and adapts service lookups
 * to the resolver type that dialer takes.
 */
#include "VelmoraSession/TLSTargetDialer.h"

namespace velmora {

namespace {

// An Awaitable of a TLSStream pointer does not convert to one of a ByteStream pointer, so this
// coroutine awaits the first and converts its result.
Awaitable<std::shared_ptr<ByteStream>> asByteStream(Awaitable<std::shared_ptr<TLSStream>> dialling) {
    co_return co_await std::move(dialling);
}

} // namespace

TLSTargetDialer::TLSTargetDialer(DeviceIdentity identity, Nanoseconds timeout, Executor executor,
                                 Sleeper& sleeper, std::shared_ptr<ServiceResolver> resolver)
    : tls_(std::move(identity), timeout, std::move(executor), sleeper, resolverOf(std::move(resolver))) {}

// Not a coroutine itself, so the tls_ call is made at once and not when the result is awaited.
Awaitable<std::shared_ptr<ByteStream>> TLSTargetDialer::dial(DialTarget target, PeerTrust trust) {
    if (const auto* address = target.address())
        return asByteStream(tls_.dialHostPort(address->host, address->port, std::move(trust)));
    if (const auto* name = target.serviceName())
        return asByteStream(tls_.dialService(*name, std::move(trust)));
    return asByteStream(tls_.dialUSB());
}

TLSDialer::Resolver TLSTargetDialer::resolverOf(std::shared_ptr<ServiceResolver> resolver) {
    if (!resolver) return {};
    return [resolver](std::string name) -> Awaitable<std::vector<TLSDialer::Address>> {
        const auto found = co_await resolver->addresses(std::move(name));
        std::vector<TLSDialer::Address> addresses;
        addresses.reserve(found.size());
        for (const auto& hostPort : found)
            addresses.push_back({hostPort.host, hostPort.port});
        co_return addresses;
    };
}

} // namespace velmora
