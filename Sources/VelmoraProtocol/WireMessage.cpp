#include "VelmoraProtocol/WireMessage.h"

#include <google/protobuf/generated_message_util.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/metadata_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <string_view>

namespace velmora {

namespace {

// The runtime writes its own diagnostics (for instance on a string that is not UTF-8) to standard
// error; library code writes nothing but through the redacting logger, so they are discarded.
void quietRuntime() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

// The runtime's parse context lets the outermost message through at its full budget and fails only
// when a nested message would take the budget below zero, so a budget of N admits N + 1 levels.
constexpr int recursionBudget = maxMessageNesting - 1;

// Generated lite messages keep their unknown fields in the protected metadata of MessageLite and
// offer no public accessor; a pointer to that member, formed inside a derived class, reaches it.
struct MetadataAccess : google::protobuf::MessageLite {
    static google::protobuf::internal::InternalMetadata google::protobuf::MessageLite::*member() {
        return &MetadataAccess::_internal_metadata_;
    }
};

} // namespace

namespace detail {

struct MessageField {
    std::uint32_t number;
    std::size_t shape; // index into messageShapes
};

struct MessageShape {
    std::string_view name;
    std::size_t first; // index into messageFields
    std::size_t count;
    std::uint64_t lowMessageFields; // bit n set when field n (below 64) holds a message
};

} // namespace detail

namespace {

using detail::MessageField;
using detail::MessageShape;

#include "VelmoraProtocol/Generated/WireShapes.inc"

// The runtime trusts the length a nested message announces: it reads the message's fields up to that
// length and finds the input too short only when it gets there. Meanwhile a string inside that
// message reserves room for its own announced length, up to 50 MB, even when the input holds a few
// bytes. So before the runtime reads anything, the fields of every level it will read as a message
// are checked: each must end inside its level, and so inside the input. A field that reaches past its
// level is a decoding failure in any case, so the check refuses nothing the runtime would accept.
//
// The walk reads the wire format the way the runtime does: a known field with the length-delimited
// wire type whose schema type is a message is a nested level; every other field is passed over; an
// unknown group is a level of its own that ends at its end-group tag. Tags and varints are read as far
// as the input goes, not only to the end of their level, as the runtime reads them. Where the runtime
// gives up at once on its own (a tag or varint too long, a wire type that does not exist, a zero or
// stray end tag, nesting too deep) the walk stops and leaves the verdict to the runtime, which reads
// nothing beyond that point either.
class LengthCheck {
public:
    enum class Verdict { fits, reachesPast, leftToRuntime };

    LengthCheck(const char* begin, const char* end) : at_(begin), end_(end) {}

    Verdict message(const MessageShape* shape) { return walk(end_, shape, 0, 1); }

private:
    // Reads a varint of at most `maxBytes` bytes. A varint the input ends inside counts as reaching
    // past it: the runtime reads zeros beyond the end, so it ends the varint there with the value
    // the bytes so far give, which may announce any length. One that is too long the runtime refuses
    // on its own.
    Verdict varint(int maxBytes, std::uint64_t& value) {
        // Most tags and lengths take one byte.
        if (at_ < end_ && static_cast<std::uint8_t>(*at_) < 0x80) {
            value = static_cast<std::uint8_t>(*at_++);
            return Verdict::fits;
        }
        value = 0;
        for (int i = 0; i < maxBytes; ++i) {
            if (at_ == end_) return Verdict::reachesPast;
            const auto byte = static_cast<std::uint8_t>(*at_++);
            value |= std::uint64_t{byte & 0x7fu} << (7 * i);
            if (byte < 0x80) return Verdict::fits;
        }
        return Verdict::leftToRuntime;
    }

    static const MessageShape* nestedShape(const MessageShape* shape, std::uint32_t number) {
        if (shape == nullptr) return nullptr;
        // Most fields have small numbers; for those a bit answers without a search.
        if (number < 64 && (shape->lowMessageFields >> number & 1) == 0) return nullptr;
        const auto* first = messageFields + shape->first;
        const auto* last = first + shape->count;
        const auto* found = std::lower_bound(
            first, last, number, [](const MessageField& f, std::uint32_t n) { return f.number < n; });
        return found != last && found->number == number ? &messageShapes[found->shape] : nullptr;
    }

