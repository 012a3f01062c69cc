#pragma once

// Shared check of the stream decoders' fuzz targets: the frames a decoder returns do not depend on
// how the stream is cut into chunks.

#include "VelmoraCore/Bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace velmora::fuzzing {

/// Feeds `stream` whole to one decoder and in chunks (sizes drawn from `seed`) to another, and traps
/// unless both give the same frames and keep the same tail, or both fail with the same error.
template <class Decoder>
void checkSplitInvariance(std::uint8_t seed, ByteView stream) {
    Decoder whole;
    const auto expected = whole.feed(stream);

    Decoder chunked;
    std::vector<std::remove_cvref_t<decltype(expected->front())>> frames;
    std::size_t at = 0;
    std::uint32_t state = seed | 1u;
    while (at < stream.size()) {
        state = state * 1'103'515'245u + 12'345u;
        const std::size_t size = (state >> 16) % 67; // chunks of 0 to 66 bytes, empty ones included
        const auto chunk = stream.subspan(at, std::min(size, stream.size() - at));
        at += chunk.size();
        auto got = chunked.feed(chunk);
        if (!got) {
            if (expected || !(got.error() == expected.error())) __builtin_trap();
            return;
        }
        frames.insert(frames.end(), got->begin(), got->end());
    }
    if (!expected) __builtin_trap();
    if (!(frames == *expected) || chunked.buffered() != whole.buffered()) __builtin_trap();
}

/// The whole check of a typed stream decoder: split invariance, then every decoded frame encodes
/// back to exactly the bytes it came from, and what is left is what the decoder buffers. The first
/// input byte seeds the chunk sizes; the rest is the stream.
template <class Framing>
int fuzzTypedStream(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView stream(data + 1, size - 1);
    checkSplitInvariance<typename Framing::Decoder>(data[0], stream);

    typename Framing::Decoder decoder;
    const auto frames = decoder.feed(stream);
    if (!frames) return 0;
    std::size_t consumed = 0;
    for (const auto& frame : *frames) {
        const auto bytes = Framing::encode(frame);
        if (!bytes ||
            !std::equal(bytes->begin(), bytes->end(), stream.begin() + static_cast<std::ptrdiff_t>(consumed)))
            __builtin_trap();
        consumed += bytes->size();
    }
    if (consumed + decoder.buffered() != stream.size()) __builtin_trap();
    return 0;
}

} // namespace velmora::fuzzing
