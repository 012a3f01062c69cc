#pragma once

// A handle's object as velmora_client_create builds it, over a desktop client without a phone: the
// library's own executor, an in-memory secure store and registry, a dialer that reaches nothing, and
// the recording host. The watchers start as they do at creation.

#include "VelmoraCAPI/CAPIFamilies.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraSession/InMemorySecureStore.h"
#include "VelmoraTransport/TransportError.h"

#include "EventHost.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmora::test {

/// A dialer that reaches nothing: a connection keeps retrying.
class NowhereDialer final : public Dialer {
public:
    Awaitable<std::shared_ptr<ByteStream>> dial(DialTarget, PeerTrust) override {
        throw TransportError::connectFailed("no network in this test");
    }
};

inline std::shared_ptr<const DeviceIdentity> eventTestIdentity() {
    static const auto identity = [] {
        SystemRandom random;
        return std::make_shared<const DeviceIdentity>(
            DeviceIdentity::generate("Test Desk", 1'700'000'000'000, random));
    }();
    return identity;
}

/// Opens a handle's object over `desktop` with the host's record and starts its watchers.
inline std::shared_ptr<CClient> openObject(std::shared_ptr<DesktopClient> desktop, const EventHost& host) {
    auto object = std::make_shared<CClient>(std::move(desktop), std::make_shared<HostGate>(host.record()),
                                            RedactingLogger::none());
    CClient::open(object);
    startWatchers(*object);
    return object;
}

struct EventRig {
    EventHost host;
    std::shared_ptr<CClient> object;

    explicit EventRig(bool withEventCallback = true) : host(withEventCallback) {
        DesktopPlatform platform{.dialer = std::make_shared<NowhereDialer>(),
                                 .discovery = std::make_shared<NoDiscovery>(),
                                 .network = std::make_shared<NoNetworkEvents>(),
                                 .secure = std::make_shared<InMemorySecureStore>(),
                                 .log = RedactingLogger::none()};
        object = openObject(DesktopClient::create("Test Desk", "Computer", eventTestIdentity(),
                                                  std::move(platform),
                                                  {.executor = CRuntime::shared().executor()}),
                            host);
    }
    ~EventRig() { destroy(); }

    /// velmora_client_destroy's teardown; afterwards every callback is counted as late.
    void destroy() {
        if (!object) return;
        object->destroy();
        host.destroyed = true;
        object.reset();
    }

    /// Adds a paired phone to the registry without pairing.
    void pair(std::string deviceID, std::string name) {
        object->client->registry()->add(PairedPhone(std::move(deviceID), std::move(name), "Pixel",
                                                    Bytes(32, 7), HostPort{"127.0.0.1", 47390}, 0),
                                        Bytes(32, 1));
    }
};

} // namespace velmora::test
