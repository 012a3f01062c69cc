#pragma once

// Helpers shared by the tests of the wire messages: hex vectors in and out, and a test-only printer
// that shows a message's bytes when an expectation fails (library code prints type names only).

#include "FramingTestSupport.h"
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraProtocol/WireMessage.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace velmora::v1 {

template <::velmora::WireMessage M>
void PrintTo(const M& message, std::ostream* out) {
    *out << ::velmora::describe(message) << " [" << ::velmora::hex(::velmora::encodeMessage(message)) << "]";
}

} // namespace velmora::v1

namespace velmora::testing {

/// Lowercase hex of the message's encoding, for comparing with a vector written as hex.
inline std::string encodedHex(const google::protobuf::MessageLite& message) {
    return hex(encodeMessage(message));
}

/// Lowercase hex without blanks of a vector written as in "08 01 52 00".
inline std::string vectorHex(std::string_view spaced) {
    return hex(hexBytes(spaced));
}

/// Decodes the hex vector, failing the test when it does not decode.
template <WireMessage M>
M decodedOrFail(std::string_view spacedHex) {
    auto decoded = decodeMessage<M>(hexBytes(spacedHex));
    EXPECT_TRUE(decoded.has_value()) << "vector " << spacedHex << " did not decode";
    return decoded ? *decoded : M{};
}

/// Bytes of `count` copies of `byte`.
inline Bytes repeated(std::uint8_t byte, std::size_t count) {
    return Bytes(count, byte);
}

} // namespace velmora::testing
