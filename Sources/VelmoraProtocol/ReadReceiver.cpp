/*
 * Assembles one file read in memory from ordered chunks and hands the bytes out only through a
 * finishing call that matches how the receiver was begun. Writes append to the buffer and, for a
 * hashing receiver, feed the running digest in the same order. Both finishing calls go through
 * end(), which closes the transfer and checks the count before the buffer is moved to the caller.
 * The first failed write or end is stored in state_, and both return that stored error from then
 * on.
 */
#include "VelmoraProtocol/ReadReceiver.h"

#include <algorithm>

namespace velmora {

std::expected<ReadReceiver, ReadReceiver::Failure> ReadReceiver::begin(std::uint64_t requestedLength,
                                                                       std::uint64_t total) {
    if (total > requestedLength) return std::unexpected(Failure::totalExceedsRequest);
    return ReadReceiver(total, true);
}

std::expected<ReadReceiver, ReadReceiver::Failure>
ReadReceiver::beginHashedByCaller(std::uint64_t requestedLength, std::uint64_t total) {
    if (total > requestedLength) return std::unexpected(Failure::totalExceedsRequest);
    return ReadReceiver(total, false);
}

// Records the failure and empties the buffer, so a failed read does not hold its partial bytes for
// as long as the receiver lives.
std::expected<void, ReadReceiver::Failure> ReadReceiver::fail(Failure failure) {
    state_ = std::unexpected(failure);
    received_.clear();
    received_.shrink_to_fit();
    return state_;
}

std::expected<void, ReadReceiver::Failure> ReadReceiver::write(std::uint64_t offset, ByteView bytes) {
    if (!state_) return state_;
    if (ended_) return fail(Failure::afterEnd);
    if (offset != received_.size()) return fail(Failure::unexpectedOffset);
    // This check keeps the received size at or below total_, so the subtraction cannot wrap,
    // whereas adding offset and chunk size could overflow. With a total of 10 and 8 bytes
    // received, a chunk of 2 passes and a chunk of 3 fails.
    if (bytes.size() > total_ - received_.size()) return fail(Failure::beyondTotal);
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    if (hashes_) hasher_.update(bytes);
    return {};
}

std::expected<void, ReadReceiver::Failure> ReadReceiver::end() {
    if (!state_) return state_;
    if (ended_) return fail(Failure::afterEnd);
    ended_ = true;
    if (received_.size() != total_) return fail(Failure::shortOfTotal);
    return {};
}

std::expected<Bytes, ReadReceiver::Failure> ReadReceiver::finish(ByteView sha256) {
    // A receiver whose caller hashes has no digest of its own: it never passes bytes unchecked.
    if (!hashes_) return std::unexpected(fail(Failure::digestMismatch).error());
    if (auto ended = end(); !ended) return std::unexpected(ended.error());
    const Bytes digest = hasher_.finish();
    // The comparison covers length as well, so an empty or shortened digest counts as a mismatch.
    if (!std::ranges::equal(digest, sha256)) return std::unexpected(fail(Failure::digestMismatch).error());
    return std::move(received_);
}

std::expected<Bytes, ReadReceiver::Failure> ReadReceiver::finishUnhashed() {
    // A receiver that hashes checks the digest itself, in `finish`.
    if (hashes_) return std::unexpected(fail(Failure::digestMismatch).error());
    if (auto ended = end(); !ended) return std::unexpected(ended.error());
    return std::move(received_);
}

const char* ReadReceiver::reasonText(Failure failure) {
    switch (failure) {
    case Failure::totalExceedsRequest:
        return "transfer larger than the read asked for";
    case Failure::unexpectedOffset:
        return "chunk out of order";
    case Failure::beyondTotal:
        return "more bytes than announced";
    case Failure::shortOfTotal:
        return "fewer bytes than announced";
    case Failure::digestMismatch:
        return "sha256 mismatch";
    case Failure::afterEnd:
        return "chunk after the end of the transfer";
    }
    return "integrity check failed";
}

} // namespace velmora
