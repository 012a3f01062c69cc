#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCrypto/Fingerprint.h"

#include <optional>
#include <string>

namespace velmora {

/// A two-way byte stream: the TLS connection to the phone, or one of the streams layered on others
/// (a prefixed stream, a resumable stream, a multiplexer channel). Streams are shared by reference
/// (std::shared_ptr), never copied.
///
/// One task reads and, at the same time, one task writes; `close` may come from any thread, also
/// while a read or a write is pending. After `close`, a pending or later `read` ends (nothing, or an
/// error) and later writes fail (normally with `TransportError::closed`).
class ByteStream {
public:
    virtual ~ByteStream() = default;

    /// The next run of received bytes, of whatever size arrived; nothing when the peer ended the
    /// stream cleanly. Fails with the stream's error.
    virtual Awaitable<std::optional<Bytes>> read() = 0;

    /// Hands `bytes` to the stream, in call order; returns once the stream has taken them.
    virtual Awaitable<void> write(Bytes bytes) = 0;

    /// Closes both directions. Never fails; calling it again does nothing more.
    virtual void close() = 0;

    /// The fingerprint of the authenticated peer; nothing when the stream has none.
    virtual std::optional<Fingerprint> peerFingerprint() const = 0;

    /// The host the stream is connected to; nothing unless the stream knows one.
    virtual std::optional<std::string> remoteHost() const { return std::nullopt; }
};

} // namespace velmora
