/*
 * Checks the framing of the control stream: a four-byte big-endian length, then that many payload
 * bytes, at most 1,048,576. The static functions are tested first, then the decoder in its two
 * uses. With feed, a chunk goes in and the frames it completes come out; with append and next,
 * payloads are taken one at a time as views. In both uses the result must not depend on how the
 * stream was split, a refused length must stop the decoder for good, and a large frame must not be
 * held twice on the heap.
 */
#include "VelmoraProtocol/ControlFraming.h"

#include "FramingTestSupport.h"
#include "Support/HeapUsage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

using namespace velmora;
using velmora::testing::expectSplitInvariant;
using velmora::testing::hexBytes;

namespace {

// Unwraps a frame for test setup. The error is thrown, so a payload over the limit ends the test
// there instead of letting it go on without a frame.
Bytes framed(ByteView payload) {
    auto frame = ControlFraming::frame(payload);
    if (!frame) throw frame.error();
    return *frame;
}

} // namespace

TEST(ControlFraming, FrameSizeLimit) {
    const Bytes largest(ControlFraming::maxFrameBytes, 0x5A);
    const auto frame = ControlFraming::frame(largest);
    ASSERT_TRUE(frame);
    // 1,048,576 payload bytes plus the four of the header. The limit covers the payload alone, and
    // 0x00100000 is that size with the highest byte first.
    EXPECT_EQ(frame->size(), 1'048'580u);
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 4), hexBytes("00 10 00 00"));
    EXPECT_TRUE(std::equal(largest.begin(), largest.end(), frame->begin() + 4));

    const Bytes tooLarge(ControlFraming::maxFrameBytes + 1, 0);
    // The error carries the length of the refused payload, without the header.
    EXPECT_EQ(ControlFraming::frame(tooLarge).error(), FrameTooLarge(1'048'577));
}

TEST(ControlFraming, EmptyPayloadFramesToFourZeroBytes) {
    EXPECT_EQ(framed({}), hexBytes("00 00 00 00"));
    ControlFraming::Decoder decoder;
    const auto payloads = decoder.feed(hexBytes("00 00 00 00"));
    ASSERT_TRUE(payloads);
    // A zero length is a complete frame, so the decoder reports one empty payload. An empty list
    // would instead mean that more bytes are needed.
    EXPECT_EQ(*payloads, std::vector<Bytes>{Bytes{}});
}

