#pragma once

#include "VelmoraCore/Sleeper.h"
#include "VelmoraCrypto/DeviceIdentity.h"
#include "VelmoraTransport/ByteStream.h"
#include "VelmoraTransport/PeerTrust.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

namespace detail {
class TLSConnection;
}

/// A mutually authenticated TLS 1.3 connection to the phone, as a ByteStream.
///
/// The computer presents its device certificate; the phone is accepted or refused during the
/// handshake by the SHA-256 fingerprint of its leaf certificate's P-256 public key, as the caller's
/// PeerTrust decides. No certificate authority, host name or server name plays any part: no server
/// name is sent and none is checked. Only TLS 1.3 is spoken.
///
/// Client side, per connection: TLS 1.3 as minimum and maximum, the device certificate and key handed
/// over as OpenSSL handles by `DeviceIdentity`, no server name, no ALPN, no trust store.
/// SSL_VERIFY_PEER is on and the certificate-verify callback replaces chain verification entirely:
/// the leaf's key goes through `SPKI::of` (P-256 only) and `Fingerprint::ofSPKI`, and
/// `PeerTrust::accepts` decides (in constant time for a pinned fingerprint). The fingerprint is
/// recorded even when refused; a refusal aborts the handshake before the computer sends its
/// certificate or any data.
///
/// One strand per connection. The connect and the handshake each run under a deadline measured on the
/// injected `Sleeper`; when it passes, the pending resolve, connect or handshake is cancelled on the
/// strand, so the deadline does not depend on an I/O object honouring per-operation cancellation.
/// Addresses of a resolved name are tried one by one under the one deadline. Every failure path
/// closes the connection.
///
/// Received bytes wait in an inbound channel until read. Above `inboundHighWater` queued bytes the
/// stream stops reading the socket until the reader has taken some, so a peer (which may still be
/// unauthenticated during pairing) can never make it hold more than about that much. Writes take
/// turns in a serial queue: a write under way is never cut short.
///
/// The stream closes itself when it is destroyed; `close` may be called earlier from any thread.
class TLSStream final : public ByteStream {
public:
    /// Most bytes received and not yet read before the stream pauses reading the socket.
    static constexpr std::size_t inboundHighWater = 4 * 1024 * 1024;

    /// One TCP connection to `host` (an address literal or a name, resolved here) and `port`, then the
    /// TLS handshake. `timeout` bounds the connect and, separately, the handshake, measured on
    /// `sleeper`, which must outlive the attempt. The connection's I/O runs on a strand of `executor`.
    ///
    /// Throws TransportError: `timedOut` (connect or handshake not done in time), `connectFailed`
    /// with the name of the socket error ("connectionRefused", "hostNotFound", …),
    /// `untrustedPeer` (the trust refused the peer's fingerprint, or it showed no P-256 key), `closed`
    /// (the connection dropped or any other handshake failure, such as a TLS 1.2-only peer or one
    /// refusing our certificate). An identity the TLS library cannot use fails with the library's
    /// error (boost::system::system_error) before anything is opened. Cancelling the caller ends the
    /// attempt with operation_aborted. Whatever fails, the connection is closed before this throws.
    static Awaitable<std::shared_ptr<TLSStream>> connect(std::string host, std::uint16_t port,
                                                         DeviceIdentity identity, PeerTrust trust,
                                                         Nanoseconds timeout, Sleeper& sleeper,
                                                         Executor executor);

    ~TLSStream() override;
    TLSStream(const TLSStream&) = delete;
    TLSStream& operator=(const TLSStream&) = delete;

    /// The next block of received bytes (never empty); nothing at the end of the stream, and at once
    /// on every later call. Never throws for the connection's sake. If the reading task is cancelled
    /// while waiting, the stream closes itself and the read gives nothing.
    Awaitable<std::optional<Bytes>> read() override;

    /// Sends the bytes and returns once they are written to the socket; concurrent writes go out one
    /// after another in call order. Cancelling the caller withdraws the bytes while they wait for
    /// their turn; a write under way runs to its end. Any failure (closed, reset, a TLS error) is
    /// `TransportError::closed`, and the stream is closed.
    Awaitable<void> write(Bytes bytes) override;

    /// Closes the connection in both directions without waiting. Bytes already received can still be
    /// read, then reads give nothing. Further calls do nothing.
    void close() override;

    /// The fingerprint of the phone's key as recorded during the handshake.
    std::optional<Fingerprint> peerFingerprint() const override { return peerFingerprint_; }

    /// The phone's IP address as the socket reports it (no port), also when dialled by name.
    std::optional<std::string> remoteHost() const override { return remoteHost_; }

    /// Bytes received and not yet read.
    std::size_t bufferedBytes() const;

private:
    TLSStream(std::shared_ptr<detail::TLSConnection> connection, std::optional<Fingerprint> peerFingerprint,
              std::optional<std::string> remoteHost);

    std::shared_ptr<detail::TLSConnection> connection_;
    const std::optional<Fingerprint> peerFingerprint_;
    const std::optional<std::string> remoteHost_;
};

} // namespace velmora
