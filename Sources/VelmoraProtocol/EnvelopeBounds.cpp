#include "VelmoraProtocol/EnvelopeBounds.h"

#include "VelmoraProtocol/WireMessage.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace velmora::wirecost {

enum class WireKind : std::uint8_t { varint, fixed64, fixed32, text, message };

struct FieldCost {
    std::uint32_t number;
    WireKind kind;
    bool repeated;
    std::uint8_t elementBytes; // one element of a list of scalars in memory
    std::size_t nested;        // index into messageCosts of a message field
    std::size_t list;          // which of its message's lists a repeated field is
};

struct MessageCost {
    std::string_view name;
    std::size_t objectBytes; // sizeof the generated class
    std::size_t first;       // index into fieldCosts
    std::size_t count;
    std::size_t lists; // repeated fields of the message
};

} // namespace velmora::wirecost

#include "VelmoraProtocol/Generated/WireCosts.inc"

namespace velmora {

namespace {

using namespace wirecost;

constexpr std::size_t maxListsPerMessage = 8;
static_assert(std::all_of(std::begin(messageCosts), std::end(messageCosts),
                          [](const MessageCost& m) { return m.lists <= maxListsPerMessage; }),
              "a message of the schemas has more lists than the walk keeps counts for");

// The heap block glibc's allocator takes for `n` bytes on a 64-bit machine: the size word in front,
// rounded up to 16, at least 32. mallinfo2 counts these, and so do the queues.
constexpr std::size_t block(std::size_t n) {
    return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}

// A string or bytes value: the runtime allocates a std::string for every value it sets, and its
// characters beside it once they no longer fit inside (15 characters). libstdc++ gives a string
// that outgrows the inside room at least twice that room.
constexpr std::size_t textCost(std::size_t length) {
    const std::size_t object = block(sizeof(std::string));
    if (length <= 15) return object;
    return object + block(std::max<std::size_t>(length, 30) + 1);
}

// A list's storage doubles as it grows and the old storage is freed only after the copy: at the
// moment of a copy a list takes up to three times its entries' slots.
constexpr std::size_t slotFactor = 3;
// The block of a list's storage itself, beyond its slots.
constexpr std::size_t perList = 48;
// Bytes of fields a message does not know are kept in a string of its own, in a block of its own;
// the string doubles as it grows, as a list does.
constexpr std::size_t perUnknownFields = 64;
constexpr std::size_t unknownFactor = 3;

const MessageCost& envelopeCost() {
    static const MessageCost& cost = *std::lower_bound(
        std::begin(messageCosts), std::end(messageCosts), std::string_view("velmora.v1.Envelope"),
        [](const MessageCost& m, std::string_view name) { return m.name < name; });
    return cost;
}

class Weigher {
public:
    Weigher(const std::uint8_t* begin, const std::uint8_t* end) : at_(begin), end_(end) {}

    std::expected<std::size_t, EnvelopeRefusal> envelope() {
        const auto& cost = envelopeCost();
        weight_ = block(cost.objectBytes);
        if (!message(end_, cost, 1)) return std::unexpected(refusal_);
        return weight_;
    }

private:
    bool refuse(EnvelopeRefusal why) {
        refusal_ = why;
        return false;
    }
    bool malformed() { return refuse(EnvelopeRefusal::notAnEnvelope); }

    bool add(std::size_t weight) {
        weight_ += weight;
        return weight_ <= EnvelopeCaps::maxDecodedWeight || refuse(EnvelopeRefusal::tooHeavy);
    }

    // A varint of at most `maxBytes` bytes that ends before `limit`.
    bool varint(const std::uint8_t* limit, int maxBytes, std::uint64_t& value) {
        value = 0;
        for (int i = 0; i < maxBytes; ++i) {
            if (at_ >= limit) return false;
            const std::uint8_t byte = *at_++;
            value |= std::uint64_t{byte & 0x7fu} << (7 * i);
            if (byte < 0x80) return true;
        }
        return false;
    }

    static const FieldCost* fieldOf(const MessageCost& cost, std::uint32_t number) {
        const auto* first = fieldCosts + cost.first;
        const auto* last = first + cost.count;
        const auto* found = std::lower_bound(
            first, last, number, [](const FieldCost& f, std::uint32_t n) { return f.number < n; });
        return found != last && found->number == number ? found : nullptr;
    }

    // Skips the value of a field that is kept as unknown bytes; a group is walked to its end tag.
    bool skip(const std::uint8_t* limit, std::uint32_t tag, int level) {
        std::uint64_t value = 0;
        switch (tag & 7) {
        case 0:
            return varint(limit, 10, value) || malformed();
        case 1:
        case 5: {
            const std::size_t width = (tag & 7) == 1 ? 8 : 4;
            if (static_cast<std::size_t>(limit - at_) < width) return malformed();
            at_ += width;
            return true;
        }
        case 2:
            if (!varint(limit, 10, value) || value > static_cast<std::size_t>(limit - at_))
                return malformed();
            at_ += value;
            return true;
        case 3:
            return group(limit, (tag & ~7u) | 4u, level + 1);
        default:
            return malformed();
        }
    }

