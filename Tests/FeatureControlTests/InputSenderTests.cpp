// The input sender's reliability scheme: numbering, move coalescing, batch packing, resending and
// acknowledgements, with the bounds that keep a silent phone or an impossible event from stalling
// input. Batches are read back with the codec's own decoder.

#include "FeatureControl/InputSender.h"

#include "VelmoraCore/RecordingLogSink.h"
#include "VelmoraProtocol/InputBatchCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace {

using D = InputDraft;
using E = InputEvent;

// Drives the sender with a hand-set millisecond time and records each batch as its size in bytes
// and its decoded events. The callbacks hold this, so a Fixture must not be copied or moved.
struct Fixture {
    std::uint32_t now = 0;
    std::vector<std::vector<InputEvent>> batches;
    std::vector<std::size_t> sizes;
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
    // Declared last because its construction uses log and its callbacks use the members above. The
    // 8 is the resend interval in milliseconds.
    InputSender sender{[this] { return now; }, 8,
                       [this](ByteView bytes) {
                           sizes.push_back(bytes.size());
                           auto events = InputBatchCodec::decode(bytes);
                           ASSERT_TRUE(events);
                           batches.push_back(*events);
                       },
                       RedactingLogger(log, "control")};

    // Sending a draft only queues it; the single flush then packs what is waiting, oldest first,
    // into one batch.
    void submit(std::initializer_list<InputDraft> drafts) {
        for (const auto& d : drafts)
            sender.send(d);
        sender.flush();
    }
    // A move shows up here with the number of the event before it, not one of its own.
    std::vector<std::uint32_t> seqsOf(std::size_t batch) const {
        std::vector<std::uint32_t> seqs;
        for (const auto& e : batches.at(batch))
            seqs.push_back(e.seq());
        return seqs;
    }
    // Compares whole lines, so the level and category in front have to match too.
    bool logged(const std::string& line) const {
        const auto lines = log->lines();
        return std::ranges::find(lines, line) != lines.end();
    }
};

// A key is the plain reliable event of these tests and takes 14 bytes in a batch.
D key(VelmoraKey k = VelmoraKey::enter) {
    return D::Key{k, {}, KeyAction::down};
}

TEST(InputSender, DraftsBecomeNumberedEventsAndMovesFollowTheReliableOnes) {
    Fixture f;
    f.now = 42;
    f.submit(
        {D::Down{1, 2, PointerButton::secondary}, D::Move{3, 4}, D::Move{5, 6}, D::Move{7, 8}, D::Up{9, 10}});
    ASSERT_EQ(f.batches.size(), 1u);
    // Reliable events first, then the newest move, which names the event submitted before it.
    EXPECT_EQ(f.batches[0],
              (std::vector<InputEvent>{E::PointerDown{1, 42, 0, 1, 2, 2}, E::PointerUp{2, 42, 0, 9, 10},
                                       E::PointerMove{1, 42, 0, 7, 8}}));
    // The move is not counted, since nothing waits for its acknowledgement.
    EXPECT_EQ(f.sender.unacked(), 2u);
    EXPECT_FALSE(f.sender.hasPendingMove());

    // Every other kind of draft, with its raw wire values.
    f.now = 50;
    // Events 1 and 2 are not acknowledged yet, so they lead this batch again with their first
    // stamp of 42, while the new ones carry 50.
    f.submit({D::Scroll{1, 2, -3, 4, Phase::began, Phase::mayBegin}, D::Magnify{5, 6, -41, Phase::ended},
              D::Key{VelmoraKey::selectAll, KeyModifiers::control | KeyModifiers::shift, KeyAction::up},
              D::Text{"h\u00E9"}, D::Global{GlobalAction::screenshot}});
    ASSERT_EQ(f.batches.size(), 2u);
    // Names turn into wire numbers here: control with shift is 3, selectAll is 17, key up is 2,
    // and the scroll phases began and mayBegin are 1 and 5.
    const std::vector<InputEvent> expected{E::PointerDown{1, 42, 0, 1, 2, 2},
                                           E::PointerUp{2, 42, 0, 9, 10},
                                           E::Scroll{3, 50, 1, 2, -3, 4, 1, 5},
                                           E::Magnify{4, 50, 5, 6, -41, 3},
                                           E::Key{5, 50, 17, 3, 2},
                                           E::Text{6, 50, "h\u00E9"},
                                           E::Global{7, 50, 8}};
    EXPECT_EQ(f.batches[1], expected);
}

TEST(InputSender, AMoveAloneGoesOnceAndTheTimerNeverRepeatsIt) {
    Fixture f;
    f.submit({D::Move{100, 200}});
    ASSERT_EQ(f.batches.size(), 1u);
    // No reliable event was submitted before it, so the move names number 0.
    EXPECT_EQ(f.batches[0], (std::vector<InputEvent>{E::PointerMove{0, 0, 0, 100, 200}}));
    for (int i = 0; i < 5; ++i) {
        // Each step is longer than the resend interval, so a waiting event would go out again
        // every time.
        f.now += 10;
        f.sender.tick();
    }
    EXPECT_EQ(f.batches.size(), 1u);
    // A flush with nothing to send sends nothing.
    f.sender.flush();
    EXPECT_EQ(f.batches.size(), 1u);
}

