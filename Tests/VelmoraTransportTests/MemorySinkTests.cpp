/*
 * Exercises a sink that gathers a transfer in memory: write() takes chunks at consecutive offsets
 * up to a cap, then finish() with a SHA-256 digest, or fail(), settles the outcome once.
 * Coroutines waiting on value() get the bytes and leave them in place, while take() empties the
 * sink; replay() and handOver() tell the same story to another sink, the latter giving the bytes
 * away. A refused chunk throws out of write(), whereas a wrong digest reaches only those who wait.
 * The sink is fed by plain calls, but waiters need the AsyncHarness to run before their outcomes
 * can be read.
 */
#include "VelmoraTransport/MemorySink.h"

#include "Support/AsyncTesting.h"
#include "Support/HeapUsage.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkIntegrityError.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

using test::AsyncHarness;

Bytes digestOf(std::string_view text) {
    return StreamingSha256::digest(asBytes(text));
}

// Rethrows to recover the type. The pointer must be set, since rethrowing a null one is undefined.
std::string reasonOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const BulkIntegrityError& e) {
        return e.reason();
    } catch (...) {
        return "(another error)";
    }
}

// An empty string means that the write was accepted, and then the bytes are in the sink: a probe
// that passes moves the next offset on.
std::string refusal(MemorySink& sink, std::uint64_t offset, std::string_view data) {
    try {
        sink.write(offset, toBytes(data));
        return "";
    } catch (const BulkIntegrityError& e) {
        return e.reason();
    }
}

// Records what a sink is told, to check replays.
struct RecordingSink final : TransferSink {
    void write(std::uint64_t offset, Bytes data) override {
        calls.push_back("write " + std::to_string(offset) + " " + std::string(asText(data)));
    }
    void finish(ByteView sha256) override {
        // The digest is compared with that of "abcd" whatever was written, so the recorder suits
        // only tests that send those four bytes.
        calls.push_back(std::string("finish ") +
                        (Bytes(sha256.begin(), sha256.end()) == digestOf("abcd") ? "good" : "bad"));
    }
    void fail(std::exception_ptr error) noexcept override { calls.push_back("fail " + reasonOf(error)); }
    std::vector<std::string> calls;
};

TEST(MemorySink, CollectsInOrderChunksAndChecksTheDigest) {
    AsyncHarness h;
    MemorySink sink(100);
    // One waiter comes before any bytes and one after the finish; both have to get the whole
    // transfer.
    auto early = h.start([&]() { return sink.value(); });
    h.run();
    EXPECT_FALSE(early->done);
    sink.write(0, toBytes("ab"));
    // An empty chunk at the right offset is accepted and leaves the next offset at 2.
    sink.write(2, {});
    sink.write(2, toBytes("cd"));
    sink.finish(digestOf("abcd"));
    auto late = h.start([&]() { return sink.value(); });
    h.run();
    ASSERT_TRUE(early->succeeded());
    ASSERT_TRUE(late->succeeded());
    EXPECT_EQ(*early->value, toBytes("abcd"));
    EXPECT_EQ(*late->value, toBytes("abcd"));
    EXPECT_EQ(sink.size(), 4u);
}

