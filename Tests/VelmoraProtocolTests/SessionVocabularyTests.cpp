/*
 * Checks the rules both ends of a session must agree on before they can exchange messages: which
 * protocol version to use, how a list of services is read, and how capabilities are spelled on the
 * wire. It also pins the counter that numbers envelopes, which must hand out increasing ids
 * without repeats, even to several threads at once, and must refuse to continue once the 64-bit
 * range is used up.
 */
#include "VelmoraProtocol/EnvelopeIDs.h"
#include "VelmoraProtocol/SessionVocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;

TEST(ProtocolVersions, NegotiatePicksHighestCommonVersion) {
    struct Case {
        VersionRange a, b;
        std::optional<std::uint32_t> chosen;
    };
    const Case cases[] = {
        {{1, 1}, {1, 1}, 1},
        {{1, 3}, {2, 5}, 3},
        {{1, 1}, {2, 3}, std::nullopt},
        {{0, std::numeric_limits<std::uint32_t>::max()}, {7, 9}, 9},
        {{5, 4}, {1, 9}, std::nullopt}, // an empty range overlaps nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProtocolVersions::negotiate(c.a, c.b), c.chosen);
        // The result must not depend on which side asks. For 1 to 3 against 2 to 5 the overlap is
        // 2 to 3, and both orders give 3.
        EXPECT_EQ(ProtocolVersions::negotiate(c.b, c.a), c.chosen);
    }
    EXPECT_EQ(ProtocolVersions::supported, (VersionRange{1, 1}));
}

TEST(PeerServices, HelloAckServes) {
    const std::vector<std::string> none;
    // The literal is wrapped in string_view because the elements of a braced list in a range-for
    // must share one type.
    for (const auto name : {PeerServices::clipboard, PeerServices::camera, std::string_view("anything")})
        EXPECT_TRUE(helloAckServes(none, name));

    const std::vector<std::string> clipboardOnly{"clipboard"};
    EXPECT_TRUE(helloAckServes(clipboardOnly, PeerServices::clipboard));
    EXPECT_FALSE(helloAckServes(clipboardOnly, PeerServices::camera));
    EXPECT_FALSE(helloAckServes(clipboardOnly, "Clipboard"));
}

TEST(Capabilities, WireStrings) {
    EXPECT_EQ(Capabilities::camera, "camera.v1");
    EXPECT_EQ(Capabilities::mic, "mic.v1");
    EXPECT_EQ(Capabilities::status, "status.v1");
    EXPECT_EQ(Capabilities::mirrorIntraRefresh, "mirror.intra_refresh");
    EXPECT_EQ(Capabilities::filesStreamUpload, "files.stream_upload");
    EXPECT_EQ(Capabilities::linkResume, "link.resume");
}

TEST(EnvelopeIDs, CountsUpFromStart) {
    EnvelopeIDs ids(1);
    EXPECT_EQ(ids.next(), 1u);
    EXPECT_EQ(ids.next(), 2u);
    EXPECT_EQ(ids.next(), 3u);
}

TEST(EnvelopeIDs, ReportsExhaustionInsteadOfWrapping) {
    constexpr auto last = std::numeric_limits<std::uint64_t>::max();
    EnvelopeIDs ids(last - 1);
    EXPECT_EQ(ids.next(), last - 1);
    EXPECT_EQ(ids.next(), last);
    // Thrown twice on purpose: exhaustion is a lasting state, and a later call must not wrap round
    // to an id already used.
    EXPECT_THROW(ids.next(), EnvelopeIDsExhausted);
    EXPECT_THROW(ids.next(), EnvelopeIDsExhausted);
}

TEST(EnvelopeIDs, ConcurrentCallersGetDistinctIdsWithoutGaps) {
    constexpr int threads = 8;
    constexpr int perThread = 5'000;
    EnvelopeIDs ids(1);
    // Sized before the threads start, so the outer vector never reallocates and each thread
    // appends only to its own element; no lock is needed.
    std::vector<std::vector<std::uint64_t>> seen(threads);
    {
        // The jthread destructors join at the end of this block, so the lists are complete before
        // they are read below.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i)
                    seen[t].push_back(ids.next());
            });
    }
    std::vector<std::uint64_t> all;
    for (const auto& s : seen) {
        EXPECT_TRUE(std::ranges::is_sorted(s)); // each caller sees increasing ids
        all.insert(all.end(), s.begin(), s.end());
    }
    std::ranges::sort(all);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
    // With the size confirmed, finding i + 1 at each sorted position proves the ids are exactly 1
    // to 40,000, with no gap or repeat.
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], i + 1);
}
