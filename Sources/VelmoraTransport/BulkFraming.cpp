/*
 * Builds bulk frames for sending and cuts received runs of bytes back into frames. The decoder is
 * a resumable state machine: takeHead gathers bytes until a header decodes, then the feed loop
 * collects that header's payload, and completeFrame resets the state for the next frame. Both feed
 * overloads share this state, so a frame may begin in one call and finish in a later one. They
 * differ in whether a run's own buffer can become a payload.
 */
#include "VelmoraTransport/BulkFraming.h"

#include <algorithm>

namespace velmora {

namespace {

// A run that holds a whole payload at its front is kept as that payload when what follows the
// payload (copied out to be read next) is no larger than the payload itself.
bool worthKeeping(std::size_t payload, std::size_t rest) {
    // With a payload of 1000 and a rest of 24, keeping the run copies 24 bytes instead of 1000;
    // with 10 and 1000, appending the 10 is cheaper. An empty payload gains nothing from a kept
    // buffer.
    return payload > 0 && rest <= payload;
}

} // namespace

Bytes BulkFraming::frameHead(const VLBulkChunk& header) {
    const Bytes encoded = encodeMessage(header);
    const auto length = static_cast<std::uint32_t>(encoded.size());
    Bytes out;
    out.reserve(4 + encoded.size());
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
}

Bytes BulkFraming::frame(const VLBulkChunk& header, ByteView payload) {
    Bytes out = frameHead(header);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<BulkFramingError> BulkFraming::Decoder::takeHead(ByteView& bytes, bool& complete) {
    complete = false;
    // `count` is the total wanted in headerBytes_, not an increment, so a head split over several
    // runs resumes where it stopped. Bytes taken leave the front of the caller's view.
    const auto gather = [&](std::size_t count) {
        if (headerBytes_.size() < count) {
            const auto take = std::min(count - headerBytes_.size(), bytes.size());
            headerBytes_.insert(headerBytes_.end(), bytes.begin(),
                                bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
        }
        return headerBytes_.size() >= count;
    };
    if (!gather(4)) return std::nullopt;
    // Prefix bytes 0, 0, 1, 4 give 256 + 4 = 260.
    const std::size_t headerLength = (std::size_t{headerBytes_[0]} << 24) |
                                     (std::size_t{headerBytes_[1]} << 16) |
                                     (std::size_t{headerBytes_[2]} << 8) | std::size_t{headerBytes_[3]};
    // Checked before gathering the header, so headerBytes_ never holds more than 4 + 1024 bytes.
    if (headerLength == 0 || headerLength > maxHeader) return BulkIntegrityError::badHeaderLength();
    if (!gather(4 + headerLength)) return std::nullopt;
    auto header = decodeMessage<VLBulkChunk>(ByteView(headerBytes_).subspan(4));
    if (!header) return header.error();
    // Refused before header_ is set, so the payload code only sees lengths up to chunkBytes.
    if (header->length() > chunkBytes) return BulkIntegrityError::chunkTooLarge();
    header_ = std::move(*header);
    complete = true;
    return std::nullopt;
}

void BulkFraming::Decoder::appendPayload(ByteView bytes) {
    // Room grows with what arrived (doubling, up to the announced length), so a peer that announces a
    // megabyte and sends a byte makes the decoder hold a byte.
    const auto needed = payload_.size() + bytes.size();
    if (needed > payload_.capacity()) {
        const auto length = static_cast<std::size_t>(header_->length());
        // With 1000 bytes announced, a first 100 reserve 100; 50 more need 150 and reserve 200.
        // Callers pass no more than the payload still lacks, so the cap at `length` never falls
        // below `needed`.
        payload_.reserve(std::min(length, std::max(needed, 2 * payload_.capacity())));
    }
    payload_.insert(payload_.end(), bytes.begin(), bytes.end());
}

void BulkFraming::Decoder::completeFrame(std::vector<BulkFrame>& frames, Bytes payload) {
    frames.push_back({std::move(*header_), std::move(payload)});
    header_.reset();
    payload_ = Bytes();
    headerBytes_.clear();
}

std::expected<std::vector<BulkFrame>, BulkFramingError> BulkFraming::Decoder::feed(Bytes&& run) {
    if (failure_) return std::unexpected(*failure_);
    std::vector<BulkFrame> frames;
    Bytes owned = std::move(run);
    ByteView bytes(owned);
    for (;;) {
        // A header left by an earlier call skips this step, and the run continues its payload.
        if (!header_) {
            if (bytes.empty()) return frames;
            bool complete = false;
            if (auto error = takeHead(bytes, complete)) {
                // Kept so that every later call returns the same error.
                failure_ = *error;
                return std::unexpected(std::move(*error));
            }
            if (!complete) return frames;
        }
        const auto length = static_cast<std::size_t>(header_->length());
        // False when this run also held the end of the head, because the payload then no longer
        // starts at the buffer's front.
        const bool atRunStart = bytes.data() == owned.data();
        if (payload_.empty() && atRunStart && bytes.size() >= length &&
            worthKeeping(length, bytes.size() - length)) {
            // The payload opens this run: it becomes the payload's buffer, and what follows it is
            // copied out to be read next.
            Bytes rest(owned.begin() + static_cast<std::ptrdiff_t>(length), owned.end());
            owned.resize(length);
            completeFrame(frames, std::move(owned));
            owned = std::move(rest);
            // The old view pointed into the buffer just given away, so it must be set anew before
            // the next round.
            bytes = ByteView(owned);
            continue;
        }
        const auto take = std::min(length - payload_.size(), bytes.size());
        appendPayload(bytes.first(take));
        bytes = bytes.subspan(take);
        // A zero-length payload passes at once, so its frame completes even with no bytes left.
        if (payload_.size() < length) return frames;
        completeFrame(frames, std::move(payload_));
    }
}

std::expected<std::vector<BulkFrame>, BulkFramingError> BulkFraming::Decoder::feed(ByteView bytes) {
    if (failure_) return std::unexpected(*failure_);
    std::vector<BulkFrame> frames;
    for (;;) {
        if (!header_) {
            if (bytes.empty()) return frames;
            bool complete = false;
            if (auto error = takeHead(bytes, complete)) {
                failure_ = *error;
                return std::unexpected(std::move(*error));
            }
            if (!complete) return frames;
        }
        const auto length = static_cast<std::size_t>(header_->length());
        const auto take = std::min(length - payload_.size(), bytes.size());
        appendPayload(bytes.first(take));
        bytes = bytes.subspan(take);
        if (payload_.size() < length) return frames;
        completeFrame(frames, std::move(payload_));
    }
}

} // namespace velmora
