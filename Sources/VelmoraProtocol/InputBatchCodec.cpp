/*
 * Turns a batch of input events into one payload and back. Encoding checks the limits and adds up
 * the size before it writes anything, so a refused batch yields no bytes. Decoding reads the same
 * fields in the same order and returns either all the counted events or an error, replacing
 * ill-formed text on the way. An event carries no overall length, so the field lists of both
 * directions, the sizes in InputEvent::encodedSize and the order of InputEvent::Value must change
 * together.
 */
#include "VelmoraProtocol/InputBatchCodec.h"

#include "VelmoraCore/ByteReader.h"
#include "VelmoraCore/ByteWriter.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora {

namespace {

// Appends the UTF-8 form of U+FFFD.
void appendReplacement(std::string& out) {
    out += "\xEF\xBF\xBD";
}

// Decodes UTF-8, replacing each maximal ill-formed subpart with one U+FFFD (the Unicode
// recommendation: a truncated sequence becomes one replacement, a stray byte one each).
std::string sanitizedUTF8(ByteView bytes) {
    std::string out;
    // Only a first guess: a stray byte grows to three, so the result can be longer than the input.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Number of continuation bytes the lead byte calls for.
        std::size_t need = 0;
        std::uint8_t low = 0x80, high = 0xBF; // range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) low = 0xA0;  // no overlong forms
            if (lead == 0xED) high = 0x9F; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;  // no overlong forms
            if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
        } else {
            // Lands here for a continuation byte without a lead (80 to BF), for C0 and C1, which
            // could only start overlong forms, and for F5 and up, which would exceed U+10FFFF.
            appendReplacement(out);
            ++i;
            continue;
        }
        // Counts the lead plus the continuation bytes accepted so far. For E2 82 41 it stops at 2,
        // giving one replacement, and 41 is then read afresh as "A". For ED A0 80 it stays 1,
        // because A0 is above the narrowed limit 9F, so each of the three bytes gets its own
        // replacement.
        std::size_t taken = 1;
        bool valid = true;
        for (std::size_t k = 0; k < need; ++k) {
            if (i + taken >= bytes.size()) {
                valid = false;
                break;
            }
            const auto next = bytes[i + taken];
            // Only the first continuation byte has a narrowed range; later ones take the full 80
            // to BF.
            const auto lo = k == 0 ? low : std::uint8_t{0x80};
            const auto hi = k == 0 ? high : std::uint8_t{0xBF};
            if (next < lo || next > hi) {
                valid = false;
                break;
            }
            ++taken;
        }
        if (valid)
            out.append(reinterpret_cast<const char*>(bytes.data() + i), taken);
        else
            appendReplacement(out);
        // The byte that broke the sequence is not skipped, since it may start a character itself.
        // `taken` is at least 1, so the loop always advances.
        i += taken;
    }
    return out;
}

// Writes the 9 bytes each event starts with, in the order decode reads them back. Every
// alternative of the variant therefore needs `seq` and `tMs` members.
template <class Event>
void writeHead(ByteWriter& out, std::uint8_t kind, const Event& e) {
    out.u8(kind);
    out.u32(e.seq);
    out.u32(e.tMs);
}

} // namespace

std::expected<Bytes, InputBatchCodec::EncodeError>
InputBatchCodec::encode(std::span<const InputEvent> events) {
    // 255 is also the most the count byte can hold; 256 would be written as 0.
    if (events.size() > maxEvents) return std::unexpected(EncodeError::tooManyEvents);
    // Starts at 1 for the count byte. A pointer move and a five-byte text give 1 + 14 + 15 = 30.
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
        // Taken from the event out here because the visitor sees only the alternative, which does
        // not know its own code.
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
                    // The cast loses nothing, as the first loop has refused texts above 200 bytes.
                    out.u8(static_cast<std::uint8_t>(e.text.size()));
                    out.bytes(asBytes(e.text));
                } else {
                    // A new alternative without a branch of its own stops the build here instead
                    // of being written as a Global.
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
        // With a count of 255 but 18 bytes left, this reserves room for 2 events.
        events.reserve(std::min<std::size_t>(count, in.remaining() / smallestEventBytes));
        for (std::size_t n = 0; n < count; ++n) {
            const auto kind = in.u8();
            const auto seq = in.u32();
            const auto tMs = in.u32();
            // The case numbers are the variant index plus one, as InputEvent::kind returns them,
            // so reordering the variant changes what they must be.
            switch (kind) {
            case 1: {
                // Sets the two head fields and leaves the rest at zero. The others are read in
                // separate statements because the order of the reads is the wire order.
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
                // The length counts raw bytes before replacement, so the reader moves on by
                // exactly this many however long the cleaned string becomes.
                const auto length = in.u8();
                events.emplace_back(InputEvent::Text{seq, tMs, sanitizedUTF8(in.bytes(length))});
                break;
            }
            case 8: {
                InputEvent::Global e{seq, tMs};
                e.action = in.u8();
                events.emplace_back(e);
                break;
            }
            default:
                // Without a known kind the event's length is unknown too, so the next event cannot
                // be found and the whole batch is refused.
                return std::unexpected(MalformedPacket("unknown input kind " + std::to_string(kind)));
            }
        }
        return events;
    } catch (const ByteReader::Truncated&) {
        // Any read in the loop may end up here; events decoded before it are discarded with the
        // vector.
        return std::unexpected(MalformedPacket("truncated input batch"));
    }
}

} // namespace velmora
