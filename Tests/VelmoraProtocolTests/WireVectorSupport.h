#pragma once

// Known-answer checks for protocol-buffer messages: a message built by our code must encode to the
// vector's bytes, the bytes must decode to a message equal to it, and re-encoding the decoded message
// must give the same bytes again.

#include "FramingTestSupport.h"
#include "VelmoraCore/TextEncoding.h"
#include "VelmoraProtocol/WireMessage.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

namespace velmora::testing {

struct WireVector {
    std::string name;
    std::string hexText;
    std::function<Bytes()> encodeBuilt;
    /// Decodes the bytes; gives whether that succeeded, equals the built message, and its re-encoding.
    std::function<void(ByteView, bool& decoded, bool& equal, Bytes& reencoded)> decode;
};

template <WireMessage M>
WireVector wireVector(std::string name, M built, std::string hexText) {
    return WireVector{
        std::move(name),
        std::move(hexText),
        [built] { return encodeMessage(built); },
        [built](ByteView bytes, bool& decoded, bool& equal, Bytes& reencoded) {
            auto message = decodeMessage<M>(bytes);
            decoded = message.has_value();
            if (!message) return;
            equal = wireEqual(*message, built);
            reencoded = encodeMessage(*message);
        },
    };
}

inline void expectWireVectors(std::span<const WireVector> vectors) {
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.name);
        const Bytes expected = hexBytes(vector.hexText);
        EXPECT_EQ(hex(vector.encodeBuilt()), hex(expected));
        bool decoded = false, equal = false;
        Bytes reencoded;
        vector.decode(expected, decoded, equal, reencoded);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(equal);
        EXPECT_EQ(hex(reencoded), hex(expected));
    }
}

/// Decodes `bytes` as M and gives the message; fails the test when it does not decode.
template <WireMessage M>
M decodeOrFail(ByteView bytes) {
    auto message = decodeMessage<M>(bytes);
    EXPECT_TRUE(message.has_value());
    return message ? *message : M{};
}

/// Decoding then re-encoding gives the same bytes (unknown fields and numbers included).
template <WireMessage M>
void expectRoundTrip(std::string_view hexText) {
    SCOPED_TRACE(std::string(hexText));
    const Bytes bytes = hexBytes(hexText);
    auto message = decodeMessage<M>(bytes);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(hex(encodeMessage(*message)), hex(bytes));
}

} // namespace velmora::testing
