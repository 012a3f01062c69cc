#pragma once

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/Sleeper.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraTransport/ByteStream.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace velmora {

/// A byte stream that hands out bytes already read from its inner stream before anything else: the
/// first read gives the prefix (even an empty one), every later read and every other operation goes
/// straight to the inner stream. Two racing first reads get the prefix once.
class PrefixedStream final : public ByteStream {
public:
    PrefixedStream(Bytes prefix, std::shared_ptr<ByteStream> inner)
        : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

    Awaitable<std::optional<Bytes>> read() override;
    Awaitable<void> write(Bytes bytes) override { return inner_->write(std::move(bytes)); }
    Awaitable<void> writeGathered(Bytes head, SharedByteSlice body) override {
        return inner_->writeGathered(std::move(head), std::move(body));
    }
    void close() override { inner_->close(); }
    std::optional<Fingerprint> peerFingerprint() const override { return inner_->peerFingerprint(); }
    std::optional<std::string> remoteHost() const override { return inner_->remoteHost(); }

private:
    std::mutex lock_;
    std::optional<Bytes> prefix_;
    const std::shared_ptr<ByteStream> inner_;
};

/// Binds a fresh link to a resumable stream: one control frame with `link_open` (envelope id 0,
/// reply_to 0) goes out, one control frame comes back. The phone's whole answer must arrive within
/// `replyTimeout` of the start, or the link is closed and the call fails with
/// TransportError::timedOut; exactly one of the timer and the answer decides the outcome.
///
/// Other failures (the write's or the read's error, TransportError::closed when the link ends before
/// a whole frame, FrameTooLarge, the envelope's decoding error) leave the link open for the caller to
/// dispose of. An answer that is an error reply is `Rejected` with its code; any other answer but an
/// ack is `Rejected` with INTERNAL. Bytes that followed the ack in the same read stay in front of the
/// returned path; on a rejection they are dropped.
struct LinkHandshake {
    static constexpr Nanoseconds replyTimeout = std::chrono::seconds(3);

    struct Accepted {
        /// The phone's count of stream bytes received.
        std::uint64_t peerReceived = 0;
        /// The link, positioned just after the phone's answer.
        std::shared_ptr<ByteStream> path;
    };
    struct Rejected {
        VLErrorCode code = VLErrorCode(0);
    };
    using Result = std::variant<Accepted, Rejected>;

    /// Runs the exchange on `link`, on which nothing has been read or written yet; the reply timer
    /// sleeps on `sleeper`, which must outlive the call.
    static Awaitable<Result> open(std::shared_ptr<ByteStream> link, Bytes streamID, std::uint64_t received,
                                  bool activate, VLLinkKind kind, Sleeper& sleeper);
};

} // namespace velmora
