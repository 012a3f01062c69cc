#include "VelmoraProtocol/InputBatchCodec.h"

#include "VelmoraCore/ByteReader.h"
#include "VelmoraCore/ByteWriter.h"
#include "VelmoraCore/TextEncoding.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora {

namespace {

template <class Event>
void writeHead(ByteWriter& out, std::uint8_t kind, const Event& e) {
    out.u8(kind);
    out.u32(e.seq);
    out.u32(e.tMs);
}

} // namespace

std::expected<Bytes, InputBatchCodec::EncodeError>
InputBatchCodec::encode(std::span<const InputEvent> events) {
    if (events.size() > maxEvents) return std::unexpected(EncodeError::tooManyEvents);
    std::size_t total = 1;
    for (const auto& event : events) {
        if (const auto* text = std::get_if<InputEvent::Text>(&event.value);
            text && text->text.size() > maxTextBytes)
            return std::unexpected(EncodeError::textTooLong);
        total += event.encodedSize();
    }
    ByteWriter out(total);
    out.u8(static_cast<std::uint8_t>(events.size()));
    for (const auto& event : events) {
        const auto kind = event.kind();
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                writeHead(out, kind, e);
                if constexpr (std::is_same_v<E, InputEvent::PointerMove> ||
                              std::is_same_v<E, InputEvent::PointerUp>) {
                    out.u8(e.pointerID);
                    out.u16(e.x);
                    out.u16(e.y);
                } else if constexpr (std::is_same_v<E, InputEvent::PointerDown>) {
                    out.u8(e.pointerID);
                    out.u16(e.x);
                    out.u16(e.y);
                    out.u8(e.button);
                } else if constexpr (std::is_same_v<E, InputEvent::Scroll>) {
                    out.u16(e.x);
                    out.u16(e.y);
                    out.i16(e.dx);
                    out.i16(e.dy);
                    out.u8(e.phase);
                    out.u8(e.momentumPhase);
                } else if constexpr (std::is_same_v<E, InputEvent::Magnify>) {
                    out.u16(e.x);
                    out.u16(e.y);
                    out.i16(e.scaleDelta);
                    out.u8(e.phase);
                } else if constexpr (std::is_same_v<E, InputEvent::Key>) {
                    out.u16(e.key);
                    out.u16(e.modifiers);
                    out.u8(e.action);
                } else if constexpr (std::is_same_v<E, InputEvent::Text>) {
                    out.u8(static_cast<std::uint8_t>(e.text.size()));
                    out.bytes(asBytes(e.text));
                } else {
                    static_assert(std::is_same_v<E, InputEvent::Global>);
                    out.u8(e.action);
                }
            },
            event.value);
    }
    return std::move(out).data();
}

std::expected<std::vector<InputEvent>, MalformedPacket> InputBatchCodec::decode(ByteView bytes) {
    try {
        ByteReader in(bytes);
        const auto count = in.u8();
        std::vector<InputEvent> events;
        // Every event takes at least its kind, sequence number and time (9 bytes): room for more
        // than the rest of the input can hold would be taken on the sender's word alone.
        constexpr std::size_t smallestEventBytes = 9;
        events.reserve(std::min<std::size_t>(count, in.remaining() / smallestEventBytes));
        for (std::size_t n = 0; n < count; ++n) {
            const auto kind = in.u8();
            const auto seq = in.u32();
            const auto tMs = in.u32();
            switch (kind) {
            case 1: {
                InputEvent::PointerMove e{seq, tMs};
                e.pointerID = in.u8();
                e.x = in.u16();
                e.y = in.u16();
                events.emplace_back(e);
                break;
            }
            case 2: {
                InputEvent::PointerDown e{seq, tMs};
                e.pointerID = in.u8();
                e.x = in.u16();
                e.y = in.u16();
                e.button = in.u8();
                events.emplace_back(e);
                break;
            }
            case 3: {
                InputEvent::PointerUp e{seq, tMs};
                e.pointerID = in.u8();
                e.x = in.u16();
                e.y = in.u16();
                events.emplace_back(e);
                break;
            }
            case 4: {
                InputEvent::Scroll e{seq, tMs};
                e.x = in.u16();
                e.y = in.u16();
                e.dx = in.i16();
                e.dy = in.i16();
                e.phase = in.u8();
                e.momentumPhase = in.u8();
                events.emplace_back(e);
                break;
            }
            case 5: {
                InputEvent::Magnify e{seq, tMs};
                e.x = in.u16();
                e.y = in.u16();
                e.scaleDelta = in.i16();
                e.phase = in.u8();
                events.emplace_back(e);
                break;
            }
            case 6: {
                InputEvent::Key e{seq, tMs};
                e.key = in.u16();
                e.modifiers = in.u16();
                e.action = in.u8();
                events.emplace_back(e);
                break;
            }
            case 7: {
                const auto length = in.u8();
                events.emplace_back(InputEvent::Text{seq, tMs, validUTF8(asText(in.bytes(length)))});
                break;
            }
            case 8: {
                InputEvent::Global e{seq, tMs};
                e.action = in.u8();
                events.emplace_back(e);
                break;
            }
            default:
                return std::unexpected(MalformedPacket("unknown input kind " + std::to_string(kind)));
            }
        }
        return events;
    } catch (const ByteReader::Truncated&) {
        return std::unexpected(MalformedPacket("truncated input batch"));
    }
}

} // namespace velmora
