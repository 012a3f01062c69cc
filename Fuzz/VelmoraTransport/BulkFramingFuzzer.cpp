// Random bytes as the incoming side of a bulk channel: the frame decoder never crashes, every frame
// it returns carries exactly the payload its header announces, and it returns the same frames (or
// the same kind of failure) however the stream is cut into reads. The first input byte seeds the
// read sizes; the rest is the stream.

#include "VelmoraTransport/BulkFraming.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using velmora::BulkFrame;
using velmora::BulkFraming;
using velmora::ByteView;

bool sameFrame(const BulkFrame& a, const BulkFrame& b) {
    return velmora::encodeMessage(a.header) == velmora::encodeMessage(b.header) && a.payload == b.payload;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView stream(data + 1, size - 1);

    BulkFraming::Decoder whole;
    const auto expected = whole.feed(stream);
    if (expected) {
        for (const auto& frame : *expected)
            if (frame.payload.size() != frame.header.length() ||
                frame.payload.size() > BulkFraming::chunkBytes)
                __builtin_trap();
    }

    // The same stream in reads of 0 to 66 bytes (empty ones included), once as bytes the caller keeps
    // and once as runs handed over (which the decoder may keep as payloads): the same frames.
    for (const bool owned : {false, true}) {
        BulkFraming::Decoder chunked;
        std::vector<BulkFrame> frames;
        std::size_t at = 0;
        std::uint32_t state = data[0] | 1u;
        bool failed = false;
        while (at < stream.size()) {
            state = state * 1'103'515'245u + 12'345u;
            const std::size_t length = (state >> 16) % 67;
            const auto chunk = stream.subspan(at, std::min(length, stream.size() - at));
            at += chunk.size();
            auto got = owned ? chunked.feed(velmora::Bytes(chunk.begin(), chunk.end())) : chunked.feed(chunk);
            if (!got) {
                if (expected || got.error().index() != expected.error().index()) __builtin_trap();
                failed = true;
                break;
            }
            for (auto& frame : *got)
                frames.push_back(std::move(frame));
        }
        if (failed) continue;
        if (!expected || frames.size() != expected->size()) __builtin_trap();
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (!sameFrame(frames[i], (*expected)[i])) __builtin_trap();
    }
    return 0;
}
