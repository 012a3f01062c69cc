#include "VelmoraTransport/GatheringSink.h"

#include "Support/AsyncTesting.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

using test::AsyncHarness;

std::string reasonOf(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const BulkIntegrityError& e) {
        return e.reason();
    } catch (...) {
        return "(another error)";
    }
}

Bytes pattern(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return out;
}

// One step the channel takes with a sink: a chunk of the transfer (its next bytes, or at another
// offset), the finish with the right or a wrong digest, or a failure.
struct Step {
    enum Kind { chunk, chunkAt, finish, wrongFinish, failure } kind;
    std::size_t value = 0; // chunk: its size; chunkAt: its offset (of 3 bytes)
};

// The transfers a receive gathers, the hashing done on the test's executor so that each step's
// effect is seen before the next.
TEST(GatheringSink, GathersInOrderWithinItsCapAndChecksTheDigest) {
    struct Case {
        const char* name;
        std::uint64_t maxBytes;
        std::uint64_t reserve;
        std::vector<Step> steps;
        std::size_t bytes;                 // what the transfer hands out on success
        std::string error;                 // or why it failed
        std::vector<std::string> refusals; // what the sink refused along the way, in order
    };
    using K = Step::Kind;
    const std::vector<Case> cases{
        {"empty", 10, 0, {{K::finish}}, 0, "", {}},
        {"one chunk kept as it came", 100, 100, {{K::chunk, 60}, {K::finish}}, 60, "", {}},
        {"room for all of it",
         100,
         100,
         {{K::chunk, 30}, {K::chunk, 30}, {K::chunk, 40}, {K::finish}},
         100,
         "",
         {}},
        {"grown past the room",
         1'000,
         16,
         {{K::chunk, 10}, {K::chunk, 10}, {K::chunk, 500}, {K::chunk, 1}, {K::finish}},
         521,
         "",
         {}},
        {"no room asked for",
         1'000,
         0,
         {{K::chunk, 10}, {K::chunk, 10}, {K::chunk, 10}, {K::finish}},
         30,
         "",
         {}},
        {"empty chunks change nothing",
         100,
         10,
         {{K::chunk, 0}, {K::chunk, 5}, {K::chunk, 0}, {K::finish}},
         5,
         "",
         {}},
        {"wrong digest",
         100,
         100,
         {{K::chunk, 50}, {K::chunk, 50}, {K::wrongFinish}},
         0,
         "sha-256 mismatch",
         {}},
        {"beyond the cap",
         100,
         100,
         {{K::chunk, 60}, {K::chunk, 41}, {K::chunk, 40}, {K::finish}},
         100,
         "",
         {"transfer exceeds 100 bytes"}},
        {"out of order",
         100,
         0,
         {{K::chunk, 10}, {K::chunkAt, 20}, {K::chunk, 10}, {K::finish}},
         20,
         "",
         {"out-of-order chunk"}},
        {"after the finish",
         100,
         0,
         {{K::chunk, 10}, {K::finish}, {K::chunk, 10}},
         10,
         "",
         {"transfer already ended"}},
        {"after a failure",
         100,
         0,
         {{K::chunk, 10}, {K::failure}, {K::chunk, 10}, {K::finish}},
         0,
         "transfer abandoned by its receiver",
         {"transfer already ended"}},
    };
    for (const auto& c : cases) {
        AsyncHarness h;
        auto sink = std::make_shared<GatheringSink>(c.maxBytes, c.reserve, h.executor);
        auto taken = h.start([sink]() { return sink->take(); });
        Bytes sent;
        std::vector<std::string> refusals;
        const auto refused = [&](auto&& call) {
            try {
                call();
            } catch (const BulkIntegrityError& e) {
                refusals.push_back(e.reason());
            }
        };
        for (const auto& step : c.steps) {
            switch (step.kind) {
            case K::chunk: {
                auto data = pattern(sent.size() + step.value);
                data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sent.size()));
                refused([&] {
                    const Bytes copy = data;
                    sink->write(sent.size(), copy);
                    sent.insert(sent.end(), data.begin(), data.end());
                });
                break;
            }
            case K::chunkAt:
                refused([&] { sink->write(step.value, Bytes(3, 1)); });
                break;
            case K::finish:
                sink->finish(StreamingSha256::digest(sent));
                break;
            case K::wrongFinish:
                sink->finish(Bytes(32, 0));
                break;
            case K::failure:
                sink->fail(std::make_exception_ptr(BulkIntegrityError::abandoned()));
                break;
            }
            h.run();
        }
        ASSERT_TRUE(taken->done) << c.name;
        EXPECT_EQ(reasonOf(taken->error), c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(taken->value, pattern(c.bytes)) << c.name;
        }
        EXPECT_EQ(refusals, c.refusals) << c.name;
    }
}

