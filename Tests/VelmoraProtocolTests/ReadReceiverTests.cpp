/*
 * Checks a receiver that rebuilds one read from chunks arriving in order. begin() compares the
 * announced total with the requested size, write() takes chunks at the next expected offset, and
 * finish() checks the length and then the digest before giving out the bytes. The receiver
 * remembers its state between calls: a failure repeats on later calls, and a finished read takes
 * nothing more. Most outcomes run through one table and a helper that drives the three steps; the
 * other tests call the receiver directly to look at what happens after a failure or after the end.
 */
#include "VelmoraProtocol/ReadReceiver.h"

#include "VelmoraCore/TextEncoding.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using Failure = ReadReceiver::Failure;

// The SHA-256 of zero bytes, written out so that the empty read is checked against a fixed value
// and not against the hasher's own output.
const std::string emptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Bytes sha256Of(std::string_view text) {
    return StreamingSha256::digest(asBytes(text));
}

// The offset counts bytes from the start of the transfer, not chunks.
struct Chunk {
    std::uint64_t offset;
    std::string bytes;
};

/// Runs one transfer through a receiver and gives its outcome: the bytes, or the first failure.
std::expected<Bytes, Failure> receive(std::uint64_t requested, std::uint64_t total,
                                      const std::vector<Chunk>& chunks, const Bytes& digest) {
    // A refused announcement ends the transfer before a chunk is looked at.
    auto receiver = ReadReceiver::begin(requested, total);
    if (!receiver) return std::unexpected(receiver.error());
    // Stops at the first chunk that is refused, so finish() runs only when all the chunks were
    // taken.
    for (const auto& chunk : chunks)
        if (auto written = receiver->write(chunk.offset, asBytes(chunk.bytes)); !written)
            return std::unexpected(written.error());
    return receiver->finish(digest);
}

TEST(ReadReceiver, Outcomes) {
    struct Case {
        const char* name;
        std::uint64_t requested;
        std::uint64_t total;
        std::vector<Chunk> chunks;
        // Left empty in rows that fail before finish(), where it is not used. In the "no digest"
        // row it does reach finish() and must count as a mismatch.
        Bytes digest;
        std::expected<std::string, Failure> expected;
    };
    // After "ab" the next offset is 2, so both 3 and a repeated 0 are refused. In "more than
    // announced", 2 + 2 = 4 bytes exceed the total of 3 although 5 were requested. In "fewer than
    // announced" the digest fits the 4 bytes that came, so shortOfTotal shows that the length is
    // checked before the digest.
    const Case cases[] = {
        {"two chunks", 5, 5, {{0, "ab"}, {2, "cde"}}, sha256Of("abcde"), "abcde"},
        {"empty chunks are harmless", 5, 5, {{0, ""}, {0, "abcde"}, {5, ""}}, sha256Of("abcde"), "abcde"},
        {"nothing to read", 0, 0, {}, *fromHex(emptySha256), ""},
        {"short read within the request", 10, 3, {{0, "abc"}}, sha256Of("abc"), "abc"},
        {"announced more than asked for", 4, 5, {}, {}, std::unexpected(Failure::totalExceedsRequest)},
        {"skipped offset",
         5,
         5,
         {{0, "ab"}, {3, "de"}},
         sha256Of("abde"),
         std::unexpected(Failure::unexpectedOffset)},
        {"repeated chunk", 5, 5, {{0, "ab"}, {0, "ab"}}, {}, std::unexpected(Failure::unexpectedOffset)},
        {"more than announced", 5, 3, {{0, "ab"}, {2, "cd"}}, {}, std::unexpected(Failure::beyondTotal)},
        {"fewer than announced",
         5,
         5,
         {{0, "abcd"}},
         sha256Of("abcd"),
         std::unexpected(Failure::shortOfTotal)},
        {"wrong digest", 5, 5, {{0, "abcde"}}, sha256Of("abcdf"), std::unexpected(Failure::digestMismatch)},
        {"no digest", 5, 5, {{0, "abcde"}}, {}, std::unexpected(Failure::digestMismatch)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = receive(c.requested, c.total, c.chunks, c.digest);
        // Must be an ASSERT: the lines below read the value or the error of both sides, which is
        // valid only if they agree on which one they hold.
        ASSERT_EQ(outcome.has_value(), c.expected.has_value());
        if (outcome) {
            EXPECT_EQ(asText(*outcome), *c.expected);
        } else {
            EXPECT_EQ(outcome.error(), c.expected.error());
        }
    }
}

TEST(ReadReceiver, FailuresAreFinal) {
    auto receiver = ReadReceiver::begin(4, 4);
    ASSERT_TRUE(receiver.has_value());
    EXPECT_EQ(receiver->write(1, asBytes("x")).error(), Failure::unexpectedOffset);
    // The right chunk after a failure does not revive the read.
    EXPECT_EQ(receiver->write(0, asBytes("abcd")).error(), Failure::unexpectedOffset);
    // Reports the original failure and not shortOfTotal, so the caller sees the cause and not a
    // later effect.
    EXPECT_EQ(receiver->finish(sha256Of("abcd")).error(), Failure::unexpectedOffset);
}

TEST(ReadReceiver, NothingIsTakenAfterTheEnd) {
    auto receiver = ReadReceiver::begin(3, 3);
    ASSERT_TRUE(receiver.has_value());
    ASSERT_TRUE(receiver->write(0, asBytes("abc")).has_value());
    ASSERT_TRUE(receiver->finish(sha256Of("abc")).has_value());
    // An empty chunk at offset 3 would be accepted before finish(). It is refused here solely
    // because the read has ended.
    EXPECT_EQ(receiver->write(3, asBytes("")).error(), Failure::afterEnd);
    EXPECT_EQ(receiver->finish(sha256Of("abc")).error(), Failure::afterEnd);
}

TEST(ReadReceiver, AnnouncedSizeReservesNoMemory) {
    // A peer may announce any total; the receiver holds only what arrives.
    constexpr auto huge = std::numeric_limits<std::uint64_t>::max();
    // Requesting and announcing the same largest value passes the check in begin(). Reserving that
    // much memory up front would fail at once.
    auto receiver = ReadReceiver::begin(huge, huge);
    ASSERT_TRUE(receiver.has_value());
    ASSERT_TRUE(receiver->write(0, asBytes("ab")).has_value());
    EXPECT_EQ(receiver->received(), 2u);
    EXPECT_EQ(receiver->total(), huge);
    // Two bytes with a correct digest are still far short of the announced total.
    EXPECT_EQ(receiver->finish(sha256Of("ab")).error(), Failure::shortOfTotal);
}

TEST(ReadReceiver, EveryFailureHasAReasonText) {
    // The list is written by hand, so a new failure has to be added here to be covered.
    for (const auto failure : {Failure::totalExceedsRequest, Failure::unexpectedOffset, Failure::beyondTotal,
                               Failure::shortOfTotal, Failure::digestMismatch, Failure::afterEnd})
        EXPECT_FALSE(std::string(ReadReceiver::reasonText(failure)).empty());
}

} // namespace
} // namespace velmora