    // One level: a message (`shape`, or none for an unknown group) whose fields end at `limit`, or
    // for a group at its end tag `groupTag`.
    Verdict walk(const char* limit, const MessageShape* shape, std::uint32_t groupTag, int level) {
        if (level > maxMessageNesting) return Verdict::leftToRuntime;
        while (at_ < limit) {
            std::uint64_t tag = 0;
            if (const auto read = varint(5, tag); read != Verdict::fits) return read;
            if (at_ > limit) return Verdict::reachesPast;
            const auto tag32 = static_cast<std::uint32_t>(tag);
            const auto wireType = tag32 & 7;
            std::uint64_t value = 0;
            // Length-delimited fields and varints come first: they are nearly every field.
            if (wireType == 2) {
                if (const auto read = varint(10, value); read != Verdict::fits) return read;
                if (at_ > limit || value > static_cast<std::uint64_t>(limit - at_))
                    return Verdict::reachesPast;
                const char* fieldEnd = at_ + value;
                if (const auto* nested = nestedShape(shape, tag32 >> 3)) {
                    // A message level that fits has been read up to its end.
                    if (const auto verdict = walk(fieldEnd, nested, 0, level + 1); verdict != Verdict::fits)
                        return verdict;
                }
                at_ = fieldEnd;
            } else if (wireType == 0) {
                if (tag32 == 0) return Verdict::leftToRuntime;
                if (const auto read = varint(10, value); read != Verdict::fits) return read;
            } else if (wireType == 1 || wireType == 5) {
                const std::ptrdiff_t width = wireType == 1 ? 8 : 4;
                if (limit - at_ < width) return Verdict::reachesPast;
                at_ += width;
            } else if (wireType == 3) {
                if (const auto verdict = walk(limit, nullptr, (tag32 & ~7u) | 4u, level + 1);
                    verdict != Verdict::fits)
                    return verdict;
            } else if (wireType == 4) {
                return tag32 == groupTag ? Verdict::fits : Verdict::leftToRuntime;
            } else {
                return Verdict::leftToRuntime;
            }
            if (at_ > limit) return Verdict::reachesPast;
        }
        // A group must end with its end tag before its message does.
        return groupTag == 0 ? Verdict::fits : Verdict::leftToRuntime;
    }

    const char* at_;
    const char* end_;
};

} // namespace

std::string protoMessageName(const google::protobuf::MessageLite& message) {
    return message.GetTypeName();
}

std::string describe(const google::protobuf::MessageLite& message) {
    const std::string full = message.GetTypeName();
    const auto dot = full.rfind('.');
    return "VL" + (dot == std::string::npos ? full : full.substr(dot + 1));
}

Bytes encodeMessage(const google::protobuf::MessageLite& message) {
    return encodeMessage(message, 0);
}

Bytes encodeMessage(const google::protobuf::MessageLite& message, std::size_t headroom) {
    quietRuntime();
    Bytes out(headroom + message.ByteSizeLong());
    if (out.size() > headroom) message.SerializeWithCachedSizesToArray(out.data() + headroom);
    return out;
}

const std::string& unknownFields(const google::protobuf::MessageLite& message) {
    return (message.*MetadataAccess::member())
        .unknown_fields<std::string>(&google::protobuf::internal::GetEmptyString);
}

void setUnknownFields(google::protobuf::MessageLite& message, ByteView bytes) {
    auto& metadata = message.*MetadataAccess::member();
    if (bytes.empty() && !metadata.have_unknown_fields()) return;
    metadata.mutable_unknown_fields<std::string>()->assign(asText(bytes));
}

std::size_t wireHash(const google::protobuf::MessageLite& message) {
    quietRuntime();
    return std::hash<std::string>{}(message.SerializeAsString());
}

namespace detail {

const MessageShape* shapeNamed(const std::string& name) {
    const auto* found =
        std::lower_bound(std::begin(messageShapes), std::end(messageShapes), name,
                         [](const MessageShape& s, const std::string& n) { return s.name < n; });
    return found != std::end(messageShapes) && found->name == name ? found : nullptr;
}

bool mergeWholeMessage(google::protobuf::MessageLite& into, const MessageShape* shape, ByteView bytes) {
    quietRuntime();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    if (LengthCheck(begin, begin + bytes.size()).message(shape) == LengthCheck::Verdict::reachesPast)
        return false;
    google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    input.SetRecursionLimit(recursionBudget);
    // A stray end-group tag stops the parse early without an error, which ConsumedEntireMessage
    // then reports.
    if (!into.MergeFromCodedStream(&input)) return false;
    return input.ConsumedEntireMessage();
}

bool equalEncodings(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b) {
    quietRuntime();
    // The encoding is the known fields in number order followed by the unknown-field bytes. Comparing
    // the two parts separately keeps a known field apart from identical bytes held as unknown.
    const std::string ea = a.SerializeAsString();
    const std::string eb = b.SerializeAsString();
    return unknownFields(a) == unknownFields(b) && ea == eb;
}

} // namespace detail

} // namespace velmora
