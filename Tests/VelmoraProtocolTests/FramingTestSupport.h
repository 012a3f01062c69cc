#pragma once

// Helpers shared by the tests of the hand-written binary formats.

#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

/// Bytes from hex written with optional blanks between the digits, as in "D1 01 00 01".
inline Bytes hexBytes(std::string_view text) {
    std::string digits;
    for (const char c : text)
        if (c != ' ') digits.push_back(c);
    auto bytes = fromHex(digits);
    if (!bytes) throw std::invalid_argument("bad hex in a test vector");
    return *bytes;
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
    std::size_t total = 0;
    for (const auto part : parts)
        total += part.size();
    Bytes out(total);
    auto at = out.begin();
    for (const auto part : parts)
        at = std::copy(part.begin(), part.end(), at);
    return out;
}

/// Feeds `stream` to a fresh decoder cut at every pair of split points (so into up to three chunks,
/// empty ones included), then in one-byte chunks, and checks that each run yields `expected` frames in
/// order and leaves `tail` bytes buffered.
template <class Decoder, class Frame>
void expectSplitInvariant(const Bytes& stream, const std::vector<Frame>& expected, std::size_t tail = 0) {
    auto runChunks = [&](const std::vector<ByteView>& chunks, const std::string& label) {
        Decoder decoder;
        std::vector<Frame> got;
        for (const auto chunk : chunks) {
            auto frames = decoder.feed(chunk);
            ASSERT_TRUE(frames.has_value()) << label;
            got.insert(got.end(), frames->begin(), frames->end());
        }
        EXPECT_EQ(got, expected) << label;
        EXPECT_EQ(decoder.buffered(), tail) << label;
    };
    const ByteView all(stream);
    for (std::size_t first = 0; first <= stream.size(); ++first)
        for (std::size_t second = first; second <= stream.size(); ++second)
            runChunks({all.first(first), all.subspan(first, second - first), all.subspan(second)},
                      "split at " + std::to_string(first) + " and " + std::to_string(second));
    std::vector<ByteView> singles;
    for (std::size_t i = 0; i < stream.size(); ++i)
        singles.push_back(all.subspan(i, 1));
    runChunks(singles, "one byte at a time");
}

} // namespace velmora::testing
