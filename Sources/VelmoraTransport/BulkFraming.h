#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/WireMessage.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

namespace velmora {

/// One bulk frame: its header and its payload.
struct BulkFrame {
    VLBulkChunk header;
    Bytes payload;
};

/// Why incoming bytes broke the bulk frame format: a header length or payload size out of range
/// ("bad header length", "chunk too large"), or a header that does not decode.
using BulkFramingError = std::variant<BulkIntegrityError, WireDecodeError>;

/// The frame format of bulk channels, the same in both directions: a 4-byte big-endian header
/// length H (1 to 1024), the header (one VLBulkChunk), then exactly `length` payload bytes (0 to
/// 1,048,576).
struct BulkFraming {
    /// The largest payload of one frame; senders cut transfers into pieces of this size.
    static constexpr std::size_t chunkBytes = 1'048'576;
    /// The largest header length.
    static constexpr std::size_t maxHeader = 1'024;

    /// The frame of `header` and `payload`. Sizes are not checked: senders keep payloads within
    /// `chunkBytes` and set `length` to the payload size.
    static Bytes frame(const VLBulkChunk& header, ByteView payload);

    /// The start of a frame: the length prefix and the encoded header. The payload follows as it is
    /// (a gather write sends both without joining them).
    static Bytes frameHead(const VLBulkChunk& header);

    /// Cuts incoming bytes into frames. A header is decoded once, when it is complete. A payload that
    /// arrives as a run of its own (or starts a run, followed by little) is handed on as that very
    /// buffer; one spread over several runs is copied once into its own buffer, which grows with what
    /// arrived, never ahead of it to the length the header announces. After a failure the decoder is
    /// unusable: its owner ends the channel.
    class Decoder {
    public:
        /// Every frame that `run` completes, in order; frames completed earlier in the same call are
        /// lost with a failure. The decoder may keep `run` as a payload.
        std::expected<std::vector<BulkFrame>, BulkFramingError> feed(Bytes&& run);
        /// The same for bytes the caller keeps: every payload byte is copied once.
        std::expected<std::vector<BulkFrame>, BulkFramingError> feed(ByteView bytes);

    private:
        // Consumes bytes of a frame's head from the front of `bytes`; true once the header is in.
        std::optional<BulkFramingError> takeHead(ByteView& bytes, bool& complete);
        void appendPayload(ByteView bytes);
        void completeFrame(std::vector<BulkFrame>& frames, Bytes payload);

        Bytes headerBytes_; // length prefix and header of the frame in progress
        std::optional<VLBulkChunk> header_;
        Bytes payload_;
        std::optional<BulkFramingError> failure_;
    };
};

} // namespace velmora
