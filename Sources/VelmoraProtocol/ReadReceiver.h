#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/StreamingSha256.h"

#include <cstdint>
#include <expected>

namespace velmora {

/// Collects the bytes of one file read as they arrive in bulk chunks and checks them: chunks at
/// consecutive offsets from 0, never more bytes than the phone announced, and at the end exactly that
/// many bytes with the SHA-256 the final chunk carries. It knows nothing of the bulk channel; the sink
/// that the channel feeds passes each chunk on and turns a failure into an integrity error.
///
/// The announced total comes from the phone, so it is checked against the length the desktop asked
/// for before anything is kept, and memory grows only with the bytes that actually arrive.
class ReadReceiver {
public:
    /// Why a read fails its integrity check. Every failure is final: later calls repeat it.
    enum class Failure {
        /// The phone announced more bytes than the desktop asked for.
        totalExceedsRequest,
        /// A chunk did not start where the bytes received so far end.
        unexpectedOffset,
        /// A chunk would take the bytes beyond the announced total.
        beyondTotal,
        /// The transfer ended with fewer bytes than announced.
        shortOfTotal,
        /// The bytes do not have the SHA-256 that the final chunk carries.
        digestMismatch,
        /// A chunk or a second end arrived after the transfer ended.
        afterEnd,
    };

    /// A receiver for a read of `requestedLength` bytes that the phone answered with a transfer of
    /// `total` bytes; fails when `total` exceeds the request. A shorter total is a short read.
    static std::expected<ReadReceiver, Failure> begin(std::uint64_t requestedLength, std::uint64_t total);
    /// As `begin`, for a caller that takes the SHA-256 of the bytes itself (away from the thread that
    /// delivers them): the receiver then does not hash, and the transfer ends with `finishUnhashed`.
    static std::expected<ReadReceiver, Failure> beginHashedByCaller(std::uint64_t requestedLength,
                                                                    std::uint64_t total);

    /// Takes one chunk of the transfer.
    std::expected<void, Failure> write(std::uint64_t offset, ByteView bytes);
    /// Ends the transfer with the SHA-256 of all its bytes; gives the bytes when they pass.
    std::expected<Bytes, Failure> finish(ByteView sha256);
    /// Ends a transfer begun with `beginHashedByCaller`: gives the bytes when their order and count
    /// pass. The caller compares their SHA-256 with the final chunk's before it trusts or hands them
    /// on (`Failure::digestMismatch` when they differ).
    std::expected<Bytes, Failure> finishUnhashed();

    std::uint64_t total() const { return total_; }
    std::uint64_t received() const { return received_.size(); }

    /// A short English text for a failure.
    static const char* reasonText(Failure failure);

private:
    ReadReceiver(std::uint64_t total, bool hashes) : total_(total), hashes_(hashes) {}
    std::expected<void, Failure> end();
    std::expected<void, Failure> fail(Failure failure);

    std::uint64_t total_;
    Bytes received_;
    StreamingSha256 hasher_;
    bool hashes_ = true;
    bool ended_ = false;
    std::expected<void, Failure> state_;
};

} // namespace velmora
