// The resumable stream: its replay ring, bytes that survive link drops exactly once and in order,
// path activation, probing, standby and the grace period on the manual clock, and peers that break
// the rules losing their path alone.

#include "Support/AsyncTesting.h"
#include "Support/MemoryStream.h"
#include "VelmoraTransport/ResumableStream.h"
#include "VelmoraTransport/TransportError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <stdexcept>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

const VLLinkKind wifi = v1::WIFI;
const VLLinkKind usb = v1::USB;

// Each byte depends only on its absolute offset in the stream, so a slice can be checked without
// what came before it: pattern(400, 600) equals the last 600 bytes of pattern(0, 1'000). A chunk
// that is lost, repeated or shifted then fails a plain comparison.
Bytes pattern(std::uint64_t from, std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = from + i;
        // The product alone repeats every 256 bytes, so the higher offset bits are mixed in:
        // offset 0 gives 0, while offset 256 gives 0 from the product and 1 after the xor.
        bytes[i] = static_cast<std::uint8_t>((at * 131) ^ (at >> 8));
    }
    return bytes;
}

// The result is dereferenced without a check, so pass only frames that encode accepts.
Bytes encoded(const LinkFrame& frame) {
    return *LinkFraming::encode(frame);
}

} // namespace

// Positions here are absolute stream offsets, not counts or ring indexes: discard(50'000) after
// 60,000 bytes leaves the last 10,000, and start() then reports 50,000.
TEST(ReplayBufferTests, WrapsGrowsAndDiscards) {
    ReplayBuffer ring(1 << 20);
    EXPECT_EQ(ring.capacity(), 65'536u);
    ring.append(pattern(0, 60'000));
    ring.discard(50'000);
    ring.append(pattern(60'000, 20'000)); // wraps: 30,000 held, the end reaches past the ring's end
    EXPECT_EQ(ring.capacity(), 65'536u);
    Bytes out;
    ring.copy(55'000, 20'000, out);
    EXPECT_EQ(out, pattern(55'000, 20'000)) << "a copy across the wrap joins both pieces in order";

    ring.append(pattern(80'000, 40'000)); // 70,000 held: doubles
    EXPECT_EQ(ring.capacity(), 131'072u);
    out.clear();
    // The held bytes were wrapped when the ring doubled, so this copy over the whole range 50,000
    // to 120,000 shows that growing put them back in stream order.
    ring.copy(50'000, 70'000, out);
    EXPECT_EQ(out, pattern(50'000, 70'000));

    ring.discard(10); // below start: nothing
    EXPECT_EQ(ring.start(), 50'000u);
    // The start moves to the end of what was appended, 120,000, and not to the offset asked for,
    // so the next append would still follow on without a gap.
    ring.discard(1'000'000); // beyond the end: empty
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.start(), 120'000u);

    ReplayBuffer small(100'000);
    // 70,000 bytes do not fit in 65,536, and doubling would give 131,072, so the limit of 100,000
    // decides the capacity.
    small.append(pattern(0, 70'000));
    EXPECT_EQ(small.capacity(), 100'000u) << "growth stops at the limit";
}

namespace {

// A mac stream and a phone stream joined by in-memory links that a test drops and replaces.
struct StreamPair {
    // Held by reference: the harness must be declared before the pair and outlive it.
    AsyncHarness& harness;
    std::shared_ptr<ResumableStream> mac;
    std::shared_ptr<ResumableStream> phone;

    StreamPair(AsyncHarness& h, ResumableConfig config)
        : harness(h), mac(ResumableStream::create(h.executor, Bytes{1}, LinkRole::mac, std::nullopt, config,
                                                  h.clock, h.clock, RedactingLogger::none())),
          phone(ResumableStream::create(h.executor, Bytes{1}, LinkRole::phone, std::nullopt, config, h.clock,
                                        h.clock, RedactingLogger::none())) {}

    // Runs one call to its end on the harness and returns its value. Work already started on the
    // harness, such as the readers and writers of the drop test, moves on during the same run. A
    // call that failed or is still waiting when run returns becomes an exception, so a hang shows
    // up as a test failure.
    template <class T>
    T await(std::function<Awaitable<T>()> body) {
        auto outcome = harness.start(std::move(body));
        harness.run();
        if (!outcome->succeeded())
            throw std::runtime_error("call did not finish: " + describe(outcome->error));
        // A void call has no value to move out, so this branch must be dropped at compile time for
        // it.
        if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
    }

    // Joins the two over a new link of `kind`, both sides active at once, as the link handshake
    // would: each resumes from what the other has received.
    MemoryStreamPair join(VLLinkKind kind) {
        auto link = MemoryStreamPair::make();
        // Both counts are taken before either attach, while no bytes move over the new link. They
        // are then crossed over: the phone is told what the mac has received and the other way
        // round, so if the mac has 5,000 bytes the phone resumes sending at offset 5,000.
        const auto macReceived = await<std::uint64_t>([this] { return mac->received(); });
        const auto phoneReceived = await<std::uint64_t>([this] { return phone->received(); });
        await<void>([&] { return phone->attach(link.remote, kind, true, macReceived); });
        await<void>([&] { return mac->attach(link.local, kind, true, phoneReceived); });
        return link;
    }

    // Joins over a standby link of `kind` and switches to it with the mac's activation.
    MemoryStreamPair joinAndActivate(VLLinkKind kind) {
        auto link = MemoryStreamPair::make();
        await<void>([&] { return phone->attach(link.remote, kind, false, 0); });
        await<void>([&] { return mac->attach(link.local, kind, false, 0); });
        const bool switched = await<bool>([&] { return mac->activate(kind); });
        EXPECT_TRUE(switched);
        return link;
    }
};

// A small window makes the writers wait for acknowledgements again and again: 6,000,000 bytes are
// more than 91 windows of 65,536. The low ackBytes makes the reading side acknowledge often, so
// that the window keeps opening.
ResumableConfig smallConfig() {
    auto config = ResumableConfig::linkManager();
    config.maxUnacked = 65'536;
    config.ackBytes = 4'096;
    return config;
}

// Reads `total` bytes and checks each against the pattern.
Awaitable<void> readAll(std::shared_ptr<ResumableStream> stream, std::uint64_t total, std::uint64_t* got) {
    while (*got < total) {
        auto chunk = co_await stream->read();
        if (!chunk) throw std::runtime_error("stream ended early");
        if (*chunk != pattern(*got, chunk->size()))
            throw std::runtime_error("bytes out of order or repeated");
        *got += chunk->size();
    }
}

// Writes hold 1 to 9,000 bytes, the last one cut to what remains, so their edges do not line up
// with the window or with the drops. The fixed seed gives the same sizes on every run.
Awaitable<void> writeAll(std::shared_ptr<ResumableStream> stream, std::uint64_t total, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uint64_t at = 0;
    while (at < total) {
        const auto n = std::min<std::uint64_t>(total - at, 1 + random() % 9'000);
        co_await stream->write(pattern(at, static_cast<std::size_t>(n)));
        at += n;
    }
}

} // namespace

// Two writers and two readers run at once on one harness while the loop keeps breaking the link
// and joining a new one. The clock is not advanced in the loop, so neither probe timeouts nor the
// grace period play a part: a failed stream here can only come from the handling of the drops.
TEST(ResumableStreamDropTests, EveryByteArrivesOnceAndInOrderAcrossAThousandDrops) {
    AsyncHarness harness;
    const auto config = smallConfig();
    StreamPair pair(harness, config);
    auto link = pair.join(wifi);
    VLLinkKind kind = wifi;

    constexpr std::uint64_t total = 6'000'000;
    std::uint64_t macGot = 0, phoneGot = 0;
    auto macWriter = harness.start([&] { return writeAll(pair.mac, total, 1); });
    auto phoneWriter = harness.start([&] { return writeAll(pair.phone, total, 2); });
    auto phoneReader = harness.start([&] { return readAll(pair.phone, total, &phoneGot); });
    auto macReader = harness.start([&] { return readAll(pair.mac, total, &macGot); });

    std::mt19937 random(20261218);
    for (int drop = 0; drop < 1'000; ++drop) {
        // Let a random amount of work happen, then break the link in one of several ways.
        const auto steps = random() % 400;
        // Each poll_one runs at most one ready handler, so the break can fall between any two
        // steps of a read, a write or an acknowledgement, and not just at points where all is
        // quiet.
        for (std::uint32_t i = 0; i < steps; ++i)
            harness.context.poll_one();
        switch (random() % 4) {
        case 0:
            link.local->close();
            break;
        case 1:
            link.remote->close();
            break;
        case 2:
            link.local->failWritesAfter(random() % 100, std::make_exception_ptr(std::runtime_error("cut")));
            break;
        default:
            link.remote->failReads(std::make_exception_ptr(std::runtime_error("reset")));
            break;
        }
        // The first run lets the streams meet the break by themselves. Closing both ends
        // afterwards matters because a break may have touched one end only, or may not have struck
        // yet when failWritesAfter still had some way to go; no old link may carry bytes once the
        // next one is joined.
        harness.run();
        link.local->close();
        link.remote->close();
        harness.run();
        ASSERT_FALSE(pair.mac->paths().failed) << "drop " << drop;
        // However often bytes are replayed, those written but not acknowledged must stay within
        // the window.
        ASSERT_LE(pair.await<std::uint64_t>([&] { return pair.mac->unacknowledged(); }),
                  static_cast<std::uint64_t>(config.maxUnacked));
        // The kind alternates, so each new link comes in as a path of the other kind, and the
        // stream has to carry its position from one kind to the next. Which side of the join
        // states the positions, attach or activation, is left to chance.
        kind = kind == wifi ? usb : wifi;
        link = random() % 2 ? pair.join(kind) : pair.joinAndActivate(kind);
    }
    harness.run();
    ASSERT_TRUE(macWriter->succeeded()) << describe(macWriter->error);
    ASSERT_TRUE(phoneWriter->succeeded()) << describe(phoneWriter->error);
    ASSERT_TRUE(phoneReader->succeeded()) << describe(phoneReader->error) << " at " << phoneGot;
    ASSERT_TRUE(macReader->succeeded()) << describe(macReader->error) << " at " << macGot;
    EXPECT_EQ(phoneGot, total);
    EXPECT_EQ(macGot, total);

    // An orderly close hands over the end of the stream.
    pair.mac->close();
    harness.run();
    auto end = harness.start([&] { return pair.phone->read(); });
    harness.run();
    ASSERT_TRUE(end->succeeded());
    EXPECT_EQ(*end->value, std::nullopt);
    // A stream closed in good order also reports itself as failed: the flag means that it is over,
    // not that something broke.
    EXPECT_TRUE(pair.mac->paths().failed);
}

// A path's read loop can outlast whoever made the stream (the link manager that dialled it, and the
// session manager that owns the clock): a stream given its clock and sleeper to hold keeps them for
// as long as it lives, and no longer.
TEST(ResumableStreamLifetime, AStreamHoldsTheClockAndSleeperItWasGivenUntilItIsGone) {
    AsyncHarness harness;
    auto clock = std::make_shared<ManualClock>();
    const std::weak_ptr<ManualClock> watched = clock;
    auto stream =
        ResumableStream::create(harness.executor, Bytes{9}, LinkRole::mac, std::nullopt,
                                ResumableConfig::linkManager(), clock, clock, RedactingLogger::none());
    // With the test's own reference gone, only the stream can keep the clock alive, and the weak
    // pointer watches without adding a reference.
    clock.reset();
    EXPECT_FALSE(watched.expired());
    // No path was attached, so no read loop holds the stream and this drops its last owner: the
    // clock must go at once, without running the harness.
    stream.reset();
    EXPECT_TRUE(watched.expired());
}

namespace {

// A mac stream with raw links whose phone end the test plays frame by frame.
struct MacStreamTests : ::testing::Test {
    AsyncHarness harness;
    ResumableConfig config = ResumableConfig::linkManager();
    std::shared_ptr<ResumableStream> mac =
        ResumableStream::create(harness.executor, Bytes{9}, LinkRole::mac, std::nullopt, config,
                                harness.clock, harness.clock, RedactingLogger::none());

    // A refused link does not make the call fail: attach still succeeds, and the refusal shows as
    // link.local being closed. Tests that expect a refusal must look there.
    MemoryStreamPair attach(VLLinkKind kind, bool active, std::uint64_t peerReceived = 0) {
        auto link = MemoryStreamPair::make();
        auto done = harness.start([&] { return mac->attach(link.local, kind, active, peerReceived); });
        harness.run();
        EXPECT_TRUE(done->succeeded());
        return link;
    }
    // Every frame the mac has sent on `link` so far.
    std::vector<LinkFrame> sent(MemoryStreamPair& link) {
        std::vector<LinkFrame> frames;
        while (link.remote->unreadBytes() > 0) {
            auto read = harness.start([&] { return link.remote->read(); });
            harness.run();
            // One decoder is kept for each link across calls, because a read may end in the middle
            // of a frame and the rest must go to the decoder that holds its beginning.
            auto more = decoders_[link.remote.get()].feed(**read->value);
            EXPECT_TRUE(more.has_value());
            for (auto& f : *more)
                frames.push_back(std::move(f));
        }
        return frames;
    }
    void phoneSends(MemoryStreamPair& link, const LinkFrame& frame) {
        harness.start([&link, bytes = encoded(frame)] { return link.remote->write(bytes); });
        harness.run();
    }
    // Returns the outcome instead of checking it, as some tests expect the write to fail. The
    // lambda owns a copy of the bytes, so they outlast this call if the write has to wait.
    std::shared_ptr<Outcome<void>> write(Bytes bytes) {
        auto outcome = harness.start([this, bytes] { return mac->write(bytes); });
        harness.run();
        return outcome;
    }

    std::map<MemoryStream*, LinkFraming::Decoder> decoders_;
};

// Works for frames that carry a single `value`, such as Probe, Ack and Activate; frames of other
// types in the list are passed over, so an extra acknowledgement does not disturb a count of
// probes.
template <class F>
std::vector<std::uint64_t> valuesOf(const std::vector<LinkFrame>& frames) {
    std::vector<std::uint64_t> values;
    for (const auto& frame : frames)
        if (auto* f = std::get_if<F>(&frame.value)) values.push_back(f->value);
    return values;
}

} // namespace

// A probe carries the manual clock's time in microseconds, so the one sent after 1 s holds
// 1,000,000. The limit is strict: at exactly 3 s of silence the link is still open, and one
// millisecond later it is closed.
TEST_F(MacStreamTests, AnIdleActiveLinkIsProbedEverySecondAndFailsJustAfterThree) {
    auto link = attach(wifi, true);
    sent(link); // the forced acknowledgement of activation
    harness.advance(1s);
    EXPECT_EQ(valuesOf<LinkFrame::Probe>(sent(link)), std::vector<std::uint64_t>{1'000'000});
    harness.advance(1s);
    EXPECT_EQ(valuesOf<LinkFrame::Probe>(sent(link)), std::vector<std::uint64_t>{2'000'000});
    harness.advance(1s);
    EXPECT_EQ(valuesOf<LinkFrame::Probe>(sent(link)), std::vector<std::uint64_t>{3'000'000});
    EXPECT_FALSE(link.local->isClosed());
    harness.advance(1ms);
    EXPECT_TRUE(link.local->isClosed()) << "silent for more than 3 s";
    EXPECT_EQ(mac->paths().active, std::nullopt);

    // An answer restarts the count.
    auto next = attach(usb, true);
    // The answer comes after 2.5 s, so without a restart the link would fail 0.5 s into the next
    // wait. It lasts the full 2.9 s and closes once the silence since the answer reaches 3.1 s.
    // The value 2 matches no probe that was sent: hearing from the peer is what counts.
    harness.advance(2500ms);
    phoneSends(next, LinkFrame::ProbeAck{2});
    harness.advance(2900ms);
    EXPECT_FALSE(next.local->isClosed());
    harness.advance(200ms);
    EXPECT_TRUE(next.local->isClosed());
}

TEST_F(MacStreamTests, AStandbyLinkIsProbedEveryFiveSecondsAndFailsAfterFifteenOfSilence) {
    auto active = attach(wifi, true);
    auto standby = attach(usb, false);
    sent(standby);
    for (int i = 1; i <= 2; ++i) {
        // The active link answers, so only the standby one is at stake.
        for (int s = 0; s < 5; ++s) {
            // An active link is dropped after 3 s of silence, so it has to be heard every second
            // while the standby link is watched over far longer spans.
            phoneSends(active, LinkFrame::ProbeAck{0});
            harness.advance(1s);
        }
        EXPECT_EQ(valuesOf<LinkFrame::Probe>(sent(standby)).size(), 1u) << "probe " << i;
    }
    phoneSends(standby, LinkFrame::ProbeAck{0}); // at 10 s
    // The standby link last spoke at 10 s, so these fifteen steps bring it to exactly 15 s of
    // silence, which is still allowed. The 2 ms that follow take it over the limit.
    for (int s = 0; s < 15; ++s) {
        phoneSends(active, LinkFrame::ProbeAck{0});
        harness.advance(1s);
    }
    EXPECT_FALSE(standby.local->isClosed());
    phoneSends(active, LinkFrame::ProbeAck{0});
    harness.advance(2ms);
    EXPECT_TRUE(standby.local->isClosed());
    EXPECT_EQ(mac->paths().open, std::set<VLLinkKind>{wifi});
}

TEST_F(MacStreamTests, ActivationWaitsForTheAnswerAndResendsFromWhatThePhoneHas) {
    auto first = attach(wifi, true);
    ASSERT_TRUE(write(pattern(0, 1'000))->succeeded());
    sent(first);
    auto second = attach(usb, false);
    sent(second);
    auto switched = harness.start([this] { return mac->activate(usb); });
    harness.run();
    // The frame states how much the mac has received, here nothing, so that the phone knows where
    // to resume its own sending.
    EXPECT_EQ(valuesOf<LinkFrame::Activate>(sent(second)), std::vector<std::uint64_t>{0});
    // The phone says it has 400 of the 1,000 bytes, although it never acknowledged them on the
    // first link. The mac must then send offsets 400 to 999 again, 600 bytes, on the new path.
    phoneSends(second, LinkFrame::Activated{400});
    ASSERT_TRUE(switched->succeeded());
    EXPECT_TRUE(*switched->value);
    EXPECT_EQ(mac->paths().active, usb);
    const auto resent = sent(second);
    ASSERT_FALSE(resent.empty());
    const auto* data = std::get_if<LinkFrame::Data>(&resent.back().value);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->offset, 400u);
    EXPECT_EQ(data->bytes, pattern(400, 600));

    // Already active: true without a frame. No such path: false.
    auto again = harness.start([this] { return mac->activate(usb); });
    harness.run();
    EXPECT_TRUE(*again->value);
    EXPECT_TRUE(sent(second).empty());
    auto missing = harness.start([this] { return mac->dropPath(wifi); });
    harness.run();
    auto none = harness.start([this] { return mac->activate(wifi); });
    harness.run();
    EXPECT_FALSE(*none->value);

    // Unanswered within a second: false, and the path is failed.
    auto third = attach(wifi, false);
    auto unanswered = harness.start([this] { return mac->activate(wifi); });
    // The wait is measured from the call: still open at 999 ms, answered with false at 1 s. An
    // unanswered activation also closes the standby link, so it cannot be tried again on the same
    // one.
    harness.advance(999ms);
    EXPECT_FALSE(unanswered->done);
    harness.advance(1ms);
    ASSERT_TRUE(unanswered->done);
    EXPECT_FALSE(*unanswered->value);
    EXPECT_TRUE(third.local->isClosed());
}

TEST_F(MacStreamTests, GracePeriodKeepsTheStreamForANewPathThenFailsItOnce) {
    auto updates = std::make_shared<std::vector<StreamPaths>>();
    // The watcher starts before the first path is attached, so it sees the states from the
    // beginning, and its loop ends when the updates do.
    auto watcher = harness.start([this, updates]() -> Awaitable<void> {
        auto stream = mac->pathUpdates();
        while (auto state = co_await stream.next())
            updates->push_back(*state);
    });
    harness.run();
    auto link = attach(wifi, true);
    link.remote->close();
    harness.advance(14s);
    // The new path comes 14 s after the loss. It answers no probes either, so the rule for active
    // links closes it a little over 3 s later; that the stream still lives at 24 s shows that the
    // first countdown was called off and that a later loss starts afresh.
    auto rescue = attach(usb, true);
    harness.advance(10s);
    EXPECT_FALSE(mac->paths().failed) << "a path made active within the grace period keeps the stream";
    rescue.remote->close();
    auto pendingWrite = write(pattern(0, 10));
    harness.advance(15s);
    EXPECT_TRUE(mac->paths().failed);
    EXPECT_TRUE(watcher->succeeded()) << "the updates end after the failed state";
    ASSERT_FALSE(updates->empty());
    EXPECT_EQ(std::count_if(updates->begin(), updates->end(), [](const StreamPaths& s) { return s.failed; }),
              1);
    auto late = write(pattern(0, 1));
    // After the failure the two directions differ: a write reports an error, while a read returns
    // the plain end of the stream.
    EXPECT_EQ(late->errorAs<TransportError>(), TransportError::closed());
    auto read = harness.start([this] { return mac->read(); });
    harness.run();
    EXPECT_EQ(*read->value, std::nullopt);
}

TEST_F(MacStreamTests, APeerBreakingTheRulesLosesItsPathAloneAndTheStreamGoesOn) {
    // No path exists yet, and the write still succeeds because the bytes are kept for replay.
    // These 100 bytes are also what makes an acknowledgement of 101 one too many.
    ASSERT_TRUE(write(pattern(0, 100))->succeeded());
    struct Case {
        const char* name;
        Bytes bytes;
    };
    auto frame = [](const LinkFrame& f) { return encoded(f); };
    const Case cases[] = {
        {"unknown frame type", Bytes{9, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"ack beyond written", frame(LinkFrame::Ack{101})},
        {"gap in the data", frame(LinkFrame::Data{10, Bytes{1}})},
        {"probe sent to the mac", frame(LinkFrame::Probe{1})},
        {"activate sent to the mac", frame(LinkFrame::Activate{0})},
        {"data beyond the window", frame(LinkFrame::Data{0, Bytes(65'536, 1)})},
    };
    // The mac stream was made earlier with the wider window, so the last case needs a stream of
    // its own: 65,536 bytes are exactly one more than this one allows.
    config.maxUnacked = 65'535;
    auto narrow = ResumableStream::create(harness.executor, Bytes{9}, LinkRole::mac, std::nullopt, config,
                                          harness.clock, harness.clock, RedactingLogger::none());
    auto good = attach(usb, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool windowCase = std::string(c.name) == "data beyond the window";
        auto target = windowCase ? narrow : mac;
        auto bad = MemoryStreamPair::make();
        auto attached = harness.start([&] { return target->attach(bad.local, wifi, true, 0); });
        harness.run();
        ASSERT_TRUE(attached->succeeded());
        harness.start([&bad, bytes = c.bytes] { return bad.remote->write(bytes); });
        harness.run();
        EXPECT_TRUE(bad.local->isClosed());
        EXPECT_FALSE(target->paths().failed);
        EXPECT_FALSE(target->paths().open.contains(wifi));
    }
    EXPECT_FALSE(good.local->isClosed()) << "the other link goes on";
    EXPECT_EQ(mac->paths().open, std::set<VLLinkKind>{usb});
}

TEST_F(MacStreamTests, ARefusedActiveAttachLeavesThePathItWouldHaveReplaced) {
    auto first = attach(wifi, true);
    auto refused = attach(wifi, true, 5); // nothing written: the peer cannot have 5 bytes
    EXPECT_TRUE(refused.local->isClosed());
    EXPECT_FALSE(first.local->isClosed());
    EXPECT_EQ(mac->paths().active, wifi);

    // Replacing by an accepted one closes the old path: nothing is left open behind it.
    auto second = attach(wifi, false);
    EXPECT_TRUE(first.local->isClosed());
    EXPECT_EQ(mac->paths().active, std::nullopt);
    mac->close();
    harness.run();
    EXPECT_TRUE(second.local->isClosed());
    EXPECT_TRUE(mac->paths().failed);
}

TEST_F(MacStreamTests, CloseSendsTheRestAndTheFinOrGivesUpAfterTheActivationTimeout) {
    auto link = attach(wifi, true);
    ASSERT_TRUE(write(pattern(0, 10))->succeeded());
    sent(link);
    link.local->stallWrites();
    // The link no longer takes bytes, yet the write succeeds: it returns once the stream holds the
    // bytes, not when they are sent. Close then has something left to send and must wait.
    ASSERT_TRUE(write(pattern(10, 10))->succeeded());
    mac->close();
    harness.advance(999ms);
    EXPECT_FALSE(link.local->isClosed());
    harness.advance(1ms);
    EXPECT_TRUE(link.local->isClosed());
    EXPECT_TRUE(mac->paths().failed);
    auto late = write(pattern(0, 1));
    EXPECT_EQ(late->errorAs<TransportError>(), TransportError::closed());
    EXPECT_TRUE(write({})->succeeded()) << "a write of nothing still returns";
}

TEST_F(MacStreamTests, AcknowledgementsFollowWhatWasReadAfterTheDelayOrAtOnce) {
    auto link = attach(wifi, true);
    sent(link);
    phoneSends(link, LinkFrame::Data{0, pattern(0, 100)});
    auto read = harness.start([this] { return mac->read(); });
    harness.run();
    // Nothing is acknowledged right after the read; the frame follows 20 ms later and carries the
    // total read so far, not the size of the last chunk.
    EXPECT_TRUE(valuesOf<LinkFrame::Ack>(sent(link)).empty());
    harness.advance(20ms);
    EXPECT_EQ(valuesOf<LinkFrame::Ack>(sent(link)), std::vector<std::uint64_t>{100});

    // Four chunks of 65,536 bytes are read without moving the clock, so the amount read and not
    // the delay must trigger the acknowledgement, and only one is sent, at 262,244.
    for (std::uint64_t at = 100; at < 100 + 262'144; at += 65'536) {
        phoneSends(link, LinkFrame::Data{at, pattern(at, 65'536)});
        auto chunk = harness.start([this] { return mac->read(); });
        harness.run();
    }
    EXPECT_EQ(valuesOf<LinkFrame::Ack>(sent(link)), std::vector<std::uint64_t>{100 + 262'144});

    // A FIN ahead of its data ends the stream only once the data is in.
    phoneSends(link, LinkFrame::Fin{100 + 262'144 + 5});
    auto pending = harness.start([this] { return mac->read(); });
    harness.run();
    EXPECT_FALSE(pending->done);
    phoneSends(link, LinkFrame::Data{100 + 262'144, pattern(0, 5)});
    EXPECT_EQ(**pending->value, pattern(0, 5));
    auto end = harness.start([this] { return mac->read(); });
    harness.run();
    EXPECT_EQ(*end->value, std::nullopt);
}
