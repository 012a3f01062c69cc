#pragma once

// An in-memory duplex byte stream for tests: two ends, each a ByteStream, joined by two pipes.
// Faults can be injected per end: a failing read, a write that fails after a number of bytes, writes
// that stall until released, a bounded pipe that makes writers wait (back-pressure), and reads cut
// into small chunks.

#include "VelmoraTransport/ByteStream.h"

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class MemoryStream;

/// Two connected ends. What one end writes, the other reads.
struct MemoryStreamPair {
    std::shared_ptr<MemoryStream> local;
    std::shared_ptr<MemoryStream> remote;

    static MemoryStreamPair make();
};

class MemoryStream final : public ByteStream {
public:
    struct Shared;
    MemoryStream(std::shared_ptr<Shared> shared, int side);
    ~MemoryStream() override;

    // ByteStream
    Awaitable<std::optional<Bytes>> read() override;
    Awaitable<void> write(Bytes bytes) override;
    /// Like a socket: the body is copied into the pipe, and the other end reads the head and the
    /// body as two runs.
    Awaitable<void> writeGathered(Bytes head, SharedByteSlice body) override;
    /// Closes this end: its pending and later reads give nothing, its writes fail with
    /// TransportError::closed, the other end reads what was written and then the end of the stream,
    /// and the other end's writes fail with TransportError::closed.
    void close() override;
    std::optional<Fingerprint> peerFingerprint() const override;
    std::optional<std::string> remoteHost() const override;

    // Identity reported by this end.
    void setPeerFingerprint(std::optional<Fingerprint> fingerprint);
    void setRemoteHost(std::optional<std::string> host);

    // Faults of this end.
    /// The pending read and every later read of this end fail with `error` (a broken stream).
    void failReads(std::exception_ptr error);
    /// This end delivers `bytes` more bytes; the write that would go beyond delivers the part that
    /// fits and fails with `error`, and so does every later write.
    void failWritesAfter(std::size_t bytes, std::exception_ptr error);
    /// Writes of this end wait, delivering nothing, until `releaseWrites` or a close (then they fail
    /// with TransportError::closed).
    void stallWrites();
    void releaseWrites();
    /// Writes of this end wait while the other end has `bytes` or more unread (like a full window).
    void setCapacity(std::size_t bytes);
    /// Every read of this end gives at most `bytes` bytes (at least 1).
    void setReadChunkLimit(std::size_t bytes);

    // Observation.
    bool isClosed() const;
    std::size_t closeCount() const;
    /// Bytes this end has delivered to the other end so far.
    std::size_t bytesWritten() const;
    /// Bytes written by the other end that this end has not read yet.
    std::size_t unreadBytes() const;
    /// Writes of this end that are waiting (stalled or held back by the capacity).
    std::size_t waitingWrites() const;
    bool hasPendingRead() const;

    /// The runs of one write.
    using Parts = boost::container::small_vector<Bytes, 2>;

private:
    Awaitable<void> writeParts(Parts parts);

    std::shared_ptr<Shared> shared_;
    int side_;
};

} // namespace velmora::test
