// The XDR codec and RPC record marking against hand-written bytes.

#include "VelmoraNFS/XDR.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velmora;

namespace {

// Compares the XDR writer and reader, and the record framing used for RPC over a stream, with
// bytes spelled out by hand. The writer is checked from a table of items, then feeds the reader,
// whose failures are matched by their reason text. The framing tests build fragments with a local
// helper instead of the code under test, and feed them to an assembler that keeps partial data
// between calls.
struct WriteCase {
    const char* name;
    std::function<void(XDRWriter&)> write;
    Bytes expected;
};

TEST(XDRWriter, EncodesItemsAsTheStandardLaysThemOut) {
    // Items fill whole four-byte words. An opaque of 5 takes 4 length bytes, 5 data bytes and 3
    // zeros, while a fixed item has no length word because the reader must already know its size.
    const std::vector<WriteCase> cases = {
        {"u32", [](XDRWriter& w) { w.u32(0x01020304); }, {1, 2, 3, 4}},
        {"u64 high word first",
         [](XDRWriter& w) { w.u64((std::uint64_t{1} << 32) + 5); },
         {0, 0, 0, 1, 0, 0, 0, 5}},
        {"bool true", [](XDRWriter& w) { w.boolean(true); }, {0, 0, 0, 1}},
        {"bool false", [](XDRWriter& w) { w.boolean(false); }, {0, 0, 0, 0}},
        {"opaque of 5 is padded",
         [](XDRWriter& w) {
             w.opaque(Bytes{1, 2, 3, 4, 5});
         },
         {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}},
        {"empty opaque", [](XDRWriter& w) { w.opaque(Bytes{}); }, {0, 0, 0, 0}},
        {"fixed of 4 has no padding",
         [](XDRWriter& w) {
             w.fixed(Bytes{9, 8, 7, 6});
         },
         {9, 8, 7, 6}},
        {"fixed of 1 is padded", [](XDRWriter& w) { w.fixed(Bytes{9}); }, {9, 0, 0, 0}},
        {"string", [](XDRWriter& w) { w.string("ab"); }, {0, 0, 0, 2, 'a', 'b', 0, 0}},
    };
    for (const auto& c : cases) {
        XDRWriter w;
        c.write(w);
        EXPECT_EQ(w.data(), c.expected) << c.name;
    }
}

TEST(XDRReader, ReadsBackWhatWasWritten) {
    XDRWriter w;
    w.u64((std::uint64_t{1} << 32) + 5);
    w.u32(2); // read as a bool: any non-zero word is true
    w.opaque(Bytes{1, 2, 3, 4, 5});
    // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. Reading this as a string
    // replaces the bad byte with U+FFFD and keeps the `h` and `(` around it.
    w.opaque(Bytes{0x68, 0xC3, 0x28});
    XDRReader r(w.data());
    EXPECT_EQ(r.u64(), (std::uint64_t{1} << 32) + 5);
    EXPECT_TRUE(r.boolean());
    const auto before = r.position();
    EXPECT_EQ(r.opaque(8), (Bytes{1, 2, 3, 4, 5}));
    // The padding is consumed as well: 4 + 5 + 3 bytes.
    EXPECT_EQ(r.position() - before, 12u);
    EXPECT_EQ(r.string(255), "h\xEF\xBF\xBD(");
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(XDRReader, FailsWithItsReasonOnShortOrOversizedItems) {
    struct Case {
        const char* name;
        Bytes data;
        std::function<void(XDRReader&)> read;
        std::string reason;
    };
    // A u64 is read as two words, so with 7 bytes the second one fails as a short u32. The limit
    // is checked before the data: a length of 256 against 255 is reported as too long although no
    // body follows. The length 0x7fffffff is just within 1 << 31, so that case fails on the
    // missing bytes instead.
    const std::vector<Case> cases = {
        {"u32 from 3 bytes", {0, 0, 1}, [](XDRReader& r) { r.u32(); }, "short u32"},
        {"u64 from 7 bytes", {0, 0, 0, 0, 0, 0, 1}, [](XDRReader& r) { r.u64(); }, "short u32"},
        {"opaque above its limit",
         {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0},
         [](XDRReader& r) { r.opaque(4); },
         "opaque longer than 4"},
        {"fixed without its padding", {1, 2, 3, 4, 5}, [](XDRReader& r) { r.fixed(5); }, "short opaque"},
        {"opaque announcing more than there is",
         {0x7f, 0xff, 0xff, 0xff, 1},
         [](XDRReader& r) { r.opaque(1u << 31); },
         "short opaque"},
        {"string above its limit",
         {0, 0, 1, 0},
         [](XDRReader& r) { r.string(255); },
         "opaque longer than 255"},
    };
    for (const auto& c : cases) {
        XDRReader r(c.data);
        try {
            c.read(r);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const XDRError& error) {
            EXPECT_EQ(error.reason(), c.reason) << c.name;
        }
    }
}

// Puts a big-endian header before the body: the top bit marks the last fragment and the low 31
// bits hold the length. Three bytes with more to come start 00 00 00 03, and two final bytes start
// 80 00 00 02.
Bytes fragment(const Bytes& body, bool last) {
    const std::uint32_t word = (last ? 0x80000000u : 0u) | static_cast<std::uint32_t>(body.size());
    Bytes out{static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
              static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RecordMarking, FramesOneRecordAsOneLastFragment) {
    EXPECT_EQ(RecordMarking::frame(Bytes{}), (Bytes{0x80, 0, 0, 0}));
    EXPECT_EQ(RecordMarking::frame(Bytes{7, 7}), (Bytes{0x80, 0, 0, 2, 7, 7}));
}

TEST(RecordAssembler, ReassemblesRecordsFromAnySlicingOfTheStream) {
    const Bytes first{1, 2, 3, 4, 5, 6};
    // Holds three records in 23 bytes: one split over two fragments, an empty one and a single
    // byte. The cuts therefore fall inside headers as well as bodies, and at either end one feed
    // gets no bytes.
    const Bytes stream =
        fragment({1, 2, 3}, false) + fragment({4, 5, 6}, true) + fragment({}, true) + fragment({9}, true);
    // Every way of cutting the stream in two gives the same records.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        RecordAssembler assembler(64);
        auto records = *assembler.feed(ByteView(stream).first(cut));
        auto rest = *assembler.feed(ByteView(stream).subspan(cut));
        for (auto& record : rest)
            records.push_back(std::move(record));
        ASSERT_EQ(records.size(), 3u) << cut;
        EXPECT_EQ(records[0], first);
        EXPECT_TRUE(records[1].empty());
        EXPECT_EQ(records[2], (Bytes{9}));
        EXPECT_EQ(assembler.pending(), 0u);
    }
    // Byte by byte too.
    RecordAssembler assembler(64);
    std::vector<Bytes> records;
    for (const auto byte : stream) {
        auto done = assembler.feed(Bytes{byte});
        ASSERT_TRUE(done);
        for (auto& record : *done)
            records.push_back(std::move(record));
    }
    EXPECT_EQ(records.size(), 3u);
}

TEST(RecordAssembler, RefusesARecordAboveItsLimitAsSoonAsTheHeaderArrives) {
    RecordAssembler assembler(8);
    EXPECT_TRUE(assembler.feed(fragment({1, 2, 3, 4, 5, 6}, false))->empty());
    // Only the header of the fragment that would pass the limit.
    const Bytes header{0x80, 0, 0, 3};
    // The limit covers the whole record, not one fragment: 6 bytes held plus 3 announced is 9,
    // above 8, so it is refused before the body comes.
    const auto refused = assembler.feed(header);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason(), "record longer than 8");
    // It stays failed.
    EXPECT_FALSE(assembler.feed(Bytes{1}));
}

TEST(RecordAssembler, NeverHoldsMoreThanTheBytesThatArrived) {
    // A header announcing 2 GiB within the limit is held as four bytes until bytes come.
    RecordAssembler assembler(std::size_t{1} << 31);
    // The top bit is the last-fragment mark, which leaves a length of 2^31 - 1, one below the
    // limit. The same header is refused when the limit is 16.
    EXPECT_TRUE(assembler.feed(Bytes{0xff, 0xff, 0xff, 0xff})->empty());
    EXPECT_LE(assembler.pending(), 4u);
    RecordAssembler small(16);
    EXPECT_FALSE(small.feed(Bytes{0xff, 0xff, 0xff, 0xff}));
}

} // namespace