    bool readTag(const std::uint8_t* limit, std::uint32_t& tag) {
        std::uint64_t value = 0;
        // The runtime keeps the low 32 bits of a five-byte tag, as here.
        if (!varint(limit, 5, value)) return false;
        tag = static_cast<std::uint32_t>(value);
        return tag >> 3 != 0;
    }

    // An unknown group: its fields are unknown bytes up to its end tag.
    bool group(const std::uint8_t* limit, std::uint32_t endTag, int level) {
        if (level > maxMessageNesting) return malformed();
        while (at_ < limit) {
            std::uint32_t tag = 0;
            if (!readTag(limit, tag)) return malformed();
            if ((tag & 7) == 4) return tag == endTag || malformed();
            if (!skip(limit, tag, level)) return false;
        }
        return malformed();
    }

    // The scalars of a packed list: one per varint, or per fixed width begun.
    static std::size_t packedEntries(const std::uint8_t* begin, const std::uint8_t* end, WireKind kind) {
        const auto length = static_cast<std::size_t>(end - begin);
        if (kind == WireKind::fixed64) return (length + 7) / 8;
        if (kind == WireKind::fixed32) return (length + 3) / 4;
        const auto ends =
            static_cast<std::size_t>(std::count_if(begin, end, [](std::uint8_t b) { return b < 0x80; }));
        return ends + (length > 0 && end[-1] >= 0x80 ? 1 : 0);
    }

    static WireKind wireKind(std::uint32_t tag) {
        switch (tag & 7) {
        case 0:
            return WireKind::varint;
        case 1:
            return WireKind::fixed64;
        case 5:
            return WireKind::fixed32;
        default:
            return WireKind::text; // length-delimited
        }
    }

    bool entries(std::array<std::size_t, maxListsPerMessage>& counts, const FieldCost& field, std::size_t n,
                 std::size_t perEntry) {
        auto& count = counts[field.list];
        const bool first = count == 0;
        count += n;
        if (count > EnvelopeCaps::maxListEntries) return refuse(EnvelopeRefusal::listTooLong);
        return add((first ? perList : 0) + n * perEntry);
    }

    // One message whose fields end at `limit`.
    bool message(const std::uint8_t* limit, const MessageCost& cost, int level) {
        if (level > maxMessageNesting) return malformed();
        std::array<std::size_t, maxListsPerMessage> counts{};
        bool unknowns = false;
        while (at_ < limit) {
            const auto* const start = at_;
            std::uint32_t tag = 0;
            if (!readTag(limit, tag)) return malformed();
            const auto wire = tag & 7;
            if (wire == 4) return malformed(); // an end tag outside its group
            const auto* field = fieldOf(cost, tag >> 3);
            const bool delimited = wire == 2;
            // A known field whose wire type its schema type does not take is kept as unknown bytes;
            // a list of scalars is read in both forms, packed and one tag per element.
            const bool known =
                field != nullptr && wire != 3 &&
                (wireKind(tag) == field->kind || (delimited && field->kind == WireKind::message) ||
                 (delimited && field->repeated && field->kind != WireKind::text));
            if (!known) {
                if (!skip(limit, tag, level)) return false;
                if (!add((unknowns ? 0 : perUnknownFields) +
                         unknownFactor * static_cast<std::size_t>(at_ - start)))
                    return false;
                unknowns = true;
                continue;
            }
            if (!delimited) {
                if (!skip(limit, tag, level)) return false;
                if (field->repeated && !entries(counts, *field, 1, slotFactor * field->elementBytes))
                    return false;
                continue;
            }
            std::uint64_t length = 0;
            if (!varint(limit, 10, length) || length > static_cast<std::size_t>(limit - at_))
                return malformed();
            const auto* const bodyEnd = at_ + length;
            if (field->kind == WireKind::message) {
                const auto& nested = messageCosts[field->nested];
                const auto object = block(nested.objectBytes);
                if (!(field->repeated ? entries(counts, *field, 1, object + slotFactor * sizeof(void*))
                                      : add(object)))
                    return false;
                if (!message(bodyEnd, nested, level + 1)) return false;
                continue;
            }
            if (field->kind == WireKind::text) {
                const auto text = textCost(static_cast<std::size_t>(length));
                if (!(field->repeated ? entries(counts, *field, 1, text + slotFactor * sizeof(void*))
                                      : add(text)))
                    return false;
            } else {
                const auto n = packedEntries(at_, bodyEnd, field->kind);
                if (!entries(counts, *field, n, slotFactor * field->elementBytes)) return false;
            }
            at_ = bodyEnd;
        }
        return true;
    }

    const std::uint8_t* at_;
    const std::uint8_t* const end_;
    std::size_t weight_ = 0;
    EnvelopeRefusal refusal_ = EnvelopeRefusal::notAnEnvelope;
};

} // namespace

std::expected<std::size_t, EnvelopeRefusal> weighEnvelope(ByteView payload) {
    return Weigher(payload.data(), payload.data() + payload.size()).envelope();
}

} // namespace velmora
