#include "VelmoraTransport/BulkChannel.h"

#include "Support/AsyncTesting.h"
#include "Support/HeapUsage.h"
#include "Support/MemoryStream.h"

#include "VelmoraCore/LargeBuffers.h"
#include "VelmoraCore/OffloadedWork.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkIntegrityError.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace velmora {
namespace {

using test::AsyncHarness;
using test::MemoryStream;
using test::MemoryStreamPair;
using test::Outcome;

constexpr std::uint64_t MiB = 1'048'576;
constexpr std::uint64_t sessionCap = 33'554'432;

Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    std::uint32_t x = seed * 2'654'435'761u + 1;
    for (auto& b : out) {
        x = x * 1'103'515'245u + 12'345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

Bytes digest(ByteView bytes) {
    return StreamingSha256::digest(bytes);
}

std::string reasonOf(const std::exception_ptr& error) {
    if (!error) return "(no error)";
    try {
        std::rethrow_exception(error);
    } catch (const BulkIntegrityError& e) {
        return e.reason();
    } catch (const std::exception& e) {
        return std::string("(other) ") + e.what();
    }
}

struct Frame {
    std::uint64_t offset;
    std::uint64_t length;
    bool final;
    Bytes sha256;
    friend bool operator==(const Frame&, const Frame&) = default;
};

Frame frameOf(const BulkFrame& f) {
    return {f.header.offset(), f.header.length(), f.header.final(), toBytes(f.header.sha256())};
}

// Records what it is told.
struct RecordingSink final : TransferSink {
    void write(std::uint64_t offset, Bytes data) override {
        calls.push_back("write " + std::to_string(offset) + " " + std::to_string(data.size()));
    }
    void finish(ByteView) override { calls.push_back("finish"); }
    void fail(std::exception_ptr error) noexcept override { calls.push_back("fail " + reasonOf(error)); }
    std::vector<std::string> calls;
};

class TempFile {
public:
    explicit TempFile(const Bytes& content) {
        path_ = std::filesystem::temp_directory_path() /
                ("velmora-bulk-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::filesystem::path path_;
};

struct BulkChannelTest : ::testing::Test {
    void TearDown() override {
        for (auto& channel : channels_)
            channel->close();
        harness.run();
    }

    std::shared_ptr<BulkChannel> channel(const std::shared_ptr<MemoryStream>& stream,
                                         std::uint64_t cap = sessionCap, std::uint64_t earlyTotal = 0) {
        channels_.push_back(
            BulkChannel::make(harness.executor, stream, cap, earlyTotal, RedactingLogger::none(), hashing));
        return channels_.back();
    }
    std::shared_ptr<BulkChannel> computer() {
        return computer_ ? computer_ : (computer_ = channel(pair.local));
    }
    std::shared_ptr<BulkChannel> phone(std::uint64_t cap = sessionCap, std::uint64_t earlyTotal = 0) {
        return phone_ ? phone_ : (phone_ = channel(pair.remote, cap, earlyTotal));
    }

    std::shared_ptr<Outcome<void>> send(std::uint64_t id, Bytes data, std::int64_t startOffset = 0) {
        auto c = computer();
        return harness.start(
            [c, id, data = std::move(data), startOffset]() { return c->send(id, data, startOffset); });
    }
    std::shared_ptr<Outcome<void>> sendChunk(std::uint64_t id, std::uint64_t offset, Bytes data, bool final,
                                             Bytes sha256 = {}) {
        auto c = computer();
        return harness.start([c, id, offset, data = std::move(data), final, sha256 = std::move(sha256)]() {
            return c->sendChunk(id, offset, data, final, sha256);
        });
    }
    std::shared_ptr<Outcome<Bytes>> receive(std::uint64_t id, std::uint64_t maxBytes = sessionCap,
                                            std::uint64_t announced = 0) {
        auto p = phone();
        return harness.start([p, id, maxBytes, announced]() { return p->receive(id, maxBytes, announced); });
    }
    std::shared_ptr<Outcome<void>> writeRaw(Bytes bytes) {
        auto remote = pair.remote;
        return harness.start([remote, bytes = std::move(bytes)]() { return remote->write(bytes); });
    }
    // The frames that reach the phone's end, read without a channel there.
    std::shared_ptr<Outcome<std::vector<BulkFrame>>> framesAtPhone(std::size_t count) {
        auto remote = pair.remote;
        return harness.start([remote, count]() -> Awaitable<std::vector<BulkFrame>> {
            BulkFraming::Decoder decoder;
            std::vector<BulkFrame> frames;
            while (frames.size() < count) {
                auto bytes = co_await remote->read();
                if (!bytes) break;
                auto got = decoder.feed(*bytes);
                if (!got) throw std::runtime_error("bad frame");
                for (auto& f : *got)
                    frames.push_back(std::move(f));
            }
            co_return frames;
        });
    }
    std::uint64_t earlyBytes(const std::shared_ptr<BulkChannel>& c) {
        auto outcome = harness.start([c]() { return c->earlyBytes(); });
        harness.run();
        return outcome->value.value_or(~std::uint64_t{0});
    }
    std::uint64_t earlyFootprint(const std::shared_ptr<BulkChannel>& c) {
        auto outcome = harness.start([c]() { return c->earlyFootprint(); });
        harness.run();
        return outcome->value.value_or(~std::uint64_t{0});
    }

    // A new stream pair with no channels on it yet (the earlier channels are closed at the end).
    void freshPair() {
        pair = MemoryStreamPair::make();
        computer_ = nullptr;
        phone_ = nullptr;
    }

    AsyncHarness harness;
    BulkChannel::Hashing hashing = BulkChannel::Hashing::inExecutor;
    MemoryStreamPair pair = MemoryStreamPair::make();
    std::vector<std::shared_ptr<BulkChannel>> channels_;
    std::shared_ptr<BulkChannel> computer_;
    std::shared_ptr<BulkChannel> phone_;
};

TEST_F(BulkChannelTest, SendCutsTransfersIntoFramesWithTheDigestOfAllTheDataOnTheLast) {
    struct Case {
        const char* name;
        std::size_t size;
        std::int64_t startOffset;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> frames; // offset, length
    };
    const std::vector<Case> cases{
        {"2.5 MiB", 2'621'440, 0, {{0, MiB}, {MiB, MiB}, {2 * MiB, 524'288}}},
        {"empty", 0, 0, {{0, 0}}},
        {"resumed", 2'000'000, static_cast<std::int64_t>(MiB), {{MiB, 951'424}}},
        {"resumed at the end", 10, 10, {{10, 0}}},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        const auto data = pattern(c.size);
        auto frames = framesAtPhone(c.frames.size());
        auto sent = send(id, data, c.startOffset);
        harness.run();
        ASSERT_TRUE(sent->succeeded()) << c.name;
        ASSERT_TRUE(frames->succeeded()) << c.name;
        std::vector<Frame> expected;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const bool last = i + 1 == c.frames.size();
            expected.push_back({c.frames[i].first, c.frames[i].second, last, last ? digest(data) : Bytes{}});
        }
        std::vector<Frame> got;
        for (const auto& f : *frames->value) {
            EXPECT_EQ(f.header.transfer_id(), id) << c.name;
            EXPECT_EQ(f.payload, Bytes(data.begin() + static_cast<std::ptrdiff_t>(f.header.offset()),
                                       data.begin() + static_cast<std::ptrdiff_t>(f.header.offset() +
                                                                                  f.header.length())))
                << c.name;
            got.push_back(frameOf(f));
        }
        EXPECT_EQ(got, expected) << c.name;
        ++id;
    }
}

TEST_F(BulkChannelTest, SendFileDigestsOnlyTheBytesItSends) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t from;
        std::vector<std::uint64_t> progress;
    };
    const std::vector<Case> cases{
        {"from the start", 2'621'440, 0, {MiB, 2 * MiB, 2'621'440}},
        {"from 1 MiB", 2'000'000, MiB, {2'000'000}},
        {"from the end", 1'000, 1'000, {1'000}},
        {"empty file", 0, 0, {0}},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        const auto data = pattern(c.size, 3);
        const TempFile file(data);
        std::vector<std::uint64_t> progress;
        auto frames = framesAtPhone(c.progress.size());
        auto comp = computer();
        auto sent = harness.start([&, comp, id]() {
            return comp->sendFile(id, file.path(), c.from, [&](std::uint64_t at) { progress.push_back(at); });
        });
        harness.run();
        ASSERT_TRUE(sent->succeeded()) << c.name << " " << reasonOf(sent->error);
        ASSERT_TRUE(frames->succeeded()) << c.name;
        EXPECT_EQ(progress, c.progress) << c.name;
        const auto& last = frames->value->back();
        EXPECT_TRUE(last.header.final()) << c.name;
        const ByteView sentBytes = ByteView(data).subspan(c.from);
        EXPECT_EQ(toBytes(last.header.sha256()), digest(sentBytes)) << c.name;
        std::uint64_t expectedOffset = c.from;
        for (const auto& f : *frames->value) {
            EXPECT_EQ(f.header.offset(), expectedOffset) << c.name;
            expectedOffset += f.payload.size();
        }
        EXPECT_EQ(expectedOffset, c.size) << c.name;
        ++id;
    }
}

TEST_F(BulkChannelTest, TransfersRoundTripWhateverTheReadSizes) {
    struct Case {
        std::size_t size;
        std::size_t readLimit;
    };
    std::uint64_t id = 10;
    for (const auto& c : {Case{0, 1}, Case{1, 1}, Case{1'500, 1}, Case{MiB, 4'096}, Case{MiB + 1, 65'536},
                          Case{3 * MiB + 5, 65'536}}) {
        pair.remote->setReadChunkLimit(c.readLimit);
        const auto data = pattern(c.size, static_cast<std::uint8_t>(id));
        auto received = receive(id);
        auto sent = send(id, data);
        harness.run();
        ASSERT_TRUE(sent->succeeded()) << c.size;
        ASSERT_TRUE(received->succeeded()) << c.size << " " << reasonOf(received->error);
        EXPECT_EQ(*received->value, data) << c.size;
        ++id;
    }
}

// With a hashing thread, a large send digests on it while its frames go out and ends with a short
// final frame; a receive checks on it what it gathers, whatever size was announced. The tests wait
// in real time for that thread.
TEST_F(BulkChannelTest, OnItsOwnHashingThreadASendEndsShortAndAReceiveChecksTheDigest) {
    hashing = BulkChannel::Hashing::ownThread;
    const auto large = pattern(2'621'440, 9);
    auto frames = framesAtPhone(4);
    auto sent = send(1, large);
    ASSERT_TRUE(harness.pumpUntil([&] { return sent->done && frames->done; }));
    ASSERT_TRUE(sent->succeeded()) << reasonOf(sent->error);
    std::vector<Frame> got;
    for (const auto& f : *frames->value)
        got.push_back(frameOf(f));
    const std::vector<Frame> expected{{0, MiB, false, {}},
                                      {MiB, MiB, false, {}},
                                      {2 * MiB, 458'752, false, {}},
                                      {2'555'904, BulkChannel::finalFrameBytes, true, digest(large)}};
    EXPECT_EQ(got, expected);

    freshPair();
    struct Case {
        std::size_t size;
        std::uint64_t announced;
    };
    std::uint64_t id = 2;
    for (const auto& c : {Case{0, 0}, Case{1'500, 1'500}, Case{3 * MiB + 5, 0}, Case{3 * MiB + 5, MiB},
                          Case{3 * MiB + 5, 3 * MiB + 5}, Case{2 * MiB, 64 * MiB}}) {
        const auto data = pattern(c.size, static_cast<std::uint8_t>(id));
        auto received = receive(id, sessionCap, c.announced);
        auto sentData = send(id, data);
        ASSERT_TRUE(harness.pumpUntil([&] { return sentData->done && received->done; })) << c.size;
        ASSERT_TRUE(received->succeeded()) << c.size << " " << reasonOf(received->error);
        EXPECT_EQ(*received->value, data) << c.size << " announced " << c.announced;
        ++id;
    }
    // A wrong digest, and a transfer beyond the cap however large the announced size.
    auto wrong = receive(id);
    sendChunk(id, 0, pattern(MiB), false);
    sendChunk(id, MiB, pattern(10), true, Bytes(32, 0));
    // Its digest is right, so the cap is the one fault whether the chunks arrive before or after
    // the receive is registered.
    auto tooLarge = receive(id + 1, MiB, 64 * MiB);
    auto whole = pattern(MiB);
    const auto last = pattern(1);
    whole.insert(whole.end(), last.begin(), last.end());
    sendChunk(id + 1, 0, pattern(MiB), false);
    sendChunk(id + 1, MiB, last, true, digest(whole));
    ASSERT_TRUE(harness.pumpUntil([&] { return wrong->done && tooLarge->done; }));
    EXPECT_EQ(reasonOf(wrong->error), "sha-256 mismatch");
    EXPECT_EQ(reasonOf(tooLarge->error), "transfer exceeds 1048576 bytes");
}

// A hashing thread that does not come to a large send's digest (busy, here held in a receive's step,
// as one waiting for a core would be): the send hashes the data itself between its frames and at the
// end, and its final frame carries the digest of all of it, without waiting for that thread.
TEST_F(BulkChannelTest, ALargeSendDoesNotWaitForAHashingThreadThatIsBehind) {
    hashing = BulkChannel::Hashing::ownThread;
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
        Hold() {
            OffloadedWork::setStartHook([this] {
                std::unique_lock lock(mutex);
                if (held) return;
                held = true;
                changed.notify_all();
                changed.wait(lock, [this] { return released; });
            });
        }
        // Before the channels go: each waits for its hashing thread's step.
        ~Hold() {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            changed.notify_all();
            OffloadedWork::setStartHook({});
        }
    } hold;
    auto c = computer();
    // A receive on the same channel whose first digest step holds the hashing thread.
    auto received = harness.start([c]() { return c->receive(2, sessionCap); });
    VLBulkChunk header;
    header.set_transfer_id(2);
    header.set_length(static_cast<std::uint32_t>(MiB));
    writeRaw(BulkFraming::frame(header, pattern(MiB, 1)));
    ASSERT_TRUE(harness.pumpUntil([&] {
        std::lock_guard lock(hold.mutex);
        return hold.held;
    }));

    const auto large = pattern(6 * MiB + 5, 3);
    auto frames = framesAtPhone(7);
    auto sent = send(1, large);
    ASSERT_TRUE(harness.pumpUntil([&] { return sent->done && frames->done; }));
    ASSERT_TRUE(sent->succeeded()) << reasonOf(sent->error);
    ASSERT_EQ(frames->value->size(), 7u);
    EXPECT_EQ(frameOf(frames->value->back()), (Frame{6 * MiB + 5 - BulkChannel::finalFrameBytes,
                                                     BulkChannel::finalFrameBytes, true, digest(large)}));
    EXPECT_FALSE(received->done);
}

// A channel with a hashing thread let go of while a receive has bytes being hashed there: the channel
// goes at once with the thread, the receive (which outlives it) fails, and no hashing job is left
// behind. The harness waits for hashing jobs, so the steps run as they would on their own.
TEST_F(BulkChannelTest, LettingGoOfAChannelWithAHashingThreadLeavesNothingRunning) {
    hashing = BulkChannel::Hashing::ownThread;
    auto p =
        BulkChannel::make(harness.executor, pair.remote, sessionCap, 0, RedactingLogger::none(), hashing);
    std::weak_ptr<BulkChannel> gone = p;
    // Through a plain pointer, so that only the channel's reader keeps it alive.
    auto received = harness.start([raw = p.get()]() { return raw->receive(1, sessionCap, 8 * MiB); });
    for (std::uint64_t at = 0; at < 6 * MiB; at += MiB)
        sendChunk(1, at, pattern(MiB, static_cast<std::uint8_t>(at / MiB)), false);
    harness.run();
    EXPECT_FALSE(received->done);
    // One more chunk delivered without waiting for the hashing thread: its digest step is likely
    // still queued or running when the channel ends.
    sendChunk(1, 6 * MiB, pattern(MiB), false);
    harness.context.restart();
    while (harness.context.poll() > 0) {
    }
    p->close();
    p.reset();
    harness.run();
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(reasonOf(received->error), "bulk connection closed");
    EXPECT_EQ(OffloadedWork::inFlight(), 0u);
}

// A channel let go of between a receive's final chunk and its digest check: the hashing thread is
// held at the chunk's hashing, the check waits behind it, and the channel goes (its thread with it)
// before the check runs. The receive fails with the channel's close instead of waiting for ever, and
// cancelling it once the channel is gone touches nothing of the channel.
TEST_F(BulkChannelTest, AReceiveWhoseChannelGoesBeforeItsDigestCheckFailsWithTheClose) {
    hashing = BulkChannel::Hashing::ownThread;
    auto p =
        BulkChannel::make(harness.executor, pair.remote, sessionCap, 0, RedactingLogger::none(), hashing);
    std::weak_ptr<BulkChannel> gone = p;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    OffloadedWork::setStartHook([&] {
        std::unique_lock lock(mutex);
        if (held) return;
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    // The harness's run waits for hashing jobs; this only runs what is ready.
    const auto poll = [this] {
        harness.context.restart();
        while (harness.context.poll() > 0) {
        }
    };
    // Through a plain pointer, so that only the channel's reader keeps it alive.
    auto received = harness.start([raw = p.get()]() { return raw->receive(1, sessionCap); });
    const auto data = pattern(MiB);
    sendChunk(1, 0, data, false);
    poll();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return held; }));
    }
    sendChunk(1, MiB, {}, true, digest(data));
    poll();
    ASSERT_FALSE(received->done);
    // The thread is let go on once the channel is on its way out, so the check is still queued when
    // the thread stops.
    std::thread releaser([&] {
        while (!gone.expired())
            std::this_thread::yield();
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    });
    p->close();
    p.reset();
    harness.context.restart();
    while (!gone.expired() && harness.context.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    releaser.join();
    OffloadedWork::setStartHook({});
    ASSERT_TRUE(gone.expired());
    harness.cancel(received);
    harness.run();
    ASSERT_TRUE(received->done);
    EXPECT_EQ(reasonOf(received->error), "bulk connection closed");
    EXPECT_EQ(OffloadedWork::inFlight(), 0u);
}

TEST_F(BulkChannelTest, ConcurrentTransfersInterleaveWholeFrames) {
    const auto a = pattern(3 * MiB + 7, 1);
    const auto b = pattern(2 * MiB + 9, 2);
    auto gotA = receive(1);
    auto gotB = receive(2);
    auto sentA = send(1, a);
    auto sentB = send(2, b);
    harness.run();
    ASSERT_TRUE(sentA->succeeded() && sentB->succeeded());
    ASSERT_TRUE(gotA->succeeded() && gotB->succeeded());
    EXPECT_EQ(*gotA->value, a);
    EXPECT_EQ(*gotB->value, b);
}

TEST_F(BulkChannelTest, EarlyChunksAreHeldOnceAndHandedOverOnRegistration) {
    auto p = phone();
    send(5, toBytes("early bird"));
    harness.run();
    EXPECT_EQ(earlyBytes(p), 10u) << "each early chunk is held once";
    auto whole = receive(5);
    harness.run();
    ASSERT_TRUE(whole->succeeded());
    EXPECT_EQ(*whole->value, toBytes("early bird"));
    EXPECT_EQ(earlyBytes(p), 0u);

    // Part of a transfer early, the rest after registration: in order, nothing lost between.
    sendChunk(6, 0, toBytes("abc"), false);
    harness.run();
    auto sink = std::make_shared<RecordingSink>();
    auto registered = harness.start([p, sink]() { return p->expect(6, sink); });
    harness.run();
    ASSERT_TRUE(registered->succeeded());
    sendChunk(6, 3, toBytes("defg"), true, digest(toBytes("abcdefg")));
    harness.run();
    EXPECT_EQ(sink->calls, (std::vector<std::string>{"write 0 3", "write 3 4", "finish"}));

    // The finished transfer is no longer registered: its id starts a new early buffer.
    sendChunk(5, 0, toBytes("again"), false);
    harness.run();
    EXPECT_EQ(earlyBytes(p), 5u);
}

TEST_F(BulkChannelTest, RefusedChunksEndTheirTransferAndTheChannelGoesOn) {
    struct Case {
        const char* name;
        std::uint64_t maxBytes;
        std::vector<std::tuple<std::uint64_t, Bytes, bool>> chunks; // offset, data, final
        Bytes sha256;
        std::string reason; // empty: succeeds
    };
    const std::vector<Case> cases{
        {"11 bytes with a cap of 10",
         10,
         {{0, pattern(11), true}},
         digest(pattern(11)),
         "transfer exceeds 10 bytes"},
        {"10 bytes with a cap of 10", 10, {{0, pattern(10), true}}, digest(pattern(10)), ""},
        {"a gap", 100, {{0, pattern(4), false}, {5, pattern(1), true}}, {}, "out-of-order chunk"},
        {"a repeat", 100, {{0, pattern(4), false}, {0, pattern(4), true}}, {}, "out-of-order chunk"},
        {"another digest", 100, {{0, toBytes("abcd"), true}}, digest(toBytes("abce")), "sha-256 mismatch"},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        auto received = receive(id, c.maxBytes);
        for (const auto& [offset, data, final] : c.chunks)
            sendChunk(id, offset, data, final, c.sha256);
        harness.run();
        ASSERT_TRUE(received->done) << c.name;
        if (c.reason.empty())
            EXPECT_TRUE(received->succeeded()) << c.name << " " << reasonOf(received->error);
        else
            EXPECT_EQ(reasonOf(received->error), c.reason) << c.name;
        ++id;
    }
    // The channel still carries other transfers.
    auto after = receive(99);
    send(99, toBytes("still open"));
    harness.run();
    ASSERT_TRUE(after->succeeded());
    EXPECT_EQ(*after->value, toBytes("still open"));
}

// Callers tell failures apart by their case; the words stay what they were for the logs and tests.
TEST(BulkIntegrityError, EveryRuleHasItsCaseAndItsWords) {
    using Code = BulkIntegrityError::Code;
    const std::vector<std::tuple<BulkIntegrityError, Code, std::string>> cases{
        {BulkIntegrityError::badHeaderLength(), Code::badHeaderLength, "bad header length"},
        {BulkIntegrityError::chunkTooLarge(), Code::chunkTooLarge, "chunk too large"},
        {BulkIntegrityError::connectionClosed(), Code::connectionClosed, "bulk connection closed"},
        {BulkIntegrityError::outOfOrder(), Code::outOfOrder, "out-of-order chunk"},
        {BulkIntegrityError::exceeds(10), Code::exceedsLimit, "transfer exceeds 10 bytes"},
        {BulkIntegrityError::checksumMismatch(), Code::checksumMismatch, "sha-256 mismatch"},
        {BulkIntegrityError::alreadyEnded(), Code::alreadyEnded, "transfer already ended"},
        {BulkIntegrityError::earlyOverCap(64), Code::earlyOverCap, "early transfers exceed 64 bytes"},
        {BulkIntegrityError::tooManyEarly(), Code::tooManyEarly, "too many early transfers"},
        {BulkIntegrityError::droppedUnclaimed(), Code::droppedUnclaimed, "early transfer dropped unclaimed"},
        {BulkIntegrityError::startOutsideData(), Code::startOutsideData, "start offset outside the data"},
        {BulkIntegrityError::startOutsideFile(), Code::startOutsideFile, "start offset outside the file"},
        {BulkIntegrityError::fileShrank(), Code::fileShrank, "file shrank during upload"},
        {BulkIntegrityError("out of order"), Code::refused, "out of order"},
    };
    for (const auto& [error, code, words] : cases) {
        EXPECT_EQ(error.code(), code) << words;
        EXPECT_EQ(error.reason(), words);
        EXPECT_STREQ(error.what(), words.c_str());
    }
    // A sink of another module using the channel's words does not become the channel's case.
    EXPECT_NE(BulkIntegrityError("sha-256 mismatch"), BulkIntegrityError::checksumMismatch());
    EXPECT_EQ(BulkIntegrityError::exceeds(10), BulkIntegrityError::exceeds(10));
    EXPECT_NE(BulkIntegrityError::exceeds(10), BulkIntegrityError::exceeds(11));
}

// A receiver that stops waiting (its time limit, a newer item) gives the transfer up: what the peer
// goes on sending for it is neither kept in the abandoned sink nor buffered for nobody.
TEST_F(BulkChannelTest, AReceiveGivenUpOnAbandonsItsTransfer) {
    auto p = phone();
    auto waiting = receive(5);
    sendChunk(5, 0, pattern(MiB), false);
    harness.run();
    const auto before = test::heapInUse();
    harness.cancel(waiting);
    harness.run();
    EXPECT_TRUE(waiting->wasCancelled());
    for (std::uint64_t n = 1; n < 8; ++n)
        sendChunk(5, n * MiB, pattern(MiB), false);
    harness.run();
    const auto after = test::heapInUse();
    EXPECT_LT(after > before ? after - before : 0, std::size_t{512 * 1'024});
    EXPECT_EQ(earlyBytes(p), 0u);
    auto late = receive(5);
    harness.run();
    EXPECT_EQ(late->errorAs<BulkIntegrityError>().value_or(BulkIntegrityError("none")).code(),
              BulkIntegrityError::Code::abandoned);
    // Other transfers go on.
    auto other = receive(7);
    send(7, toBytes("still open"));
    harness.run();
    ASSERT_TRUE(other->succeeded());
}

// A second claim of one transfer (a phone that gives two requests the same transfer id) takes the
// transfer; the first claimant fails at once instead of waiting for ever for chunks that now go to
// the other.
TEST_F(BulkChannelTest, ASecondClaimOfATransferFailsTheFirst) {
    struct Case {
        const char* name;
        bool firstIsASink;
        bool secondIsASink;
    };
    const std::vector<Case> cases{
        {"ReceiveThenReceive", false, false},
        {"ReceiveThenSink", false, true},
        {"SinkThenReceive", true, false},
    };
    std::uint64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        auto p = phone();
        auto firstSink = std::make_shared<MemorySink>(sessionCap);
        auto secondSink = std::make_shared<MemorySink>(sessionCap);
        auto claim = [&](bool isSink, const std::shared_ptr<MemorySink>& sink) {
            if (!isSink) return receive(id);
            harness.start([p, id, sink]() { return p->expect(id, sink); });
            return harness.start([sink]() { return sink->value(); });
        };
        auto first = claim(c.firstIsASink, firstSink);
        harness.run();
        auto second = claim(c.secondIsASink, secondSink);
        send(id, toBytes("the transfer"));
        harness.run();
        ASSERT_TRUE(first->done) << "the first claimant still waits";
        EXPECT_EQ(first->errorAs<BulkIntegrityError>().value_or(BulkIntegrityError("none")).code(),
                  BulkIntegrityError::Code::claimedAgain);
        ASSERT_TRUE(second->succeeded()) << test::describe(second->error);
        EXPECT_EQ(*second->value, toBytes("the transfer"));
    }
}

TEST_F(BulkChannelTest, ChunksAfterARefusalStartANewEarlyBuffer) {
    auto p = phone();
    auto refused = receive(3, 2);
    sendChunk(3, 0, toBytes("abc"), false);
    harness.run();
    EXPECT_EQ(reasonOf(refused->error), "transfer exceeds 2 bytes");
    sendChunk(3, 3, toBytes("de"), false);
    harness.run();
    EXPECT_EQ(earlyBytes(p), 0u) << "an early buffer starts at offset 0: the chunk is refused";
    auto late = receive(3);
    harness.run();
    EXPECT_EQ(reasonOf(late->error), "out-of-order chunk");
}

TEST_F(BulkChannelTest, EveryWayTheChannelEndsFailsTheWaitingReceivers) {
    struct Case {
        const char* name;
        std::function<void(BulkChannelTest&)> end;
        bool channelClosesItsStream;
    };
    const std::vector<Case> cases{
        {"close", [](BulkChannelTest& t) { t.phone()->close(); }, true},
        {"the peer ends the stream", [](BulkChannelTest& t) { t.pair.local->close(); }, false},
        {"a read fails",
         [](BulkChannelTest& t) {
             t.pair.remote->failReads(std::make_exception_ptr(TransportError::closed()));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshPair();
        auto waiting = receive(1);
        auto partial = receive(2);
        sendChunk(2, 0, toBytes("half"), false);
        harness.run();
        c.end(*this);
        harness.run();
        EXPECT_EQ(reasonOf(waiting->error), "bulk connection closed");
        EXPECT_EQ(reasonOf(partial->error), "bulk connection closed");
        EXPECT_EQ(pair.remote->closeCount() > 0, c.channelClosesItsStream);
    }
}

TEST_F(BulkChannelTest, RegistrationsAfterTheEndDoNotHang) {
    auto p = phone();
    sendChunk(1, 0, toBytes("whole"), true, digest(toBytes("whole")));
    sendChunk(2, 0, toBytes("half"), false);
    harness.run();
    pair.local->close();
    harness.run();

    auto complete = receive(1);
    auto incomplete = receive(2);
    auto unknown = receive(3);
    harness.run();
    ASSERT_TRUE(complete->succeeded()) << "an early transfer that completed before the end";
    EXPECT_EQ(*complete->value, toBytes("whole"));
    EXPECT_EQ(reasonOf(incomplete->error), "bulk connection closed");
    EXPECT_EQ(reasonOf(unknown->error), "bulk connection closed");
}

TEST_F(BulkChannelTest, FramingErrorsEndTheChannelAndCloseItsStream) {
    const auto frameOfHeader = [](std::uint32_t headerLength, Bytes header, Bytes payload = {}) {
        Bytes out{static_cast<std::uint8_t>(headerLength >> 24),
                  static_cast<std::uint8_t>(headerLength >> 16), static_cast<std::uint8_t>(headerLength >> 8),
                  static_cast<std::uint8_t>(headerLength)};
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    VLBulkChunk tooLarge;
    tooLarge.set_transfer_id(1);
    tooLarge.set_length(static_cast<std::uint32_t>(MiB + 1));
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases{
        {"header length 0", frameOfHeader(0, {})},
        {"header length 1025", frameOfHeader(1'025, Bytes(1'025, 0))},
        {"payload of 1,048,577 bytes", BulkFraming::frame(tooLarge, {})},
        {"a header that does not decode", frameOfHeader(3, {0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshPair();
        auto p = channel(pair.local);
        auto waiting = harness.start([p]() { return p->receive(1, sessionCap); });
        writeRaw(c.bytes);
        harness.run();
        EXPECT_EQ(reasonOf(waiting->error), "bulk connection closed");
        EXPECT_TRUE(pair.local->isClosed()) << "the channel closed its stream";
    }

    // The largest header is accepted.
    freshPair();
    auto p = channel(pair.local);
    VLBulkChunk big;
    big.set_transfer_id(1);
    big.set_length(2);
    for (std::size_t pad = 0; encodeMessage(big).size() < 1'024; ++pad)
        big.set_sha256(std::string(pad, 'x')); // ignored on a chunk that is not final
    ASSERT_EQ(encodeMessage(big).size(), 1'024u);
    VLBulkChunk last;
    last.set_transfer_id(1);
    last.set_offset(2);
    last.set_final(true);
    last.set_sha256(std::string(asText(digest(toBytes("ok")))));
    auto received = harness.start([p]() { return p->receive(1, sessionCap); });
    writeRaw(BulkFraming::frame(big, toBytes("ok")));
    writeRaw(BulkFraming::frame(last, {}));
    harness.run();
    ASSERT_TRUE(received->succeeded()) << reasonOf(received->error);
    EXPECT_EQ(*received->value, toBytes("ok"));
}

TEST_F(BulkChannelTest, EarlyBuffersAreCappedPerTransferAndInAll) {
    // One transfer beyond its own cap.
    auto p = phone(100, MiB);
    send(4, pattern(101, 4)); // beyond the cap of one transfer: refused, so not held
    harness.run();
    EXPECT_EQ(earlyBytes(p), 0u);
    auto fourth = receive(4, 1'000);
    harness.run();
    EXPECT_EQ(reasonOf(fourth->error), "transfer exceeds 100 bytes");

    // All of them beyond the cap in all: the memory one unfinished early transfer of 100 bytes takes,
    // measured, and room for 50 bytes more, but not for a second transfer of 60.
    sendChunk(1, 0, pattern(100, 1), false);
    harness.run();
    const auto one = earlyFootprint(p);
    ASSERT_GT(one, 100u) << "the bookkeeping counts too";
    freshPair();
    p = phone(100, one + 50);
    sendChunk(1, 0, pattern(100, 1), false);
    sendChunk(2, 0, pattern(60, 2), false); // would pass the cap in all
    harness.run();
    EXPECT_EQ(earlyBytes(p), 100u);
    EXPECT_LE(earlyFootprint(p), one + 50);

    auto second = receive(2, 1'000);
    auto first = receive(1, 1'000);
    harness.run();
    EXPECT_EQ(reasonOf(second->error), "early transfers exceed " + std::to_string(one + 50) + " bytes");
    EXPECT_FALSE(first->done);
    sendChunk(1, 100, {}, true, digest(pattern(100, 1)));
    harness.run();
    ASSERT_TRUE(first->succeeded()) << reasonOf(first->error);
    EXPECT_EQ(*first->value, pattern(100, 1));
    EXPECT_EQ(earlyBytes(p), 0u) << "claimed early bytes no longer count";
    EXPECT_EQ(earlyFootprint(p), 0u);

    send(3, pattern(100, 3));
    harness.run();
    auto third = receive(3, 1'000);
    harness.run();
    ASSERT_TRUE(third->succeeded());
}

TEST_F(BulkChannelTest, EarlyTransfersThatEndedUnclaimedGiveWayToNewOnes) {
    // Ten finished transfers of 1 MiB that nobody claims, with room for about four: the oldest are
    // dropped to make room, so the channel keeps taking early transfers.
    auto p = phone(MiB, 4 * MiB + 64 * 1'024);
    for (std::uint64_t id = 1; id <= 10; ++id)
        send(id, pattern(MiB, static_cast<std::uint8_t>(id)));
    harness.run();
    EXPECT_LE(earlyFootprint(p), 4 * MiB + 64 * 1'024);
    send(11, pattern(MiB, 11));
    harness.run();
    auto latest = receive(11, MiB);
    auto newest = receive(10, MiB);
    auto oldest = receive(1, MiB);
    harness.run();
    ASSERT_TRUE(latest->succeeded()) << reasonOf(latest->error);
    EXPECT_EQ(*latest->value, pattern(MiB, 11));
    ASSERT_TRUE(newest->succeeded()) << reasonOf(newest->error);
    EXPECT_EQ(*newest->value, pattern(MiB, 10));
    EXPECT_EQ(reasonOf(oldest->error), "early transfer dropped unclaimed") << "a late claim fails at once";
}

TEST_F(BulkChannelTest, TooManyEarlyTransfersAreRefusedAndTheirClaimsFailAtOnce) {
    auto p = phone();
    const auto count = BulkChannel::maxEarlyTransfers + 6;
    for (std::uint64_t id = 1; id <= count; ++id)
        sendChunk(id, 0, toBytes("a"), false);
    sendChunk(count, 1, toBytes("b"), false); // the rest of a refused transfer is dropped too
    harness.run();
    EXPECT_EQ(earlyBytes(p), BulkChannel::maxEarlyTransfers);
    auto refused = receive(count);
    auto kept = receive(1);
    harness.run();
    EXPECT_EQ(reasonOf(refused->error), "too many early transfers");
    EXPECT_FALSE(kept->done);
    sendChunk(1, 1, toBytes("b"), true, digest(toBytes("ab")));
    harness.run();
    ASSERT_TRUE(kept->succeeded());
    EXPECT_EQ(*kept->value, toBytes("ab"));

    // With every place taken again, an early transfer that ended makes room for a new one.
    sendChunk(500, 0, toBytes("a"), false);
    sendChunk(2, 1, {}, true, digest(toBytes("a")));
    sendChunk(1'000, 0, toBytes("new"), true, digest(toBytes("new")));
    harness.run();
    auto fresh = receive(1'000);
    auto dropped = receive(2);
    harness.run();
    ASSERT_TRUE(fresh->succeeded()) << reasonOf(fresh->error);
    EXPECT_EQ(reasonOf(dropped->error), "early transfer dropped unclaimed");
}

TEST_F(BulkChannelTest, WhatThePhoneSendsForNobodyLeavesTheMemoryBounded) {
    // Frames that carry nothing worth keeping, by the thousand: the channel's memory may not grow
    // with their number.
    const auto frameOf = [](std::uint64_t id, std::uint64_t offset, Bytes payload, bool final,
                            Bytes sha256 = {}) {
        VLBulkChunk header;
        header.set_transfer_id(id);
        header.set_offset(offset);
        header.set_length(static_cast<std::uint32_t>(payload.size()));
        header.set_final(final);
        if (final) header.set_sha256(std::string(asText(sha256)));
        return BulkFraming::frame(header, payload);
    };
    struct Case {
        const char* name;
        std::function<void(BulkChannelTest&, const std::shared_ptr<BulkChannel>&)> before; // set-up
        std::function<Bytes(int)> frame;                                                   // the n-th
    };
    const Case cases[] = {
        {"frames of a few bytes, each of a new transfer",
         {},
         [&](int n) { return frameOf(static_cast<std::uint64_t>(n) + 1, 0, {}, false); }},
        {"empty chunks to a registered receive",
         [](BulkChannelTest& t, const std::shared_ptr<BulkChannel>& c) {
             t.harness.start([c]() { return c->receive(1, sessionCap); });
         },
         [&](int) { return frameOf(1, 0, {}, false); }},
        {"chunks refused after the early cap in all",
         [&](BulkChannelTest& t, const std::shared_ptr<BulkChannel>&) {
             t.writeRaw(frameOf(1, 0, Bytes(128 * 1'024, 1), false));
         },
         [&](int n) { return frameOf(1, static_cast<std::uint64_t>(n), Bytes{2}, false); }},
        {"final chunks to an early transfer that ended",
         [&](BulkChannelTest& t, const std::shared_ptr<BulkChannel>&) {
             t.writeRaw(frameOf(1, 0, {}, true, digest(toBytes("other"))));
         },
         [&](int) { return frameOf(1, 0, {}, true, digest({})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshPair();
        auto p = channel(pair.local, sessionCap, 64 * 1'024);
        if (c.before) c.before(*this, p);
        harness.run();
        Bytes flood;
        for (int n = 0; n < 50'000; ++n) {
            const auto frame = c.frame(n);
            flood.insert(flood.end(), frame.begin(), frame.end());
        }
        const auto before = test::heapInUse();
        writeRaw(std::move(flood));
        harness.run();
        const auto after = test::heapInUse();
        EXPECT_LT(after > before ? after - before : 0, std::size_t{512 * 1'024});
        EXPECT_LE(earlyFootprint(p), 64u * 1'024 + 1'024);
        EXPECT_TRUE(p->isOpen());

        // The channel goes on carrying transfers.
        auto got = harness.start([p]() { return p->receive(77, sessionCap); });
        writeRaw(frameOf(77, 0, toBytes("still here"), true, digest(toBytes("still here"))));
        harness.run();
        ASSERT_TRUE(got->succeeded()) << reasonOf(got->error);
        EXPECT_EQ(*got->value, toBytes("still here"));
    }
}

TEST_F(BulkChannelTest, AnEarlyBufferOverItsCapHandsOverTheAcceptedBytesThenTheFailure) {
    auto p = phone(4, MiB);
    sendChunk(1, 0, toBytes("abc"), false);
    sendChunk(1, 3, toBytes("de"), false);
    harness.run();
    auto sink = std::make_shared<RecordingSink>();
    harness.start([p, sink]() { return p->expect(1, sink); });
    harness.run();
    EXPECT_EQ(sink->calls, (std::vector<std::string>{"write 0 3", "fail transfer exceeds 4 bytes"}));
}

// A whole transfer that came before anyone asked for it, larger than the receiver then allows: the
// receive fails for its size, not for a digest its kept bytes cannot match.
TEST_F(BulkChannelTest, AnEarlyTransferBeyondTheReceiversCapFailsForItsSize) {
    phone();
    const auto data = pattern(10);
    sendChunk(1, 0, Bytes(data.begin(), data.begin() + 6), false);
    sendChunk(1, 6, Bytes(data.begin() + 6, data.end()), true, digest(data));
    harness.run();
    auto received = receive(1, 8);
    ASSERT_TRUE(harness.pumpUntil([&] { return received->done; }));
    EXPECT_EQ(reasonOf(received->error), "transfer exceeds 8 bytes");
}

TEST_F(BulkChannelTest, AFileThatShrinksDuringAnUploadFailsWithoutAFinalFrame) {
    for (const std::uint64_t shrinkTo : {std::uint64_t{1'500'000}, MiB}) {
        SCOPED_TRACE(shrinkTo);
        const TempFile file(pattern(2'621'440, 9));
        auto sink = std::make_shared<RecordingSink>();
        auto p = phone();
        harness.start([p, sink, shrinkTo]() { return p->expect(shrinkTo, sink); });
        auto comp = computer();
        auto sent = harness.start([&, comp]() {
            return comp->sendFile(shrinkTo, file.path(), 0, [&](std::uint64_t at) {
                if (at == MiB) std::filesystem::resize_file(file.path(), shrinkTo);
            });
        });
        harness.run();
        EXPECT_EQ(reasonOf(sent->error), "file shrank during upload");
        EXPECT_EQ(sink->calls, (std::vector<std::string>{"write 0 1048576"})) << "no final frame";
    }
}

TEST_F(BulkChannelTest, BadStartOffsetsAndFilesFailBeforeAnyFrame) {
    const TempFile file(pattern(100));
    auto comp = computer();
    const auto missing = std::filesystem::temp_directory_path() / "velmora-bulk-no-such-file";
    auto negative = send(1, pattern(10), -1);
    auto beyond = send(2, pattern(10), 11);
    auto fileBeyond = harness.start([&, comp]() { return comp->sendFile(3, file.path(), 101); });
    auto noFile = harness.start([&, comp]() { return comp->sendFile(4, missing, 0); });
    auto oversized = sendChunk(5, 0, Bytes(MiB + 1, 0), false);
    harness.run();
    EXPECT_EQ(reasonOf(negative->error), "start offset outside the data");
    EXPECT_EQ(reasonOf(beyond->error), "start offset outside the data");
    EXPECT_EQ(reasonOf(fileBeyond->error), "start offset outside the file");
    EXPECT_TRUE(noFile->errorAs<std::system_error>().has_value());
    EXPECT_EQ(reasonOf(oversized->error), "chunk too large");
    EXPECT_EQ(pair.local->bytesWritten(), 0u);
}

TEST_F(BulkChannelTest, ASendFailsAsTheStreamWriteFails) {
    auto comp = computer();
    pair.local->close();
    auto sent = send(1, pattern(10));
    harness.run();
    EXPECT_EQ(sent->errorAs<TransportError>(), TransportError::closed());
}

// A transfer retried right after a failed write asks for a channel again: this one must already
// say it has ended, even while its reader has not yet seen the connection go.
TEST_F(BulkChannelTest, AFailedWriteEndsTheChannelAtOnce) {
    auto comp = computer();
    pair.local->failWritesAfter(100, std::make_exception_ptr(TransportError::closed()));
    auto sent = send(1, pattern(10'000));
    harness.run();
    EXPECT_EQ(sent->errorAs<TransportError>(), TransportError::closed());
    EXPECT_FALSE(comp->isOpen());
}

// A phone's channels share one ceiling for what they hold for nobody: filling the early buffers of
// two channels, each far below its own cap, takes no more memory in all than the shared budget
// allows, and what a claim takes out of one channel's early buffers makes room for the other's.
TEST_F(BulkChannelTest, ChannelsOfOnePhoneHoldNoMoreForNobodyThanTheirSharedBudget) {
    constexpr std::uint64_t ceiling = 4 * MiB;
    constexpr int chunks = 5; // per channel: 5 MiB each, 10 MiB in all, were nothing shared
    auto budget = std::make_shared<EarlyBudget>(ceiling);
    auto a = MemoryStreamPair::make();
    auto b = MemoryStreamPair::make();
    for (const auto* pipe : {&a, &b})
        channels_.push_back(BulkChannel::make(harness.executor, pipe->local, sessionCap, 4 * sessionCap,
                                              RedactingLogger::none(), hashing, budget));
    const auto first = channels_[channels_.size() - 2];
    const auto second = channels_.back();
    auto flood = [](std::uint64_t id) {
        Bytes frames;
        for (int i = 0; i < chunks; ++i) {
            VLBulkChunk header;
            header.set_transfer_id(id);
            header.set_offset(static_cast<std::uint64_t>(i) * MiB);
            header.set_length(static_cast<std::uint32_t>(MiB));
            const auto frame = BulkFraming::frame(header, pattern(MiB, static_cast<std::uint8_t>(i)));
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        return frames;
    };
    // Kept alive through the measurement: each write takes a copy, which the channel reads away.
    const auto toFirst = flood(1);
    const auto toSecond = flood(2);
    const auto before = test::heapInUse();
    harness.start([remote = a.remote, &toFirst]() { return remote->write(toFirst); });
    harness.start([remote = b.remote, &toSecond]() { return remote->write(toSecond); });
    harness.run();
    const auto grown = static_cast<std::int64_t>(test::heapInUse()) - static_cast<std::int64_t>(before);
    EXPECT_LT(grown, static_cast<std::int64_t>(ceiling + 2 * MiB)) << 2 * chunks << " MiB sent for nobody";
    EXPECT_LE(budget->used(), ceiling + MiB) << "past the ceiling by one admitted chunk at most";
    EXPECT_EQ(budget->used(), earlyFootprint(first) + earlyFootprint(second));

    // The first channel's transfer, claimed (whole, or failed for want of room), gives its room
    // back to the budget.
    auto claimed = harness.start([first]() { return first->receive(1, sessionCap); });
    harness.run();
    EXPECT_EQ(budget->used(), earlyFootprint(second));
    first->close();
    second->close();
    harness.run();
}

// A phone may send blobs that nobody asked for yet up to its early budget, in chunks of 1 MiB from
// the heap. Once they are claimed or refused, the process gives those pages back instead of staying
// at the flood's peak for as long as it runs.
TEST_F(BulkChannelTest, EarlyBuffersLetGoOfAfterAFloodGiveTheirPagesBack) {
    if (test::underSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps pages of its own";
    mapLargeBuffersApart(); // as the program places its buffers
    hashing = BulkChannel::Hashing::ownThread;
    constexpr std::uint64_t transfers = 12;
    constexpr std::uint64_t transferBytes = 8 * MiB; // 96 MiB for nobody in all
    auto p = channel(pair.local, 21 * MiB, 128 * MiB);
    const auto content = pattern(transferBytes);
    const auto before = test::residentBytes();
    for (std::uint64_t id = 1; id <= transfers; ++id) {
        // Each transfer's frames in one write: a mapping of its own, given back once it is read.
        Bytes frames;
        frames.reserve(transferBytes + 1'024);
        for (std::uint64_t offset = 0; offset < transferBytes; offset += MiB) {
            VLBulkChunk header;
            header.set_transfer_id(id);
            header.set_offset(offset);
            header.set_length(static_cast<std::uint32_t>(MiB));
            header.set_final(offset + MiB == transferBytes);
            if (header.final()) header.set_sha256(std::string(asText(digest(content))));
            const auto frame = BulkFraming::frame(header, ByteView(content).subspan(offset, MiB));
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        writeRaw(std::move(frames));
        harness.run();
    }
    ASSERT_EQ(earlyBytes(p), transfers * transferBytes);
    const auto peak = test::residentBytes();

    // The first two are taken whole, the others refused, as a clip that will not be applied is.
    for (std::uint64_t id = 1; id <= transfers; ++id) {
        auto claim = harness.start([p, id]() { return p->receive(id, id <= 2 ? 21 * MiB : 0); });
        harness.run();
        EXPECT_EQ(claim->succeeded(), id <= 2) << "transfer " << id << ": " << reasonOf(claim->error);
    }
    ASSERT_EQ(earlyBytes(p), 0u);
    const auto after = test::residentBytes();
    EXPECT_GT(peak, before + 80 * MiB) << "the early buffers were resident at the peak";
    EXPECT_LT(after, before + 16 * MiB) << "resident MiB: before " << before / MiB << ", at the peak "
                                        << peak / MiB << ", after " << after / MiB;
    EXPECT_TRUE(p->isOpen());
}

} // namespace
} // namespace velmora
