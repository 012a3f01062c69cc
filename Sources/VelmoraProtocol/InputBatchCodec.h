#pragma once

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/InputEvent.h"
#include "VelmoraProtocol/MalformedPacket.h"

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

namespace velmora {

/// Input batches: a count byte, then the events back to back. The whole payload of one realtime
/// packet of type `inputBatch`.
struct InputBatchCodec {
    /// Most UTF-8 bytes one text event may carry; longer text is never cut, it is refused.
    static constexpr std::size_t maxTextBytes = 200;
    /// Most events in one batch.
    static constexpr std::size_t maxEvents = 255;

    enum class EncodeError { tooManyEvents, textTooLong };

    static std::expected<Bytes, EncodeError> encode(std::span<const InputEvent> events);
    /// Text bytes that are not valid UTF-8 become U+FFFD; bytes after the last event are ignored.
    static std::expected<std::vector<InputEvent>, MalformedPacket> decode(ByteView bytes);
};

} // namespace velmora
