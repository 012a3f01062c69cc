#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace velmora {

/// What one envelope may hold once decoded, whoever sends it: a paired phone or a peer still pairing.
/// A protocol-buffer message can weigh 25 to 100 times its bytes once decoded (an empty list entry is
/// two bytes on the wire and a heap object of 50 to 250 bytes), so these caps are checked on the
/// undecoded bytes and a frame that passes one is never decoded. Every figure is far beyond what an
/// honest phone sends; each is the reason a frame is refused, and the session then ends as for a frame
/// that is no envelope.
struct EnvelopeCaps {
    /// Entries of one list (a repeated field of one message). The longest lists a phone sends are a
    /// folder listing's page, asked for 500 items, and the notifications active on the phone, a few
    /// hundred at most on any phone; every other list (capabilities, lenses, inputs, representations,
    /// roots, actions, lines of a conversation) holds a handful. 16,384 is 32 times the listing page.
    static constexpr std::size_t maxListEntries = 16'384;
    /// What one envelope holds decoded, as `weighEnvelope` counts it. A frame holds at most 1 MiB;
    /// pictures and icons weigh what their bytes do, and a snapshot of ordinary notifications (texts
    /// of a few words each, conversation lines, reply actions) about 6.5 times its bytes, so an honest
    /// frame weighs less than this even when it is full of them, which no phone's few hundred
    /// notifications come near. Every inbound queue of the control stream admits at least this weight,
    /// so one envelope never holds more than its queue's limit.
    static constexpr std::size_t maxDecodedWeight = 8u << 20;
};

/// Why `weighEnvelope` refused a frame.
enum class EnvelopeRefusal {
    listTooLong,   ///< a list holds more than `EnvelopeCaps::maxListEntries` entries
    tooHeavy,      ///< it would weigh more than `EnvelopeCaps::maxDecodedWeight` decoded
    notAnEnvelope, ///< the bytes break the wire format (the decoder would refuse them as well)
};

inline std::string_view rawValue(EnvelopeRefusal refusal) {
    switch (refusal) {
    case EnvelopeRefusal::listTooLong:
        return "listTooLong";
    case EnvelopeRefusal::tooHeavy:
        return "tooHeavy";
    case EnvelopeRefusal::notAnEnvelope:
        return "notAnEnvelope";
    }
    return "unknown";
}

/// The heap that decoding `payload` as a `VLEnvelope` would take, counted on its undecoded bytes: the
/// weight the inbound queues give the envelope. Walks the wire format as the runtime reads it, guided
/// by the schemas (every field's wire kind, every class's size, generated from the .proto files): one
/// heap block per message object, per string or bytes value set and per list, each as the C library's
/// allocator rounds it; the slots of a list at up to three times their entries (the runtime doubles a
/// list's storage, and holds the old storage while copying); the bytes of fields the schema does not
/// know at three times their size for the same reason. The figures were checked against the heap
/// (mallinfo2) over envelopes of every list a phone sends.
///
/// Refuses (nothing decoded, no heap taken) a list longer than its cap, a weight above its cap, and
/// bytes that break the wire format. Never throws; costs time linear in the bytes (nested messages
/// are walked to the decoder's nesting limit) and no heap.
std::expected<std::size_t, EnvelopeRefusal> weighEnvelope(ByteView payload);

} // namespace velmora
