#pragma once

#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraSession/BroadcastProbe.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora {

/// The broadcast probe over plain UDP sockets: one socket per selected network interface (bound to
/// the interface's IPv4 address with the broadcast permission), each datagram sent to the interface's
/// broadcast address on port 47390, and every datagram that comes back with the shape of a reply handed
/// to every current listener as a ProbeReply.
///
/// Sockets are opened lazily by the first send that selects their interface, reused by later sends and
/// closed by the first send that no longer selects it, or all at once by `closeSockets`; the rest close
/// when the probe is destroyed. A
/// thread of the probe's own reads them. Each send logs "discovery.query" with the number of selected
/// interfaces and of complete sends. Nothing here ever reports an error to a caller.
///
/// Any host on the local network can send to the probe's ports. A datagram that does not have the
/// shape of a discovery reply (`DiscoveryCodec::mayBeReply`: a longer one among them) is dropped after
/// a look at its header, with no allocation and no log line; the others reach the listeners, each of
/// which buffers at most `maxQueuedReplies` datagrams it has not taken yet; later ones are dropped
/// until it catches up.
class SocketBroadcastProbe final : public BroadcastProbe {
public:
    /// UDP port the phones listen on.
    static constexpr std::uint16_t port = 47390;
    /// Longest datagram read; a longer one is no reply and is dropped.
    static constexpr std::size_t readBufferBytes = 512;
    /// Datagrams a listener may leave untaken before new ones are dropped.
    static constexpr std::size_t maxQueuedReplies = 64;

    /// Opens nothing until the first send.
    explicit SocketBroadcastProbe(RedactingLogger log);
    /// Closes every socket, stops the reading thread and ends every listener's stream.
    ~SocketBroadcastProbe() override;

    SocketBroadcastProbe(const SocketBroadcastProbe&) = delete;
    SocketBroadcastProbe& operator=(const SocketBroadcastProbe&) = delete;

    /// Broadcasts the datagram on every selected interface. Runs on the caller's task, never waits for
    /// answers and never fails.
    Awaitable<void> send(Bytes datagram) override;

    /// A new listener: receives every datagram read after this call.
    AsyncStream<ProbeReply> replies() override;

    /// Takes every socket out of use; the reading thread closes them. The next send opens them again.
    void closeSockets() override;

    /// The number of sockets open now (one per selected interface index).
    std::size_t openSockets() const;

private:
    class Core;
    std::shared_ptr<Core> core_;
};

} // namespace velmora