// One byte precedes the events, so 85 keys take 1 + 85 x 14 = 1191 and an 86th would make 1205.
// For scrolls, 63 give 1198 and a 64th would make 1217.
TEST(InputSender, BatchesHoldAtMost1200BytesAndStopAtTheFirstEventThatDoesNotFit) {
    struct Case {
        const char* name;
        std::vector<InputDraft> queued;
        std::size_t taken;
        std::size_t bytes;
    };
    auto many = [](std::size_t n, const InputDraft& d) { return std::vector<InputDraft>(n, d); };
    // A hundred small events, a large one, then a small one. The last would still fit after the
    // first hundred, but taking it would let it overtake the text.
    auto globalsThenText = many(100, D::Global{GlobalAction::home});
    const auto tail = many(1, D::Global{GlobalAction::back});
    globalsThenText.push_back(D::Text{std::string(200, 'x')});
    globalsThenText.insert(globalsThenText.end(), tail.begin(), tail.end());
    const std::vector<Case> cases{
        {"keys (14 bytes)", many(300, key()), 85, 1 + 85 * 14},
        {"globals (10 bytes)", many(300, D::Global{GlobalAction::back}), 119, 1 + 119 * 10},
        {"scrolls (19 bytes)", many(300, D::Scroll{}), 63, 1 + 63 * 19},
        {"texts of 200 bytes", many(20, D::Text{std::string(200, 'a')}), 5, 1 + 5 * 210},
        // 1 + 1000 + 210 is too much: the small global behind the text waits too.
        {"a text that does not fit holds back what follows it", globalsThenText, 100, 1 + 100 * 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Queued without a flush in between, so one batch has to choose from the whole queue.
        for (const auto& d : c.queued)
            f.sender.send(d);
        f.sender.flush();
        ASSERT_EQ(f.batches.size(), 1u);
        EXPECT_EQ(f.batches[0].size(), c.taken);
        EXPECT_EQ(f.sizes[0], c.bytes);
        EXPECT_EQ(f.seqsOf(0).front(), 1u);
        // Sending takes nothing out of the queue; an event leaves it when it is acknowledged.
        EXPECT_EQ(f.sender.unacked(), c.queued.size());
    }
}

TEST(InputSender, AMoveTravelsAfterAFullBatchOfReliableEvents) {
    Fixture f;
    for (int i = 0; i < 300; ++i)
        f.sender.send(key());
    f.sender.send(D::Move{1, 1});
    f.sender.flush();
    // 1 + 14 for the move leaves room for 84 keys (1 + 84 x 14 + 14 = 1191).
    ASSERT_EQ(f.batches[0].size(), 85u);
    EXPECT_EQ(f.sizes[0], 1191u);
    // The move names 300, the last key submitted, though this batch carries only keys 1 to 84.
    EXPECT_EQ(f.batches[0].back(), (InputEvent{E::PointerMove{300, 0, 0, 1, 1}}));
}

TEST(InputSender, UnacknowledgedEventsAreResentOnceTheIntervalHasPassed) {
    Fixture f;
    f.now = 0xFFFF'FFFC; // the millisecond count wraps between sends
    f.submit({key()});
    ASSERT_EQ(f.batches.size(), 1u);
    // The count wraps from 0xFFFFFFFC to 3, and unsigned subtraction still gives 7 ms between
    // them.
    f.now += 7;
    f.sender.tick();
    EXPECT_EQ(f.batches.size(), 1u) << "7 ms after the last batch";
    f.now += 1;
    f.sender.tick();
    ASSERT_EQ(f.batches.size(), 2u) << "8 ms after the last batch";
    EXPECT_EQ(f.seqsOf(1), std::vector<std::uint32_t>{1});
    // A batch sent by a submit counts as the last send too.
    f.now += 5;
    // Sent at 9, after the resend at 4. The tick at 14 is 10 ms after that resend but only 5 ms
    // after this batch, so it stays quiet; the tick at 17 sends.
    f.submit({key()});
    f.now += 5;
    f.sender.tick();
    EXPECT_EQ(f.batches.size(), 3u);
    f.now += 3;
    f.sender.tick();
    ASSERT_EQ(f.batches.size(), 4u);
    EXPECT_EQ(f.seqsOf(3), (std::vector<std::uint32_t>{1, 2}));
    // Once acknowledged, nothing is repeated.
    f.sender.onAck({2, 0});
    f.now += 100;
    f.sender.tick();
    EXPECT_EQ(f.batches.size(), 4u);
}

TEST(InputSender, AcknowledgementsRemoveWhatTheyCoverInAnyOrder) {
    struct Case {
        const char* name;
        std::vector<InputAck> acks;
        std::vector<std::uint32_t> left;
    };
    // The bits count up from one past the highest number, so {0, 0b101} removes 1 and 3. In the
    // third case {3, 0b1} covers 1 to 4, which {8, 0} has already removed, and it brings nothing
    // back. Numbers that were not issued have no effect.
    const std::vector<Case> cases{
        // Bit 0 stands for 6, bit 1 for 7.
        {"contiguous 5 and bit 1", {{5, 0b10}}, {6, 8, 9, 10}},
        {"a bitmap only", {{0, 0b101}}, {2, 4, 5, 6, 7, 8, 9, 10}},
        {"an older acknowledgement after a newer one", {{8, 0}, {3, 0b1}}, {9, 10}},
        {"everything", {{10, 0}}, {}},
        {"beyond the last event", {{1'000, 0xFFFF'FFFF}}, {}},
        {"nothing", {{0, 0}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (int i = 0; i < 10; ++i)
            f.sender.send(key());
        for (const auto& ack : c.acks)
            f.sender.onAck(ack);
        // Ten keys take 141 bytes, so one batch shows everything that is left; an empty queue
        // sends no batch.
        f.sender.flush();
        if (c.left.empty()) {
            EXPECT_TRUE(f.batches.empty());
        } else {
            ASSERT_EQ(f.batches.size(), 1u);
            EXPECT_EQ(f.seqsOf(0), c.left);
        }
    }
}

TEST(InputSender, AnEventNoBatchCanCarryIsRefusedAndDoesNotStallLaterInput) {
    Fixture f;
    // One byte over the 200 that a text event can carry. The repeated letter is easy to find in a
    // log line.
    const std::string secret(201, 's');
    f.submit({key(), D::Text{secret}, D::Global{GlobalAction::home}});
    ASSERT_EQ(f.batches.size(), 1u);
    // Refused before it was numbered: the phone sees 1 and 2 and no gap.
    EXPECT_EQ(f.seqsOf(0), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(f.sender.unencodable(), 1u);
    f.sender.onAck({2, 0});
    // Exactly 200 bytes goes through.
    f.submit({D::Text{std::string(200, 'k')}});
    EXPECT_EQ(f.seqsOf(1), std::vector<std::uint32_t>{3});
    // The log gives the size of the refused text; the loop below checks that its content does not
    // appear.
    EXPECT_TRUE(f.logged("I control control.input_refused bytes=201"));
    for (const auto& line : f.log->lines())
        EXPECT_EQ(line.find("sss"), std::string::npos) << line;
}

TEST(InputSender, ASilentPhoneCostsAtMost4096WaitingEventsAndTheOldestStayInOrder) {
    Fixture f;
    // Nothing is acknowledged, so the last ten find the queue full and are turned away, while
    // those already waiting are kept.
    for (std::size_t i = 0; i < InputSender::maxUnacked + 10; ++i)
        f.sender.send(key());
    EXPECT_EQ(f.sender.unacked(), InputSender::maxUnacked);
    EXPECT_EQ(f.sender.overflowed(), 10u);
    // Refused drafts take no number: the next one is 4097, not 4107.
    EXPECT_EQ(f.sender.nextSeq(), InputSender::maxUnacked + 1);
    // One line for the whole run of refusals.
    const auto lines = f.log->lines();
    EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.find("input_overflow") != l.npos; }),
              1);
    EXPECT_TRUE(f.logged("I control control.input_overflow unacked=4096"));

    // The phone wakes up: the oldest events go first, and new ones are numbered on without a gap.
    f.sender.flush();
    EXPECT_EQ(f.seqsOf(0).front(), 1u);
    // Making room ends the run of refusals, which is then logged with its total.
    f.sender.onAck({100, 0});
    EXPECT_TRUE(f.logged("I control control.input_overflow_ended refused=10"));
    f.sender.send(key());
    // 4096 - 100 + 1 = 3997 events wait now, the newest being number 4097.
    EXPECT_EQ(f.sender.unacked(), InputSender::maxUnacked - 100 + 1);
    f.sender.onAck({InputSender::maxUnacked, 0});
    f.sender.flush();
    EXPECT_EQ(f.seqsOf(1), std::vector<std::uint32_t>{InputSender::maxUnacked + 1});
}

TEST(InputSender, AHealthyPhoneNeverMeetsTheBound) {
    // 100,000 events, each batch acknowledged at once: nothing is refused.
    Fixture f;
    for (int i = 0; i < 100'000; ++i) {
        f.sender.send(key());
        f.sender.flush();
        // The previous key is already acknowledged, so the newest batch holds one event and its
        // number covers everything sent.
        f.sender.onAck({f.batches.back().back().seq(), 0});
    }
    EXPECT_EQ(f.sender.overflowed(), 0u);
    EXPECT_EQ(f.sender.unacked(), 0u);
    // Numbers run far past 4096: the bound is on waiting events, not on the total.
    EXPECT_EQ(f.sender.nextSeq(), 100'001u);
}

} // namespace
} // namespace velmora
