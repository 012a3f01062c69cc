#pragma once

#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/Bytes.h"

#include <string>

namespace velmora {

/// One datagram that came back to a broadcast probe: the bytes exactly as read (at most 512 from the
/// socket probe) and the sender's IPv4 address in dotted decimal.
struct ProbeReply {
    Bytes data;
    std::string host;

    bool operator==(const ProbeReply&) const = default;
};

/// Sending UDP discovery datagrams to every suitable local network and hearing what comes back. The
/// probe knows nothing of the datagram format.
///
/// send(datagram) broadcasts it and never fails; delivery is not confirmed. replies() returns a new
/// stream of every datagram received on the probe's sockets after the call (an implementation may drop
/// datagrams that cannot be a discovery reply before any listener sees them); each call makes an
/// independent stream, every stream sees every datagram, and a stream is forgotten when its consumer
/// stops reading it. Implementations accept calls from any thread and from several callers at once.
class BroadcastProbe {
public:
    virtual ~BroadcastProbe() = default;
    virtual Awaitable<void> send(Bytes datagram) = 0;
    virtual AsyncStream<ProbeReply> replies() = 0;
    /// Closes every socket the probe holds now, so that nothing sent to them reaches the computer
    /// any more; the next send opens them again, and listeners stay (hearing nothing meanwhile). For
    /// a caller that found what it probed for. The default holds no sockets and does nothing.
    virtual void closeSockets() {}
};

} // namespace velmora
