#pragma once

// The rules every message of the velmora.v1 package follows in code: one decode entry point that
// refuses input nested too deeply and reports a typed error, encoding, the raw bytes of fields a
// decoder did not take, equality and hashing over field values and those bytes, and a description
// that names the type and never a field value.

#include "VelmoraCore/Bytes.h"

#include <google/protobuf/message_lite.h>

#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace velmora {

/// A generated message of the package (any class the schema compiler made from our .proto files).
template <class M>
concept WireMessage = std::derived_from<M, google::protobuf::MessageLite> && !std::is_abstract_v<M>;

/// Decoding allows this many levels of nested messages, the outermost one counting as level 1.
inline constexpr int maxMessageNesting = 100;

/// Bytes that do not decode as the message asked for: truncated or malformed wire data, a string that
/// is not UTF-8, or nesting beyond `maxMessageNesting`. Callers do not tell these apart, so there is
/// one kind; the reason text names the message type and nothing of the input.
class WireDecodeError : public std::exception {
public:
    enum class Code { malformed };

    WireDecodeError(Code code, std::string reason) : code_(code), reason_(std::move(reason)) {}
    Code code() const { return code_; }
    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }
    friend bool operator==(const WireDecodeError& a, const WireDecodeError& b) {
        return a.code_ == b.code_ && a.reason_ == b.reason_;
    }

private:
    Code code_;
    std::string reason_;
};

/// The full schema name of a message type ("velmora.v1.Envelope"). Never sent.
std::string protoMessageName(const google::protobuf::MessageLite& message);

template <WireMessage M>
std::string protoMessageName() {
    return protoMessageName(M::default_instance());
}

/// The text of a message for diagnostics: "VL" and the message name ("VLEnvelope"), nothing else.
std::string describe(const google::protobuf::MessageLite& message);

/// The whole message in binary form. Cannot fail.
Bytes encodeMessage(const google::protobuf::MessageLite& message);
/// The encoding of `message` after `headroom` zero bytes, in one buffer (for a header written in
/// front of it without copying the encoding).
Bytes encodeMessage(const google::protobuf::MessageLite& message, std::size_t headroom);

/// The raw encoding (tag and value) of every field the message did not take while decoding, in
/// arrival order; written back after the known fields on encoding.
const std::string& unknownFields(const google::protobuf::MessageLite& message);
/// Replaces the retained unknown-field bytes of `message` (not of its nested messages); they are
/// written unchanged after the known fields, so they should be whole fields.
void setUnknownFields(google::protobuf::MessageLite& message, ByteView bytes);

namespace detail {
/// Which fields of one message type hold nested messages; known for every message of the package.
struct MessageShape;
const MessageShape* shapeNamed(const std::string& name);
template <WireMessage M>
const MessageShape* shapeOf() {
    static const MessageShape* const shape = shapeNamed(protoMessageName<M>());
    return shape;
}

bool mergeWholeMessage(google::protobuf::MessageLite& into, const MessageShape* shape, ByteView bytes);
bool equalEncodings(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b);

template <WireMessage M>
WireDecodeError undecodable() {
    return WireDecodeError(WireDecodeError::Code::malformed,
                           "the bytes are not a valid " + describe(M::default_instance()));
}
} // namespace detail

/// Decodes all of `bytes` into a fresh message. Unknown fields and unknown enum numbers are kept;
/// nothing of a failed decode is returned. No length the input announces is trusted beyond the input:
/// memory taken while decoding stays in proportion to the bytes given.
///
/// Unknown fields are kept field by field as the runtime re-encodes them: a tag or varint that the
/// sender wrote in more bytes than needed comes back in its shortest form (no encoder writes such
/// forms; length-delimited and fixed-width values come back byte for byte).
template <WireMessage M>
std::expected<M, WireDecodeError> decodeMessage(ByteView bytes) {
    M message;
    if (!detail::mergeWholeMessage(message, detail::shapeOf<M>(), bytes))
        return std::unexpected(detail::undecodable<M>());
    return message;
}

/// Reads all of `bytes` into `target` as further input: scalars replaced, lists appended, message
/// fields merged, unknown fields appended. Fails as a whole: on failure `target` is unchanged.
template <WireMessage M>
std::expected<void, WireDecodeError> mergeMessage(M& target, ByteView bytes) {
    M merged = target;
    if (!detail::mergeWholeMessage(merged, detail::shapeOf<M>(), bytes))
        return std::unexpected(detail::undecodable<M>());
    target = std::move(merged);
    return {};
}

/// Field-by-field equality: every known field equal (a message field unset on both sides or set to
/// equal messages on both; lists element by element; oneofs in the same case with equal values) and
/// identical unknown-field bytes. Compared as the known part and the unknown bytes of each encoding;
/// inside nested messages the two parts are compared together, which differs only for a nested
/// message given by hand unknown bytes that it would itself take as a known field (a decoded message
/// never holds such bytes).
template <WireMessage M>
bool wireEqual(const M& a, const M& b) {
    return detail::equalEncodings(a, b);
}

/// A hash consistent with `wireEqual`. Hash values are not part of the protocol.
std::size_t wireHash(const google::protobuf::MessageLite& message);

/// Hash functor for unordered containers of messages.
struct WireHash {
    std::size_t operator()(const google::protobuf::MessageLite& message) const { return wireHash(message); }
};

} // namespace velmora

namespace velmora::v1 {

/// Messages compare by value (see `wireEqual`).
template <::velmora::WireMessage M>
bool operator==(const M& a, const M& b) {
    return ::velmora::wireEqual(a, b);
}

/// Streaming a message writes its type name only, so no field value reaches a log this way.
template <::velmora::WireMessage M>
std::ostream& operator<<(std::ostream& out, const M& message) {
    return out << ::velmora::describe(message);
}

} // namespace velmora::v1