TEST(ControlFraming, HeaderBounds) {
    struct Case {
        std::int64_t length;
        // No header here means that the length must be refused, and the next field is then the
        // length reported by the error.
        std::optional<Bytes> header;
        std::uint64_t refused;
    };
    // 258 is 0x0102 and makes the byte order visible. The length is signed, so a negative one can
    // be passed: -1 is refused and reported as 0, not as a huge unsigned number.
    const Case cases[] = {
        {0, hexBytes("00000000"), 0},
        {258, hexBytes("00000102"), 0},
        {1'048'576, hexBytes("00100000"), 0},
        {1'048'577, std::nullopt, 1'048'577},
        {std::numeric_limits<std::int64_t>::max(), std::nullopt,
         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
        {-1, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto header = ControlFraming::header(c.length);
        if (c.header) {
            ASSERT_TRUE(header) << c.length;
            EXPECT_EQ(Bytes(header->begin(), header->end()), *c.header) << c.length;
        } else {
            ASSERT_FALSE(header) << c.length;
            EXPECT_EQ(header.error().length, c.refused) << c.length;
        }
    }
}

TEST(ControlFraming, ReadLength) {
    EXPECT_EQ(ControlFraming::readLength(hexBytes("00 10 00 00")), 1'048'576);
    EXPECT_EQ(ControlFraming::readLength(hexBytes("00 00 01 02 FF")), 258); // only four bytes count
    // The four bytes are read as unsigned, so this is 4294967295, refused for its size, and not
    // -1.
    EXPECT_EQ(ControlFraming::readLength(hexBytes("FF FF FF FF")).error(), FrameTooLarge(4'294'967'295));
    EXPECT_EQ(ControlFraming::readLength(hexBytes("00 10 00 01")).error(), FrameTooLarge(1'048'577));
    // Fewer than four bytes are folded as they are.
    EXPECT_EQ(ControlFraming::readLength(hexBytes("01 02")), 258);
}

TEST(ControlFramingDecoder, SeveralFramesInOneChunkKeepTheTail) {
    ControlFraming::Decoder decoder;
    // The chunk holds abc, x and the first two bytes of a third header. Those two stay buffered
    // and join the 00 02 of the next call to give a length of 2.
    auto first = decoder.feed(hexBytes("00 00 00 03 61 62 63 00 00 00 01 78 00 00"));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<Bytes>{hexBytes("616263"), hexBytes("78")}));
    EXPECT_EQ(decoder.buffered(), 2u);
    auto second = decoder.feed(hexBytes("00 02 79 7A"));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, std::vector<Bytes>{hexBytes("797A")});
    EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(ControlFramingDecoder, HeaderAndPayloadInPieces) {
    ControlFraming::Decoder decoder;
    // An incomplete frame is a success without payloads, here in the middle of the header and on
    // the next call with the payload still to come.
    EXPECT_EQ(decoder.feed(hexBytes("00 00")).value(), std::vector<Bytes>{});
    EXPECT_EQ(decoder.feed(hexBytes("00 02")).value(), std::vector<Bytes>{});
    EXPECT_EQ(decoder.feed(hexBytes("68 69")).value(), std::vector<Bytes>{hexBytes("6869")});
}

TEST(ControlFramingDecoder, ResultDoesNotDependOnTheSplit) {
    const std::vector<Bytes> payloads = {
        hexBytes("616263"), {}, hexBytes("78"), Bytes(40, 0xEE), hexBytes("0102")};
    Bytes stream;
    for (const auto& p : payloads) {
        const auto f = framed(p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x09, 0x41}); // a partial frame at the end
    // Five is the size of the tail that must stay buffered: four header bytes and one of the nine
    // payload bytes they announce.
    expectSplitInvariant<ControlFraming::Decoder>(stream, payloads, 5);
}

TEST(ControlFramingDecoder, RefusedHeaderDropsTheCallAndPoisonsTheDecoder) {
    ControlFraming::Decoder decoder;
    // A whole frame with the payload 41, followed by a header for 1,048,577 bytes, one above the
    // limit.
    const auto result = decoder.feed(hexBytes("00 00 00 01 41 00 10 00 01"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FrameTooLarge(1'048'577));
    // The frame completed before the refused header is gone; the header stays.
    EXPECT_EQ(decoder.buffered(), 4u);
    for (int i = 0; i < 3; ++i) {
        // Alone, these bytes would be a valid empty frame. The refused header still stands in
        // front of them, so the same error comes back: after a bad length nothing tells where the
        // next frame begins.
        const auto again = decoder.feed(hexBytes("00 00 00 00"));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), FrameTooLarge(1'048'577));
    }
}

TEST(ControlFramingDecoder, LimitsAnnouncedByHeader) {
    ControlFraming::Decoder refused;
    EXPECT_EQ(refused.feed(hexBytes("FF FF FF FF")).error(), FrameTooLarge(4'294'967'295));

    // The largest allowed header waits for its whole payload.
    ControlFraming::Decoder largest;
    // A header exactly at the limit is accepted, and nothing is handed out while a single payload
    // byte is missing. The final 33 completes the frame.
    EXPECT_EQ(largest.feed(hexBytes("00 10 00 00")).value(), std::vector<Bytes>{});
    const Bytes almost(ControlFraming::maxFrameBytes - 1, 0x33);
    EXPECT_EQ(largest.feed(almost).value(), std::vector<Bytes>{});
    const auto done = largest.feed(hexBytes("33"));
    ASSERT_TRUE(done);
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ(done->front(), Bytes(ControlFraming::maxFrameBytes, 0x33));
}

TEST(ControlFramingDecoder, ManyTinyFramesInOneChunk) {
    // 64 KiB of empty frames in one chunk, then the same behind a partial frame left from an
    // earlier call, so both the in-place and the buffered path cut many frames per call.
    const Bytes empties(65'536, 0);
    ControlFraming::Decoder decoder;
    // An empty frame takes four bytes, so 65536 / 4 = 16384. Further down, two halves of a header
    // add one more frame, which makes 16385.
    EXPECT_EQ(decoder.feed(empties).value().size(), 16'384u);
    EXPECT_EQ(decoder.feed(hexBytes("00 00")).value().size(), 0u);
    Bytes rest = hexBytes("00 00");
    rest.insert(rest.end(), empties.begin(), empties.end());
    EXPECT_EQ(decoder.feed(rest).value().size(), 16'385u);
    EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(ControlFramingDecoder, AFrameArrivingInManyChunksTakesItsBytesOnceOnTheHeap) {
    // Read as a stream delivers it: the header and a first piece, then 16 KiB at a time. The buffer
    // takes the frame's room once and hands itself over as the payload.
    const auto frame = framed(Bytes(ControlFraming::maxFrameBytes, 0x61));
    // The first piece is either 1000 bytes or as large as the rest. Both are longer than the
    // header, so the frame's length is known from the first call.
    const std::size_t pieces[] = {1000, 16 * 1024};
    for (const auto first : pieces) {
        SCOPED_TRACE(first);
        ControlFraming::Decoder decoder;
        // The baseline is taken after the input frame was built, so the peak covers what the
        // decoder and its results add.
        const auto before = test::heapInUse();
        std::size_t peak = 0;
        std::vector<Bytes> payloads;
        for (std::size_t at = 0; at < frame.size();) {
            const auto length = std::min(at == 0 ? first : std::size_t{16 * 1024}, frame.size() - at);
            auto got = decoder.feed(ByteView(frame).subspan(at, length));
            ASSERT_TRUE(got);
            for (auto& payload : *got)
                payloads.push_back(std::move(payload));
            peak = std::max(peak, test::heapInUse() - before);
            at += length;
        }
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(payloads[0].size(), ControlFraming::maxFrameBytes);
        // One frame plus 64 KiB. A second copy of the 1 MiB payload alive at the same time would
        // go far beyond this bound.
        EXPECT_LE(peak, frame.size() + 64 * 1024);
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

namespace {

// The decoder used one payload at a time, as the envelope reader uses it, behind the `feed` shape
// that the split checks take: each chunk appended, then every whole frame taken (and copied here).
class PulledDecoder {
public:
    std::expected<std::vector<Bytes>, FrameTooLarge> feed(ByteView chunk) {
        decoder_.append(Bytes(chunk.begin(), chunk.end()));
        std::vector<Bytes> payloads;
        for (;;) {
            // The result has two layers: an error means a refused header, and an empty optional
            // means that no whole frame is left. On an error the payloads gathered in this call
            // are dropped, as with the decoder's own feed.
            auto payload = decoder_.next();
            if (!payload) return std::unexpected(payload.error());
            if (!*payload) return payloads;
            // The payload is a view into memory that the decoder holds, so its bytes are copied
            // before next is called again.
            payloads.emplace_back((*payload)->begin(), (*payload)->end());
        }
    }
    std::size_t buffered() const { return decoder_.buffered(); }
    ControlFraming::Decoder& decoder() { return decoder_; }

private:
    ControlFraming::Decoder decoder_;
};

} // namespace

// Uses the same stream and the same expected payloads as the split test for feed, which holds both
// ways of use to one result.
TEST(ControlFramingDecoder, OnePayloadAtATimeGivesTheSameFramesWhateverTheSplit) {
    const std::vector<Bytes> payloads = {
        hexBytes("616263"), {}, hexBytes("78"), Bytes(40, 0xEE), hexBytes("0102")};
    Bytes stream;
    for (const auto& p : payloads) {
        const auto f = framed(p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x09, 0x41});
    expectSplitInvariant<PulledDecoder>(stream, payloads, 5);
}

TEST(ControlFramingDecoder, OnePayloadAtATimeStopsForGoodAtARefusedHeader) {
    PulledDecoder decoder;
    const auto result = decoder.feed(hexBytes("00 00 00 01 41 00 10 00 01"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FrameTooLarge(1'048'577));
    // The four bytes of the refused header stay in place, so appending more data does not get past
    // them.
    EXPECT_EQ(decoder.buffered(), 4u);
    for (int i = 0; i < 3; ++i) {
        const auto again = decoder.feed(hexBytes("00 00 00 00"));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), FrameTooLarge(1'048'577));
    }
}

TEST(ControlFramingDecoder, OnePayloadAtATimeTakesALargeFramesBytesOnceAndCanLetThemGo) {
    const auto frame = framed(Bytes(ControlFraming::maxFrameBytes, 0x61));
    const std::size_t pieces[] = {1000, 16 * 1024};
    for (const auto first : pieces) {
        SCOPED_TRACE(first);
        ControlFraming::Decoder decoder;
        const auto before = test::heapInUse();
        std::size_t peak = 0;
        // Holding a view and not a copy keeps the payload from being counted twice in the peak. It
        // is set in the last round, when the frame is complete, and nothing is appended after
        // that.
        std::optional<ByteView> payload;
        for (std::size_t at = 0; at < frame.size();) {
            const auto length = std::min(at == 0 ? first : std::size_t{16 * 1024}, frame.size() - at);
            const auto piece = ByteView(frame).subspan(at, length);
            // The piece is copied into a vector of its own for append. It is at most 16 KiB, which
            // fits within the 64 KiB allowance below.
            decoder.append(Bytes(piece.begin(), piece.end()));
            auto got = decoder.next();
            ASSERT_TRUE(got);
            if (*got) payload = *got;
            peak = std::max(peak, test::heapInUse() - before);
            at += length;
        }
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->size(), ControlFraming::maxFrameBytes);
        EXPECT_TRUE(std::ranges::all_of(*payload, [](std::uint8_t b) { return b == 0x61; }));
        EXPECT_LE(peak, frame.size() + 64 * 1024);
        // A payload that was taken no longer counts as buffered, although its bytes are still held
        // and were just read through the view.
        EXPECT_EQ(decoder.buffered(), 0u);
        // Gives the large buffer back, which the heap check confirms. The view refers to that
        // memory and must not be read after this call, so the checks of its content come first.
        decoder.releaseTaken();
        EXPECT_LE(test::heapInUse(), before + 64u * 1024);
    }
}
