#include "VelmoraProtocol/DecodedWeight.h"
#include "VelmoraProtocol/Envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmora;

namespace {

// A snapshot of `count` notifications that carry nothing but a one-letter key: the smallest entries a
// phone can send, each a message object and a string once decoded.
VLEnvelope keyOnlySnapshot(std::size_t count) {
    VLEnvelope envelope;
    for (std::size_t i = 0; i < count; ++i)
        envelope.mutable_notification_snapshot()->add_active()->set_key("k");
    return envelope;
}

// `levels` messages each holding the next as its field 1, the innermost holding one varint.
Bytes nested(int levels) {
    Bytes bytes{0x08, 0x01};
    for (int level = 0; level < levels; ++level) {
        Bytes outer{0x0a, static_cast<std::uint8_t>(bytes.size())};
        outer.insert(outer.end(), bytes.begin(), bytes.end());
        bytes = std::move(outer);
    }
    return bytes;
}

Bytes withTail(Bytes bytes, Bytes tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

struct WeightCase {
    std::string name;
    Bytes encoded;
    std::size_t fieldsCounted; // the weight is the bytes plus this many fields' overhead
};

TEST(DecodedWeightTests, AddsAnOverheadForEveryFieldItCanWalk) {
    VLEnvelope scalars;
    scalars.set_id(1);
    scalars.set_reply_to(300);
    VLEnvelope text;
    text.mutable_hello()->set_session_nonce(std::string(40, 'n')); // 'n' is no valid tag: a string
    const auto snapshot = encodeEnvelope(keyOnlySnapshot(100));
    VLEnvelope ping;
    ping.set_id(7);
    ping.mutable_ping()->set_t_us(1);

    const std::vector<WeightCase> cases{
        {"empty", {}, 0},
        {"scalars only", encodeEnvelope(scalars), 2},
        {"a string inside a message", encodeEnvelope(text), 2},
        // The snapshot field, then a message and its key for every entry.
        {"nested repeated entries", snapshot, 1 + 2 * 100},
        {"truncated: the snapshot's length runs past the end", Bytes(snapshot.begin(), snapshot.end() - 1),
         0},
        {"fields before garbage count, the rest weighs as bytes",
         withTail(encodeEnvelope(ping), {0x0f, 0x01}), 3},
        {"an unterminated tag", Bytes(12, 0xff), 0},
        {"field number zero", {0x00, 0x01}, 0},
        {"a group (wire type 3)", {0x0b, 0x0c}, 0},
        {"a fixed64 cut short", {0x09, 1, 2, 3}, 0},
        {"nesting within the limit", nested(3), 4},
        {"nesting past the limit: deeper bodies weigh as bytes", nested(12), decodedWeightMaxDepth + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodedWeight(c.encoded), c.encoded.size() + c.fieldsCounted * decodedWeightPerField);
    }
}

TEST(DecodedWeightTests, TinyRepeatedEntriesWeighManyTimesTheirBytes) {
    const auto snapshot = encodeEnvelope(keyOnlySnapshot(10'000));
    EXPECT_GT(decodedWeight(snapshot), 15 * snapshot.size());
}

TEST(DecodedWeightTests, EveryCutOfAnEnvelopeWeighsAtLeastItsBytes) {
    VLEnvelope envelope = keyOnlySnapshot(3);
    envelope.set_id(99);
    envelope.mutable_notification_snapshot()->mutable_active(1)->set_title("a title");
    const auto encoded = encodeEnvelope(envelope);
    for (std::size_t length = 0; length <= encoded.size(); ++length) {
        // A copy of exactly `length` bytes, so that a read past it is an error the sanitizer sees.
        const Bytes cut(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_GE(decodedWeight(cut), cut.size()) << length;
    }
}

} // namespace
