/*
 * Converts multiplexer frames to bytes and back. Encoding checks a frame's own limits, then writes
 * an 8-byte header followed by the payload. On the receiving side, Decoder::feed collects the
 * link's bytes, finds frame boundaries from the headers and passes each complete payload to
 * decode, which checks it against the rules of its type. The decoder's buffer is the one piece of
 * state kept between calls, so a link needs its own decoder, fed in arrival order. Format errors
 * come back as values in std::expected.
 */
#include "VelmoraProtocol/MuxFraming.h"

#include "VelmoraProtocol/BigEndian.h"

#include <array>
#include <string>

namespace velmora {

namespace {

// The largest increment decode accepts, 2^31 - 1.
constexpr std::uint32_t maxCredit = 2'147'483'647;

// Writes the header and reserves room for the payload, which the caller must append at exactly
// `length` bytes; otherwise the receiver would look for the next header in the wrong place. For a
// ping the header is 7, 0, 0, 0, 0, 0, 0, 8, and channel 258 is written as 1, 2.
Bytes withHeader(std::uint8_t type, std::uint16_t channel, std::uint32_t length) {
    Bytes out;
    out.reserve(MuxFraming::headerBytes + length);
    out.push_back(type);
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(channel >> 8));
    out.push_back(static_cast<std::uint8_t>(channel));
    const auto be = BE::u32(length);
    out.insert(out.end(), be.begin(), be.end());
    return out;
}

template <std::size_t N>
void append(Bytes& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

MuxProtocolError streamOnChannel0() {
    return MuxProtocolError::malformed("stream on channel 0");
}

// The text describes the header, not the payload's content. decode also uses it for a credit
// increment out of range, where the reported length is 4.
MuxProtocolError breaksTable(std::uint8_t type, std::uint16_t channel, std::size_t length) {
    return MuxProtocolError::malformed("mux frame type " + std::to_string(type) + " channel " +
                                       std::to_string(channel) + " (" + std::to_string(length) + " bytes)");
}

} // namespace

std::expected<Bytes, MuxProtocolError> MuxFraming::encode(const MuxFrame& frame) {
    // The lambda names its return type because its branches return different types, Bytes and
    // std::unexpected, which could not be deduced as one.
    return std::visit(
        [&](const auto& f) -> std::expected<Bytes, MuxProtocolError> {
            using F = std::decay_t<decltype(f)>;
            const auto type = frame.type();
            if constexpr (std::is_same_v<F, MuxFrame::Hello>) {
                // The 8 covers version (1), role (1), maxPayload (2) and initialWindow (4), and
                // must match the hello length that decode demands. A maxPayload of 16,384 is
                // written as 64, 0.
                auto out = withHeader(type, 0, 8);
                out.push_back(f.version);
                out.push_back(static_cast<std::uint8_t>(f.role));
                out.push_back(static_cast<std::uint8_t>(f.maxPayload >> 8));
                out.push_back(static_cast<std::uint8_t>(f.maxPayload));
                append(out, BE::u32(f.initialWindow));
                return out;
            } else if constexpr (std::is_same_v<F, MuxFrame::Open> || std::is_same_v<F, MuxFrame::Close>) {
                if (f.channel == 0) return std::unexpected(streamOnChannel0());
                return withHeader(type, f.channel, 0);
            } else if constexpr (std::is_same_v<F, MuxFrame::Data>) {
                const auto count = f.bytes.size();
                // Data is not split here: 16,384 bytes pass and 16,385 are refused, so longer
                // content must be cut up by the caller. The bound also makes the count fit the
                // 32-bit length field.
                if (count < 1 || count > maxPayload)
                    return std::unexpected(
                        MuxProtocolError::malformed("mux data of " + std::to_string(count) + " bytes"));
                if (f.channel == 0) return std::unexpected(streamOnChannel0());
                auto out = withHeader(type, f.channel, static_cast<std::uint32_t>(count));
                out.insert(out.end(), f.bytes.begin(), f.bytes.end());
                return out;
            } else if constexpr (std::is_same_v<F, MuxFrame::Credit>) {
                if (f.increment == 0) return std::unexpected(MuxProtocolError::malformed("zero credit"));
                if (f.channel == 0) return std::unexpected(streamOnChannel0());
                auto out = withHeader(type, f.channel, 4);
                append(out, BE::u32(f.increment));
                return out;
            } else if constexpr (std::is_same_v<F, MuxFrame::Datagram>) {
                const auto count = f.bytes.size();
                if (count < 1 || count > maxDatagram)
                    return std::unexpected(
                        MuxProtocolError::malformed("datagram of " + std::to_string(count) + " bytes"));
                auto out = withHeader(type, 0, static_cast<std::uint32_t>(count));
                out.insert(out.end(), f.bytes.begin(), f.bytes.end());
                return out;
            } else {
                // Stops compilation if a new alternative is added without a branch of its own,
                // instead of letting it be treated as a ping.
                static_assert(std::is_same_v<F, MuxFrame::Ping> || std::is_same_v<F, MuxFrame::Pong>);
                auto out = withHeader(type, 0, 8);
                append(out, BE::u64(f.value));
                return out;
            }
        },
        frame.value);
}

std::expected<MuxFrame, MuxProtocolError> MuxFraming::decode(std::uint8_t type, std::uint16_t channel,
                                                             ByteView payload) {
    // The bounds follow the eight alternatives of MuxFrame::Value; a ninth needs this test, both
    // switches below and encode extended.
    if (type < 1 || type > 8)
        return std::unexpected(MuxProtocolError::malformed("unknown mux frame type " + std::to_string(type)));
    const auto length = payload.size();
    // The channel and payload-length rule of each type.
    bool fits = false;
    switch (type) {
    case 1: // hello
    case 7: // ping
    case 8: // pong
        fits = channel == 0 && length == 8;
        break;
    case 2: // open
    case 5: // close
        fits = channel != 0 && length == 0;
        break;
    case 3: // data; its upper bound is the decoder's header test
        fits = channel != 0 && length >= 1;
        break;
    case 4: // credit
        fits = channel != 0 && length == 4;
        break;
    case 6: // datagram
        fits = channel == 0 && length >= 1 && length <= maxDatagram;
        break;
    }
    if (!fits) return std::unexpected(breaksTable(type, channel, length));

    // The fixed-offset reads below have no bounds checks of their own. They rely on the lengths
    // established above, such as exactly 8 bytes for a hello, whose last read covers bytes 4 to 7.
    switch (type) {
    case 1: {
        const auto role = muxRoleFromRaw(payload[1]);
        if (!role) return std::unexpected(MuxProtocolError::malformed("unknown mux role"));
        return MuxFrame::Hello{payload[0], *role, BE::readU16(payload.data() + 2),
                               BE::readU32(payload.data() + 4)};
    }
    case 2:
        return MuxFrame::Open{channel};
    case 3:
        // The bytes are copied because the view may point into the decoder's buffer, which feed
        // trims before returning.
        return MuxFrame::Data{channel, Bytes(payload.begin(), payload.end())};
    case 4: {
        const auto increment = BE::readU32(payload.data());
        if (increment < 1 || increment > maxCredit)
            return std::unexpected(breaksTable(type, channel, length));
        return MuxFrame::Credit{channel, increment};
    }
    case 5:
        return MuxFrame::Close{channel};
    case 6:
        return MuxFrame::Datagram{Bytes(payload.begin(), payload.end())};
    case 7:
        return MuxFrame::Ping{BE::readU64(payload.data())};
    // Reached only for type 8, since the range test has excluded everything outside 1 to 8.
    default:
        return MuxFrame::Pong{BE::readU64(payload.data())};
    }
}

std::expected<std::vector<MuxFrame>, MuxProtocolError> MuxFraming::Decoder::feed(ByteView chunk) {
    // Frames are cut from a read cursor and the unconsumed tail is kept once at the end of the call.
    // When nothing is buffered the chunk is read in place.
    const bool inPlace = buffer_.empty();
    if (!inPlace) buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    // Formed after the insert, which can move the buffer's storage. The buffer must then stay
    // untouched until the loop has finished with this view.
    const ByteView data = inPlace ? chunk : ByteView(buffer_);
    // Frames already cut in the failing call are not returned, but their bytes stay buffered.
    // Another feed would start again from the same first byte and meet the same error.
    auto fail = [&](MuxProtocolError error) {
        // Nothing of the buffer is consumed by a failing call.
        if (inPlace) buffer_.assign(chunk.begin(), chunk.end());
        return std::unexpected(std::move(error));
    };

    std::vector<MuxFrame> frames;
    std::size_t cursor = 0;
    // The cursor never passes the end of the data, so this unsigned subtraction cannot wrap; the
    // loop condition also covers the subtraction of headerBytes further down.
    while (data.size() - cursor >= headerBytes) {
        const auto* head = data.data() + cursor;
        if (head[1] != 0) return fail(MuxProtocolError::malformed("mux flags must be 0"));
        const auto type = head[0];
        const auto channel = BE::readU16(head + 2);
        const auto length = BE::readU32(head + 4);
        // Tested before waiting for the payload, so an oversized length is refused from the header
        // alone. It also bounds what a successful call leaves buffered to less than 8 + 16,384
        // bytes.
        if (length > maxPayload)
            return fail(MuxProtocolError::malformed("mux frame of " + std::to_string(length) + " bytes"));
        // An incomplete payload is not an error; its header and partial bytes wait for the next
        // chunk.
        if (data.size() - cursor - headerBytes < length) break;
        auto frame = decode(type, channel, data.subspan(cursor + headerBytes, length));
        if (!frame) return fail(std::move(frame.error()));
        frames.push_back(std::move(*frame));
        cursor += headerBytes + length;
    }
    // With a 20-byte chunk holding a 16-byte ping and 4 more bytes, the cursor ends at 16 and the
    // 4 bytes are kept, so the next chunk is appended to them. When nothing is left over, the
    // buffer is empty and the next chunk is read in place.
    if (inPlace)
        buffer_.assign(data.begin() + static_cast<std::ptrdiff_t>(cursor), data.end());
    else
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cursor));
    return frames;
}

} // namespace velmora
