/*
 * Checks how bulk chunks are framed: a four-byte length, the encoded chunk header it measures,
 * then the payload. Small helpers build headers, prefixes and joined runs of bytes, which the
 * tests compare with hand-written encodings or push through a decoder in pieces. A decoder keeps
 * its state from one feed to the next, so the order of feeds within a test matters, and the table
 * of limits takes a new decoder for each case. Besides contents, the tests look at which buffer a
 * payload ends up in, how much heap a partial payload takes, and that an error is final.
 */
#include "VelmoraTransport/BulkFraming.h"

#include "VelmoraProtocol/StreamingSha256.h"

#include "Support/HeapUsage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

VLBulkChunk header(std::uint64_t id, std::uint64_t offset, std::uint32_t length, bool final = false) {
    VLBulkChunk h;
    h.set_transfer_id(id);
    h.set_offset(offset);
    h.set_length(length);
    h.set_final(final);
    return h;
}

// Most significant byte first: 1,025 is 0x00000401 and becomes 00 00 04 01. Each cast keeps just
// the low eight bits of the shifted value.
Bytes lengthPrefix(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A header whose encoding is exactly `size` bytes (padded with digest bytes).
VLBulkChunk headerOfSize(std::size_t size) {
    // The loop has no upper bound, so the size asked for must be reachable. Some are not: going
    // from 127 to 128 digest bytes also lengthens the digest's own length varint to two bytes, and
    // the encoding grows by two at once.
    auto h = header(1, 0, 0, true);
    for (std::size_t pad = 0;; ++pad) {
        h.set_sha256(std::string(pad, 'x'));
        if (encodeMessage(h).size() == size) return h;
    }
}

// std::get throws when the error holds another alternative, so a failure of the wrong kind fails
// the test instead of comparing an unrelated text.
template <class E>
std::string reasonOf(const BulkFramingError& error) {
    return std::get<E>(error).reason();
}

TEST(BulkFraming, FrameIsLengthPrefixedHeaderThenPayload) {
    // transfer 7, offset 1 MiB, length 1 MiB: 08 07 10 80 80 40 18 80 80 40
    const Bytes encoded{0x08, 0x07, 0x10, 0x80, 0x80, 0x40, 0x18, 0x80, 0x80, 0x40};
    // The header announces 1,048,576 bytes while the payload is empty: frame() writes what it is
    // given and does not hold the two against each other.
    EXPECT_EQ(BulkFraming::frame(header(7, 1'048'576, 1'048'576), {}), concat({lengthPrefix(10), encoded}));
    auto last = header(1, 0, 3, true);
    const auto digest = StreamingSha256::digest(toBytes("abc"));
    last.set_sha256(std::string(asText(digest)));
    // Offset 0 takes no bytes. 08 01 is the id, 18 03 the length, 20 01 the final flag and 2A 20
    // opens a 32-byte digest, so the header is 8 + 32 = 40 bytes. The prefix counts these and not
    // the three payload bytes.
    Bytes lastEncoded{0x08, 0x01, 0x18, 0x03, 0x20, 0x01, 0x2A, 0x20};
    lastEncoded.insert(lastEncoded.end(), digest.begin(), digest.end());
    EXPECT_EQ(BulkFraming::frame(last, toBytes("abc")),
              concat({lengthPrefix(40), lastEncoded, toBytes("abc")}));
}

TEST(BulkFraming, FramesSplitAnywhereAreDeliveredOnceInOrder) {
    const auto stream = concat({BulkFraming::frame(header(1, 0, 3), toBytes("abc")),
                                BulkFraming::frame(header(1, 3, 0, true), {}),
                                BulkFraming::frame(header(2, 0, 5), toBytes("hello"))});
    // Both overloads of feed() must agree, the one that takes over a vector and the one that views
    // the caller's bytes. Step 1 cuts inside prefixes, headers and payloads; the last step puts
    // all three frames in one feed.
    for (const bool owned : {false, true})
        for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
            SCOPED_TRACE(owned ? "runs handed over" : "runs the caller keeps");
            BulkFraming::Decoder decoder;
            std::vector<BulkFrame> frames;
            std::vector<std::size_t> completedAt;
            for (std::size_t at = 0; at < stream.size(); at += step) {
                const auto run = ByteView(stream).subspan(at, std::min(step, stream.size() - at));
                auto got = owned ? decoder.feed(Bytes(run.begin(), run.end())) : decoder.feed(run);
                ASSERT_TRUE(got.has_value());
                for (auto& f : *got) {
                    frames.push_back(std::move(f));
                    // The number of bytes fed so far, cut to the stream's size for a short last
                    // run.
                    completedAt.push_back(std::min(at + step, stream.size()));
                }
            }
            ASSERT_EQ(frames.size(), 3u) << "step " << step;
            EXPECT_EQ(frames[0].payload, toBytes("abc"));
            EXPECT_TRUE(frames[1].header.final());
            EXPECT_TRUE(frames[1].payload.empty());
            EXPECT_EQ(frames[2].header.transfer_id(), 2u);
            EXPECT_EQ(frames[2].payload, toBytes("hello"));
            // A longer last run could hide a frame released a few bytes early; single bytes pin
            // the exact moment.
            if (step == 1) {
                EXPECT_EQ(completedAt[2], stream.size()) << "delivered with its last byte";
            }
        }
}

