#pragma once

#include "VelmoraCore/Bytes.h"

#include <functional>

namespace velmora {

/// What the realtime client needs of a multiplexed link (the USB multiplexer): sending one datagram
/// as a datagram frame, and the replaceable handler of the datagram frames that arrive.
class DatagramMux {
public:
    using DatagramHandler = std::function<void(ByteView datagram)>;

    virtual ~DatagramMux() = default;

    /// Hands one datagram to the multiplexer.
    virtual void sendDatagram(ByteView datagram) = 0;
    /// Replaces the handler (under the multiplexer's own lock). The multiplexer calls it on its own
    /// thread for every datagram frame that arrives; the bytes are valid only during the call.
    virtual void setDatagramHandler(DatagramHandler handler) = 0;
};

} // namespace velmora
