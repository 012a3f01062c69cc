// The chunked reader against a fetch function whose calls the test sees and completes one by one.

#include "FeatureFiles/ChunkedReader.h"

#include "FeatureFiles/NFSFileSource.h"
#include "Support/AsyncTesting.h"
#include "VelmoraCore/Promise.h"

#include <gtest/gtest.h>

#include <map>

using namespace velmora;
using namespace velmora::test;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

/// Byte i of every test file is (i mod 251), so any range can be checked.
Bytes contentAt(std::uint64_t offset, std::uint64_t length) {
    Bytes bytes(length);
    for (std::uint64_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>((offset + i) % 251);
    return bytes;
}

struct Call {
    std::string node;
    std::uint64_t offset;
    std::uint64_t length;
};

/// Fetches that wait until the test answers them (or answer at once when `instant`).
struct Fetcher {
    std::vector<Call> calls;
    std::map<std::size_t, Promise<void>> waiting;
    std::map<std::size_t, std::exception_ptr> failures;
    std::map<std::size_t, std::uint64_t> shortBy;
    bool instant = true;
    std::size_t cancelled = 0;

    ChunkedReader::Fetch function() {
        return [this](std::string node, std::uint64_t offset, std::uint64_t length) -> Awaitable<Bytes> {
            const auto index = calls.size();
            calls.push_back({node, offset, length});
            if (!instant) {
                // A fetch cancelled before it waits was never waiting: it is not counted.
                if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
                Promise<void> gate;
                waiting.emplace(index, gate);
                try {
                    co_await gate.take();
                } catch (const boost::system::system_error& error) {
                    if (!isCancellation(error)) throw;
                    ++cancelled;
                    waiting.erase(index);
                    throw;
                }
            }
            if (auto it = failures.find(index); it != failures.end()) std::rethrow_exception(it->second);
            const auto cut = shortBy.contains(index) ? shortBy[index] : 0;
            co_return contentAt(offset, length - cut);
        };
    }
    void release(std::size_t index) {
        auto it = waiting.find(index);
        ASSERT_NE(it, waiting.end()) << "call " << index << " is not waiting";
        it->second.resolve();
        waiting.erase(it);
    }
    std::vector<std::uint64_t> offsets() const {
        std::vector<std::uint64_t> result;
        for (const auto& call : calls)
            result.push_back(call.offset);
        return result;
    }
};

std::string describe(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

struct ChunkedReaderTest : ::testing::Test {
    AsyncHarness h;
    Fetcher fetcher;
    std::shared_ptr<ChunkedReader> reader;

    void make(std::uint64_t chunkSize = MiB, int capacity = 32, int maxAhead = 8) {
        reader = ChunkedReader::make(h.executor, chunkSize, capacity, maxAhead, fetcher.function());
    }
    void SetUp() override { make(); }
    void TearDown() override {
        h.start([r = reader]() { return r->close(); });
        h.run();
    }

    Bytes read(const std::string& node, std::uint64_t size, std::uint64_t offset, std::uint32_t count,
               std::string version = {}) {
        auto outcome = h.start([=, this]() { return reader->read(node, size, offset, count, version); });
        h.run();
        EXPECT_TRUE(outcome->succeeded()) << describe(outcome->error) << " done=" << outcome->done;
        return outcome->value.value_or(Bytes{});
    }
};

} // namespace

TEST_F(ChunkedReaderTest, AReadAcrossAChunkBoundaryJoinsTheTwoChunks) {
    const auto bytes = read("f", 3 * MiB, 1048000, 4096);
    EXPECT_EQ(bytes, contentAt(1048000, 4096));
    EXPECT_EQ(fetcher.offsets(), (std::vector<std::uint64_t>{0, MiB}));
    EXPECT_EQ(fetcher.calls[0].length, MiB);
}

TEST_F(ChunkedReaderTest, ReadAheadGrowsWithTheSequentialRunUpToItsLimit) {
    constexpr std::uint64_t size = 40 * MiB;
    read("f", size, 0, 4096);
    EXPECT_EQ(fetcher.calls.size(), 1u); // the first read fetches nothing ahead
    read("f", size, MiB, 4096);          // next chunk: one ahead (chunk 2)
    EXPECT_EQ(fetcher.offsets(), (std::vector<std::uint64_t>{0, MiB, 2 * MiB}));
    read("f", size, 2 * MiB, 4096); // streak 2: chunks 3 and 4
    EXPECT_EQ(fetcher.calls.size(), 5u);
    for (std::uint64_t chunk = 3; chunk < 20; ++chunk)
        read("f", size, chunk * MiB, 4096);
    // The window never runs more than 8 chunks beyond the last read (chunk 19).
    EXPECT_EQ(fetcher.calls.back().offset, 27 * MiB);
    EXPECT_EQ(fetcher.calls.size(), 28u); // every chunk 0..27 exactly once
}

TEST_F(ChunkedReaderTest, ReadsInsideOneChunkKeepTheStreakAndReadAheadStopsAtTheEnd) {
    constexpr std::uint64_t size = 3 * MiB + 10;
    read("f", size, 0, 100);
    read("f", size, 100, 100); // same chunk: nothing ahead
    EXPECT_EQ(fetcher.calls.size(), 1u);
    read("f", size, MiB, 100);     // chunk 1, one ahead: chunk 2
    read("f", size, 2 * MiB, 100); // chunk 2, two ahead: only chunk 3 exists
    EXPECT_EQ(fetcher.offsets(), (std::vector<std::uint64_t>{0, MiB, 2 * MiB, 3 * MiB}));
    EXPECT_EQ(fetcher.calls.back().length, 10u); // the last chunk is cut to the file
    EXPECT_EQ(read("f", size, 3 * MiB, 100), contentAt(3 * MiB, 10));
}

TEST_F(ChunkedReaderTest, SeekingAwayCancelsReadAheadNobodyWaitsFor) {
    constexpr std::uint64_t size = 40 * MiB;
    read("f", size, 0, 10);
    read("f", size, MiB, 10); // chunk 2 is fetched ahead (at once)
    fetcher.instant = false;
    read("f", size, 2 * MiB, 10); // from the cache; chunks 3 and 4 are now fetched ahead
    EXPECT_EQ(fetcher.waiting.size(), 2u);
    // A read at offset 0 resets the streak and gives up the read-ahead nobody waits for.
    EXPECT_EQ(read("f", size, 0, 10), contentAt(0, 10));
    EXPECT_EQ(fetcher.cancelled, 2u);
    EXPECT_TRUE(fetcher.waiting.empty());
}

TEST_F(ChunkedReaderTest, ReadAheadOfAnotherFileIsCancelledButNotAFetchSomeoneWaitsFor) {
    constexpr std::uint64_t size = 40 * MiB;
    read("a", size, 0, 10);
    fetcher.instant = false;
    auto second = h.start([this]() { return reader->read("a", 40 * MiB, MiB, 10); });
    h.run();
    ASSERT_EQ(fetcher.waiting.size(), 1u); // chunk 1 of a, awaited
    fetcher.release(1);
    h.run();
    EXPECT_TRUE(second->succeeded());
    ASSERT_EQ(fetcher.waiting.size(), 1u); // chunk 2 of a, read ahead
    auto other = h.start([this]() { return reader->read("b", 40 * MiB, 0, 10); });
    h.run();
    EXPECT_EQ(fetcher.cancelled, 1u);      // a's read-ahead went
    ASSERT_EQ(fetcher.waiting.size(), 1u); // b's chunk 0, awaited
    fetcher.release(fetcher.waiting.begin()->first);
    h.run();
    EXPECT_TRUE(other->succeeded());
}

TEST_F(ChunkedReaderTest, ConcurrentReadsOfOneChunkShareOneFetch) {
    fetcher.instant = false;
    auto first = h.start([this]() { return reader->read("f", 3 * MiB, 10, 10); });
    auto second = h.start([this]() { return reader->read("f", 3 * MiB, 500, 10); });
    h.run();
    EXPECT_EQ(fetcher.calls.size(), 1u);
    fetcher.release(0);
    h.run();
    EXPECT_EQ(first->value, contentAt(10, 10));
    EXPECT_EQ(second->value, contentAt(500, 10));
}

TEST_F(ChunkedReaderTest, TheLeastRecentlyUsedChunkIsEvicted) {
    make(MiB, 2, 0);
    read("f", 8 * MiB, 0, 1);
    read("f", 8 * MiB, MiB, 1);
    read("f", 8 * MiB, 0, 1);
    read("f", 8 * MiB, 2 * MiB, 1); // evicts chunk 1, not chunk 0
    EXPECT_EQ(fetcher.calls.size(), 3u);
    read("f", 8 * MiB, 0, 1);
    EXPECT_EQ(fetcher.calls.size(), 3u);
    read("f", 8 * MiB, MiB, 1);
    EXPECT_EQ(fetcher.calls.size(), 4u);
}

TEST_F(ChunkedReaderTest, AFailedFetchFailsTheReadAndIsTriedAgain) {
    fetcher.failures[0] = std::make_exception_ptr(NFSSourceFailure(NFSSourceError::io));
    auto failed = h.start([this]() { return reader->read("f", MiB, 0, 10); });
    h.run();
    EXPECT_EQ(failed->errorAs<NFSSourceFailure>(), NFSSourceFailure(NFSSourceError::io));
    EXPECT_EQ(read("f", MiB, 0, 10), contentAt(0, 10));
    EXPECT_EQ(fetcher.calls.size(), 2u);
}

TEST_F(ChunkedReaderTest, AShortChunkEndsTheRead) {
    fetcher.shortBy[0] = 100;
    const auto bytes = read("f", 3 * MiB, MiB - 200, 1000);
    EXPECT_EQ(bytes, contentAt(MiB - 200, 100));
    EXPECT_EQ(fetcher.calls.size(), 1u); // chunk 1 was not asked for
}

TEST_F(ChunkedReaderTest, NothingToReadFetchesNothing) {
    EXPECT_TRUE(read("f", 100, 0, 0).empty());
    EXPECT_TRUE(read("f", 100, 100, 10).empty());
    EXPECT_TRUE(read("f", 100, ~0ull - 5, 4000000000u).empty());
    EXPECT_TRUE(fetcher.calls.empty());
}

TEST_F(ChunkedReaderTest, AnOffsetNearTheTopOfTheRangeDoesNotWrap) {
    constexpr auto size = ~0ull;
    const auto offset = size - 10;
    const auto bytes = read("f", size, offset, 1000);
    EXPECT_EQ(bytes.size(), 10u);
    ASSERT_EQ(fetcher.calls.size(), 1u);
    EXPECT_EQ(fetcher.calls[0].offset, (offset / MiB) * MiB);
}

TEST_F(ChunkedReaderTest, AFileThatChangedIsNeverServedFromOldChunks) {
    read("f", 100, 0, 100);
    // The file grew: the short chunk cached at size 100 is not used for the new size.
    EXPECT_EQ(read("f", 200, 0, 200), contentAt(0, 200));
    EXPECT_EQ(fetcher.calls.size(), 2u);
    // Same size, new content version: fetched again.
    read("f", 200, 0, 10, "v2");
    EXPECT_EQ(fetcher.calls.size(), 3u);
    read("f", 200, 0, 10, "v2");
    EXPECT_EQ(fetcher.calls.size(), 3u);
    // Dropped by its owner: fetched again.
    h.start([this]() { return reader->invalidate("f"); });
    h.run();
    read("f", 200, 0, 10, "v2");
    EXPECT_EQ(fetcher.calls.size(), 4u);
}

TEST_F(ChunkedReaderTest, TheSequentialHistoryOfOtherFilesIsForgottenPastItsBound) {
    make(MiB, 1, 8); // history of at most 4 files
    read("a", 10 * MiB, 0, 1);
    read("a", 10 * MiB, MiB, 1); // a: streak 1
    for (const auto* other : {"b", "c", "d", "e"})
        read(other, 10 * MiB, 0, 1);
    read("f", 10 * MiB, 0, 1); // more than 4 files known: the history is cleared, f's kept
    const auto before = fetcher.calls.size();
    read("a", 10 * MiB, 2 * MiB, 1); // a starts afresh: no read-ahead
    EXPECT_EQ(fetcher.calls.size(), before + 1);
}
