#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCrypto/Fingerprint.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

/// A run of bytes inside a buffer that several holders share: one piece of a transfer being sent,
/// kept alive until the stream has written it. Copying a slice copies no bytes.
struct SharedByteSlice {
    std::shared_ptr<const Bytes> buffer;
    std::size_t offset = 0;
    std::size_t length = 0;

    /// All of `bytes`.
    static SharedByteSlice of(Bytes bytes) {
        const auto size = bytes.size();
        return {std::make_shared<const Bytes>(std::move(bytes)), 0, size};
    }
    ByteView view() const { return buffer ? ByteView(*buffer).subspan(offset, length) : ByteView(); }
};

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

    /// Hands `bytes` to the stream, in call order; returns once the stream has taken them. One write
    /// at a time: a caller waits for its write to return before it writes again.
    ///
    /// A write may wait any number of times before it returns (for the socket, for its turn on the
    /// stream's strand, for the peer's credit before each part) and may hand its bytes over in parts
    /// between those waits. It need not guard itself against its caller's cancellation: a cancelled
    /// task's waits end early, so a write called directly by a task that is cancelled meanwhile may
    /// stop between two parts. Whoever needs its bytes whole (a frame) writes through a
    /// `SerialWriter`, which holds its callers' cancellation off each write it has started, so that
    /// every write it starts runs to its end.
    virtual Awaitable<void> write(Bytes bytes) = 0;

    /// Hands `head` followed by `body` to the stream as one write (a frame's header and its
    /// payload), in call order with `write`; the bytes of the two never interleave with another
    /// write. Returns once the stream has taken them; `body` is not read after that. Streams that can
    /// write both parts at once (a gather write) do so without joining them; by default they are
    /// joined into one buffer.
    virtual Awaitable<void> writeGathered(Bytes head, SharedByteSlice body) {
        const auto tail = body.view();
        head.insert(head.end(), tail.begin(), tail.end());
        co_await write(std::move(head));
    }

    /// Closes both directions. Never fails; calling it again does nothing more.
    virtual void close() = 0;

    /// The fingerprint of the authenticated peer; nothing when the stream has none.
    virtual std::optional<Fingerprint> peerFingerprint() const = 0;

    /// The host the stream is connected to; nothing unless the stream knows one.
    virtual std::optional<std::string> remoteHost() const { return std::nullopt; }
};

} // namespace velmora