// Hashing on a thread of its own while the chunks keep coming, across buffers that grow under it:
// the bytes come out whole and the digest is checked over all of them.
TEST(GatheringSink, HashingOnAnotherThreadKeepsUpWithGrowingBuffers) {
    asio::thread_pool hashing(1);
    AsyncHarness h;
    for (const std::uint64_t reserve : {std::uint64_t{0}, std::uint64_t{70'000}, std::uint64_t{2'000'000}}) {
        const auto all = pattern(1'000'000);
        auto sink = std::make_shared<GatheringSink>(all.size(), reserve, hashing.get_executor());
        auto taken = h.start([sink]() { return sink->take(); });
        for (std::size_t at = 0; at < all.size(); at += 9'973) {
            const auto end = std::min(all.size(), at + 9'973);
            sink->write(at, Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                  all.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        sink->finish(StreamingSha256::digest(all));
        ASSERT_TRUE(h.pumpUntil([&] { return taken->done; })) << reserve;
        ASSERT_TRUE(taken->succeeded()) << reasonOf(taken->error);
        EXPECT_EQ(*taken->value, all) << reserve;
    }
}

// A hashing thread that does not come to the bytes (as one waiting for a core): the channel's side
// hashes what piles up beyond `behindBytes` as it gathers, and then the rest at the finish, so the
// transfer ends, its digest checked, without that thread. Bytes handed over a moment ago (a transfer
// that never piled up) are left to the thread.
TEST(GatheringSink, ATransferDoesNotWaitForAHashingThreadThatIsBehind) {
    struct Case {
        const char* name;
        std::size_t size;
        bool rightDigest;
        bool endsWithoutTheThread;
    };
    constexpr std::size_t MiB = 1 << 20;
    for (const auto& c : {Case{"one chunk", MiB, true, false}, Case{"three chunks", 3 * MiB, true, true},
                          Case{"many chunks", 6 * MiB + 12'345, true, true},
                          Case{"a wrong digest", 6 * MiB + 12'345, false, true}}) {
        AsyncHarness h;
        asio::io_context stalled; // runs only when the test says so
        const auto all = pattern(c.size);
        auto sink = std::make_shared<GatheringSink>(all.size(), all.size(), stalled.get_executor());
        auto taken = h.start([sink]() { return sink->take(); });
        for (std::size_t at = 0; at < all.size(); at += MiB) {
            const auto end = std::min(all.size(), at + MiB);
            sink->write(at, Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                  all.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        sink->finish(c.rightDigest ? StreamingSha256::digest(all) : Bytes(32, 0));
        h.context.restart();
        while (h.context.poll() > 0) {
        }
        EXPECT_EQ(taken->done, c.endsWithoutTheThread) << c.name;
        stalled.run();
        h.run();
        ASSERT_TRUE(taken->done) << c.name;
        if (c.rightDigest) {
            ASSERT_TRUE(taken->succeeded()) << c.name << ": " << reasonOf(taken->error);
            EXPECT_EQ(*taken->value, all) << c.name;
        } else {
            EXPECT_EQ(reasonOf(taken->error), "sha-256 mismatch") << c.name;
        }
    }
}

} // namespace
} // namespace velmora
