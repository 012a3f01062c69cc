#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Bytes.h"

#include <functional>

namespace velmora {

/// A route that carries realtime datagrams to the phone and back (a connected UDP socket).
class RealtimeDatagramPath {
public:
    /// Called on the queue given to `start` for every datagram received; the bytes are valid only
    /// during the call.
    using Receive = std::function<void(ByteView datagram)>;

    virtual ~RealtimeDatagramPath() = default;

    /// Begins delivering received datagrams to `receive` on `queue`. Does nothing after `cancel` or
    /// when already started.
    virtual void start(const Executor& queue, Receive receive) = 0;
    /// Sends one datagram; a datagram that cannot be sent is lost silently.
    virtual void send(ByteView datagram) = 0;
    /// Stops for good: nothing is received or sent afterwards.
    virtual void cancel() = 0;
};

} // namespace velmora
