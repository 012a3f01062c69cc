#pragma once

#include "VelmoraCore/AsyncStream.h"

namespace velmora {

/// One change of the computer's network configuration; carries nothing.
struct NetworkChange {
    bool operator==(const NetworkChange&) const = default;
};

/// Learning that the computer's network configuration changed. changes() returns a stream with one
/// element per change; each call opens an independent stream with one consumer. The session manager
/// treats every element as a poke. Implementations accept calls from any thread.
class NetworkEvents {
public:
    virtual ~NetworkEvents() = default;
    virtual AsyncStream<NetworkChange> changes() = 0;
};

/// Network events that never come: a stream that stays open and never yields.
class NoNetworkEvents final : public NetworkEvents {
public:
    AsyncStream<NetworkChange> changes() override { return OpenStream::make<NetworkChange>(); }
};

} // namespace velmora
