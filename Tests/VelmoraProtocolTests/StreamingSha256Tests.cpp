// SHA-256 one-shot and in pieces against the FIPS 180-2 examples, and a hasher used again after
// finishing, moved, or finished without input.

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraProtocol/StreamingSha256.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velmora {
namespace {

struct KnownAnswer {
    std::string input;
    const char* digest;
};

// The order matters: the test of reuse takes entry 0 as the digest of no input and entry 1 as that
// of "abc". Add new answers at the end.
const KnownAnswer knownAnswers[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(StreamingSha256, OneShotAndInPiecesGiveTheKnownDigests) {
    for (const auto& [input, digest] : knownAnswers) {
        const ByteView bytes = asBytes(input);
        EXPECT_EQ(hex(StreamingSha256::digest(bytes)), digest) << input.size() << " bytes at once";
        StreamingSha256 hasher;
        // SHA-256 works on 64-byte blocks, and 997 is not a multiple of 64, so pieces end inside a
        // block and the hasher must carry the rest over. A million bytes make 1,003 full pieces
        // and a last one of 9; the empty input skips the loop.
        for (std::size_t at = 0; at < bytes.size(); at += 997)
            hasher.update(bytes.subspan(at, std::min<std::size_t>(997, bytes.size() - at)));
        // An empty update must not change the digest.
        hasher.update({});
        EXPECT_EQ(hex(hasher.finish()), digest) << input.size() << " bytes in pieces";
    }
}

TEST(StreamingSha256, FinishingStartsAfresh) {
    StreamingSha256 hasher;
    // finish() also resets the hasher, so a second call gives the digest of no input and the
    // hasher can be fed again at once.
    EXPECT_EQ(hex(hasher.finish()), knownAnswers[0].digest) << "nothing fed";
    EXPECT_EQ(hex(hasher.finish()), knownAnswers[0].digest) << "finished twice";
    hasher.update(asBytes("ab"));
    hasher.update(asBytes("c"));
    EXPECT_EQ(hex(hasher.finish()), knownAnswers[1].digest);
    hasher.update(asBytes("abc"));
    EXPECT_EQ(hex(hasher.finish()), knownAnswers[1].digest) << "nothing of the previous digest remains";

    hasher.update(asBytes("a"));
    // The "a" already fed must travel with the move. The old hasher is not used after this.
    StreamingSha256 moved = std::move(hasher);
    moved.update(asBytes("bc"));
    EXPECT_EQ(hex(moved.finish()), knownAnswers[1].digest) << "a move carries what was fed";
}

} // namespace
} // namespace velmora