TEST(BulkFraming, LimitsOfHeaderLengthAndPayloadSize) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> reason; // none: accepted
    };
    const auto largest = headerOfSize(1'024);
    // Both sides of each limit: 1,024 header bytes and 1,048,576 payload bytes pass, one more of
    // either fails. The two oversized cases do not supply the bytes they announce, so the decoder
    // has to refuse on the number alone.
    const std::vector<Case> cases{
        {"header length 0", concat({lengthPrefix(0), Bytes(8, 0)}), "bad header length"},
        {"header length 1025", lengthPrefix(1'025), "bad header length"},
        {"header length 1024", BulkFraming::frame(largest, {}), std::nullopt},
        {"payload 1,048,576", BulkFraming::frame(header(1, 0, 1'048'576), Bytes(1'048'576, 1)), std::nullopt},
        {"payload 1,048,577", BulkFraming::frame(header(1, 0, 1'048'577), {}), "chunk too large"},
    };
    for (const auto& c : cases) {
        BulkFraming::Decoder decoder;
        const auto got = decoder.feed(c.bytes);
        if (!c.reason) {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(got->size(), 1u) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(reasonOf<BulkIntegrityError>(got.error()), *c.reason) << c.name;
        }
    }
}

TEST(BulkFraming, APayloadThatArrivesAsARunOfItsOwnIsHandedOnAsThatBuffer) {
    // What a gather write of a frame looks like on the other side: the head, then the payload.
    const Bytes payload(1'048'576, 7);
    BulkFraming::Decoder decoder;
    // The head completes no frame but leaves the decoder expecting exactly 1,048,576 payload
    // bytes.
    auto head = decoder.feed(BulkFraming::frameHead(header(1, 0, 1'048'576)));
    ASSERT_TRUE(head.has_value());
    EXPECT_TRUE(head->empty());
    Bytes run = payload;
    // Noted before the move. Moving a vector keeps its allocation, so the same address afterwards
    // shows that the bytes stayed where they were.
    const auto* where = run.data();
    auto got = decoder.feed(std::move(run));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].payload, payload);
    EXPECT_EQ((*got)[0].payload.data(), where) << "not copied";

    // A payload at the front of a run followed by the next frame: kept, and the rest read on.
    Bytes both = concat({Bytes(100, 1), BulkFraming::frame(header(1, 200, 2), toBytes("ok"))});
    // The same decoder goes on, ready for a new header after the finished frame. The first 100
    // bytes of the run belong to this chunk, and the rest is a whole frame of its own.
    ASSERT_TRUE(decoder.feed(BulkFraming::frameHead(header(1, 100, 100))).has_value());
    const auto* front = both.data();
    auto two = decoder.feed(std::move(both));
    ASSERT_TRUE(two.has_value());
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].payload, Bytes(100, 1));
    EXPECT_EQ((*two)[0].payload.data(), front);
    EXPECT_EQ((*two)[1].payload, toBytes("ok"));
}

TEST(BulkFraming, APayloadInProgressHoldsWhatArrivedNotWhatTheHeaderAnnounced) {
    // A peer that announces a megabyte and sends ten bytes makes the decoder hold about ten bytes.
    for (const bool owned : {false, true}) {
        SCOPED_TRACE(owned ? "runs handed over" : "runs the caller keeps");
        BulkFraming::Decoder decoder;
        // Measured before the input is built, so the difference includes the input too.
        const auto before = test::heapInUse();
        const auto bytes = concat({BulkFraming::frameHead(header(1, 0, 1'048'576)), Bytes(10, 1)});
        auto got = owned ? decoder.feed(Bytes(bytes)) : decoder.feed(ByteView(bytes));
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->empty());
        // 64 KiB leaves room for small buffers but is a sixteenth of the announced megabyte, so
        // reserving by the header's length would fail here.
        EXPECT_LT(test::heapInUse() - before, std::size_t{64 * 1024});
    }
}

TEST(BulkFraming, AFailureLosesTheFramesOfItsFeedAndSticks) {
    BulkFraming::Decoder decoder;
    // The first frame is complete and valid, yet the result holds either frames or an error, so it
    // is lost along with the feed that fails later.
    const auto bytes = concat({BulkFraming::frame(header(1, 0, 2), toBytes("ok")), lengthPrefix(3),
                               Bytes{0xFF, 0xFF, 0xFF}}); // a header that does not decode
    const auto got = decoder.feed(bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<WireDecodeError>(got.error()));
    // This frame is well formed; it is refused because of what the decoder met before.
    const auto again = decoder.feed(BulkFraming::frame(header(1, 2, 0, true), {}));
    EXPECT_FALSE(again.has_value()) << "a broken decoder stays broken";
}

} // namespace
} // namespace velmora
