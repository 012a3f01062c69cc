// Decoders of outside bytes never reserve memory from a length or count the input announces but does
// not hold: a few hostile bytes must not cost megabytes. The suite replaces the global allocation
// functions to see the largest single request a decode makes, so it is an executable of its own.

#include "../FramingTestSupport.h"
#include "Support/AllocationCounter.h"

#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/InputBatchCodec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::hexBytes;

using test::largestAllocation;

// Room for the message objects and bookkeeping a decode legitimately creates; far below any
// reservation taken from an announced length.
constexpr std::size_t allowance = 1024;

struct HostileInput {
    std::string name;
    std::string hex;
    std::function<bool(ByteView)> decode; // true when the bytes decoded
};

void PrintTo(const HostileInput& input, std::ostream* out) {
    *out << input.name;
}

bool envelope(ByteView bytes) {
    return decodeEnvelope(bytes).has_value();
}

class DecodeAllocation : public ::testing::TestWithParam<HostileInput> {};

TEST_P(DecodeAllocation, FailsWithoutReservingWhatTheInputDoesNotHold) {
    const auto& input = GetParam();
    const Bytes bytes = hexBytes(input.hex);
    bool decoded = true;
    const auto largest = largestAllocation([&] { decoded = input.decode(bytes); });
    EXPECT_FALSE(decoded);
    EXPECT_LE(largest, allowance) << bytes.size() << " input bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, DecodeAllocation,
    ::testing::Values(
        // Body cases switching back and forth, then field 1 sent with the length-delimited wire type
        // (so kept as unknown) announcing about 257 MB.
        HostileInput{"EnvelopeUnknownFieldFoundByFuzzing",
                     "7a 00 72 00 7a 00 72 00 7a 00 72 00 7a 00 0a 8a ed ed 7a 00 72 00", envelope},
        HostileInput{"EnvelopeUnknownField", "4a ff ff ff 7f", envelope},
        // A Hello announcing 128 MB holding a capability or a nonce announcing 64 MB.
        HostileInput{"StringInsideABodyOfAnnouncedLength", "52 ff ff ff 3f 22 ff ff ff 1f 61", envelope},
        HostileInput{"BytesInsideABodyOfAnnouncedLength", "52 ff ff ff 3f 2a ff ff ff 1f", envelope},
        // A Hello that fits, holding a device description announcing 128 MB with an id of 64 MB.
        HostileInput{"StringInsideAMessageOfAnnouncedLength", "52 0b 1a ff ff ff 3f 0a ff ff ff 1f 61",
                     envelope},
        // A notification snapshot whose notification announces 128 MB with a picture of 64 MB.
        HostileInput{"BytesTwoLevelsDown", "b2 06 0b 0a ff ff ff 3f 62 ff ff ff 1f 61", envelope},
        // A Hello of two bytes whose last field's length runs on past it into what follows: the
        // device description then announces 128 MB and holds an id announcing 64 MB.
        HostileInput{"LengthRunningPastItsMessage", "52 02 1a ff ff ff 3f 0a ff ff ff 1f 61", envelope},
        // The input ends inside a length: the runtime reads zeros past the end, which end the
        // varint with the value of the bytes it had (found by fuzzing).
        HostileInput{"LengthCutShortByTheEnd", "0a fb ff ff a2", envelope},
        HostileInput{"FieldInsideAnUnknownGroup", "4b 0a ff ff ff 1f 61 4c", envelope},
        HostileInput{"BulkChunkDigest", "2a ff ff ff 3f 00",
                     [](ByteView bytes) { return decodeBulkChunk(bytes).has_value(); }},
        HostileInput{"BulkChunkDigestLengthCutShort", "2a ff ff ff ff",
                     [](ByteView bytes) { return decodeBulkChunk(bytes).has_value(); }},
        HostileInput{"MergeIntoAnEnvelope", "4a ff ff ff 7f",
                     [](ByteView bytes) {
                         VLEnvelope target;
                         target.set_id(7);
                         return mergeMessage(target, bytes).has_value();
                     }},
        // An input batch announcing 255 events and holding none.
        HostileInput{"InputBatchCount", "ff",
                     [](ByteView bytes) { return InputBatchCodec::decode(bytes).has_value(); }}),
    [](const auto& entry) { return entry.param.name; });

} // namespace
} // namespace velmora