TEST(MemorySink, ManyChunksWithOrWithoutRoomSetAside) {
    AsyncHarness h;
    // No room, too little, and far more than the cap of 40. Ten pieces of four bytes, such as
    // "p0xy", fill the cap exactly, and the amount set aside must not change the result.
    for (const std::uint64_t reserve : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{1'000}}) {
        MemorySink sink(40, reserve);
        std::string all;
        for (int i = 0; i < 10; ++i) {
            const std::string piece = "p" + std::to_string(i) + "xy";
            sink.write(all.size(), toBytes(piece));
            all += piece;
        }
        sink.finish(digestOf(all));
        // The copy has to be complete before take() starts, because that empties the sink; hence
        // the separate runs of the harness.
        auto copied = h.start([&]() { return sink.value(); });
        h.run();
        auto taken = h.start([&]() { return sink.take(); });
        h.run();
        ASSERT_TRUE(copied->succeeded()) << reserve;
        EXPECT_EQ(*copied->value, toBytes(all)) << reserve;
        ASSERT_TRUE(taken->succeeded()) << reserve;
        EXPECT_EQ(*taken->value, toBytes(all)) << reserve;
        EXPECT_EQ(sink.size(), 0u) << "taken over, not copied";
    }
}

TEST(MemorySink, RefusesGapsRepeatsAndTheCap) {
    MemorySink sink(10);
    sink.write(0, toBytes("abcd"));
    // Four bytes are in, so only offset 4 is next: 5 leaves a gap and 0 repeats. Seven more bytes
    // would make 11, over the cap, while six make 10. The refusals change nothing, or the last
    // write would not fit.
    EXPECT_EQ(refusal(sink, 5, "x"), "out-of-order chunk");
    EXPECT_EQ(refusal(sink, 0, "abcd"), "out-of-order chunk");
    EXPECT_EQ(refusal(sink, 4, "1234567"), "transfer exceeds 10 bytes");
    EXPECT_EQ(refusal(sink, 4, "123456"), "") << "exactly the cap is accepted";
    EXPECT_EQ(sink.size(), 10u);
}

TEST(MemorySink, MismatchOrFailureEndsItAndTheFirstOutcomeStays) {
    AsyncHarness h;
    MemorySink mismatched(100);
    mismatched.write(0, toBytes("abcd"));
    // The mismatch does not throw here but is stored as the outcome. The right digest and the
    // failure that follow come too late to replace it.
    EXPECT_NO_THROW(mismatched.finish(digestOf("abce")));
    mismatched.finish(digestOf("abcd"));
    mismatched.fail(std::make_exception_ptr(BulkIntegrityError("later")));
    auto first = h.start([&]() { return mismatched.value(); });

    MemorySink succeeded(100);
    succeeded.write(0, toBytes("abcd"));
    succeeded.finish(digestOf("abcd"));
    succeeded.fail(std::make_exception_ptr(BulkIntegrityError("later")));
    succeeded.finish(digestOf("x"));
    auto second = h.start([&]() { return succeeded.value(); });
    h.run();

    EXPECT_EQ(reasonOf(first->error), "sha-256 mismatch");
    ASSERT_TRUE(second->succeeded());
    EXPECT_EQ(*second->value, toBytes("abcd"));
}

TEST(MemorySink, ReplayTellsEverythingInOrder) {
    MemorySink sink(6);
    // With a cap of 6, offset 9 is out of order, and three bytes at offset 4 would make 7. Neither
    // refusal stops "cd" from joining at offset 2.
    sink.write(0, toBytes("ab"));
    (void)refusal(sink, 9, "zz"); // refused: not remembered
    sink.write(2, toBytes("cd"));
    (void)refusal(sink, 4, "123"); // beyond the cap: not remembered either
    sink.finish(digestOf("abcd"));
    sink.fail(std::make_exception_ptr(BulkIntegrityError("bulk connection closed"))); // after the outcome
    RecordingSink target;
    sink.replay(target);
    // Small pieces are told joined; nothing after the outcome is remembered.
    EXPECT_EQ(target.calls, (std::vector<std::string>{"write 0 abcd", "finish good"}));
    RecordingSink again;
    sink.replay(again);
    EXPECT_EQ(again.calls, target.calls) << "a replay keeps the bytes";
    RecordingSink taker;
    sink.handOver(taker);
    EXPECT_EQ(taker.calls, target.calls);
    EXPECT_EQ(sink.size(), 0u) << "handed over, not copied";

    // A target that refuses is left to itself; the replay goes on (to the finish, which then
    // finds no bytes to match).
    MemorySink small(1);
    sink.replay(small);
    AsyncHarness h;
    auto outcome = h.start([&]() { return small.value(); });
    h.run();
    EXPECT_EQ(reasonOf(outcome->error), "sha-256 mismatch");
}

TEST(MemorySink, WhatItHoldsStaysInProportionToTheBytesAndStopsGrowingAtTheOutcome) {
    // A peer decides the chunk sizes: tiny or empty chunks must not cost more than the bytes they
    // carry, and nothing sent after the outcome may be kept.
    struct Case {
        const char* name;
        std::function<void(MemorySink&)> feed;
        std::uint64_t bytes;
    };
    // The three cases separate cost per chunk from cost per byte: chunks that carry nothing,
    // chunks of one byte, and chunks that come after the outcome.
    const Case cases[] = {
        {"100,000 empty chunks",
         [](MemorySink& sink) {
             for (int i = 0; i < 100'000; ++i)
                 sink.write(0, {});
         },
         0},
        {"100,000 one-byte chunks",
         [](MemorySink& sink) {
             for (std::uint64_t i = 0; i < 100'000; ++i)
                 sink.write(i, Bytes{1});
         },
         100'000},
        {"100,000 chunks after a failure",
         [](MemorySink& sink) {
             sink.write(0, Bytes(10, 1));
             sink.fail(std::make_exception_ptr(BulkIntegrityError("early transfers exceed 10 bytes")));
             // Offset 10 is the next in order and far below the cap of 1,000,000, so only the
             // earlier failure can keep this byte out. The repeated outcomes must not pile up
             // either.
             for (int i = 0; i < 100'000; ++i) {
                 (void)refusal(sink, 10, "x");
                 sink.finish(digestOf("x"));
                 sink.fail(std::make_exception_ptr(BulkIntegrityError("again")));
             }
         },
         10},
    };
    // The first digest of the process fetches the hash method once for good: not the sink's memory.
    (void)digestOf("warm-up");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = test::heapInUse();
        // Created inside the measured span, so the sink's own object counts towards the growth
        // too.
        auto sink = std::make_unique<MemorySink>(1'000'000);
        c.feed(*sink);
        const auto grown = test::heapInUse() - before;
        // For empty chunks the limit is 16,384 bytes, less than one byte for each of the 100,000,
        // so no record per chunk can hide in it. For one-byte chunks it is 216,384, where the
        // factor of two leaves room for a buffer that doubles as it grows.
        EXPECT_LT(grown, 2 * c.bytes + 16 * 1024);
        EXPECT_LT(sink->footprint(), 2 * c.bytes + 16 * 1024);
        // The footprint may not fall below the bytes held, so it cannot pass the upper limit by
        // reporting too little.
        EXPECT_GE(sink->footprint(), c.bytes);
        EXPECT_EQ(sink->size(), c.bytes);
    }
}

TEST(MemorySink, ACancelledWaiterLeavesTheOthers) {
    AsyncHarness h;
    MemorySink sink(10);
    auto cancelled = h.start([&]() { return sink.value(); });
    auto kept = h.start([&]() { return sink.value(); });
    h.run();
    h.stopAll();
    EXPECT_TRUE(cancelled->wasCancelled());
    // Cancelling a waiter is not an outcome of the transfer: the sink must still accept bytes,
    // finish, and answer someone who starts waiting afterwards.
    auto again = h.start([&]() { return sink.value(); });
    h.run();
    sink.write(0, toBytes("x"));
    sink.finish(digestOf("x"));
    h.run();
    ASSERT_TRUE(again->succeeded());
    EXPECT_EQ(*again->value, toBytes("x"));
    (void)kept;
}

} // namespace
} // namespace velmora
