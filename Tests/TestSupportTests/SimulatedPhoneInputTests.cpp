/*
 * Feeds encoded input batches to the simulated phone and checks what it applies and how it
 * acknowledges. The helpers build events, encode them into a batch and decode the acknowledgements
 * that receive returns. Reliable events are applied in sequence order, with early ones kept until
 * the gap closes, while pointer moves are applied at once or skipped. A policy decides whether an
 * acknowledgement is sent, dropped or held back, which does not change what is applied.
 */
#include "Support/SimulatedPhoneInput.h"

#include "VelmoraProtocol/InputBatchCodec.h"

#include <gtest/gtest.h>

#include <vector>

using namespace velmora;
using namespace velmora::test;

namespace {

using Fate = SimulatedPhoneInput::AckFate;

InputEvent keyEvent(std::uint32_t seq) {
    return InputEvent::Key{seq, seq * 10, static_cast<std::uint16_t>(VelmoraKey::enter), 0, 1};
}

// seq names the reliable event the move follows; it is not a number of the move's own.
InputEvent moveEvent(std::uint32_t seq, std::uint32_t tMs, std::uint16_t x) {
    return InputEvent::PointerMove{seq, tMs, 0, x, 7};
}

// A failed encoding is reported but does not stop the test, which goes on with an empty batch.
Bytes batch(std::vector<InputEvent> events) {
    auto encoded = InputBatchCodec::encode(events);
    EXPECT_TRUE(encoded.has_value());
    return encoded.value_or(Bytes{});
}

Bytes keys(std::initializer_list<std::uint32_t> seqs) {
    std::vector<InputEvent> events;
    for (const auto seq : seqs)
        events.push_back(keyEvent(seq));
    return batch(std::move(events));
}

InputAck decoded(const Bytes& payload) {
    const auto ack = InputAck::decode(payload);
    EXPECT_TRUE(ack.has_value());
    return ack.value_or(InputAck{});
}

std::vector<std::uint32_t> appliedSeqs(const SimulatedPhoneInput& phone) {
    std::vector<std::uint32_t> seqs;
    for (const auto& event : phone.applied())
        seqs.push_back(event.seq());
    return seqs;
}

// n counts acknowledgements from 0; those past the end of the script are sent.
SimulatedPhoneInput::AckPolicy scripted(std::vector<Fate> fates) {
    return [fates = std::move(fates)](std::uint64_t n) { return n < fates.size() ? fates[n] : Fate::send; };
}

TEST(SimulatedPhoneInput, AppliesReliableEventsOnceInOrderAndAcknowledgesEachBatch) {
    struct Step {
        Bytes batch;
        InputAck ack;
        std::vector<std::uint32_t> applied;
    };
    SimulatedPhoneInput phone;
    // Bit i of the bitmap stands for the event i + 1 after the highest contiguous one. With
    // nothing contiguous, 3 and 4 are bits 2 and 3; once 4 is reached, 36 is bit 31 and 37 no
    // longer fits.
    const std::vector<Step> steps{
        {keys({3, 4}), {0, 0b1100}, {}},              // ahead of 1 and 2: kept, marked in the bitmap
        {keys({1}), {1, 0b0110}, {1}},                // 3 and 4 are now bits 1 and 2
        {keys({1, 3}), {1, 0b0110}, {1}},             // both again
        {keys({2, 36}), {4, 1u << 31}, {1, 2, 3, 4}}, // 36 is the last bit of the bitmap
        {keys({37}), {4, 1u << 31}, {1, 2, 3, 4}},    // kept, but beyond the bitmap
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto out = phone.receive(steps[i].batch);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(decoded(out[0]), steps[i].ack);
        EXPECT_EQ(appliedSeqs(phone), steps[i].applied);
    }
    // The repeated 1 was already applied and the repeated 3 only kept; both count.
    EXPECT_EQ(phone.duplicates(), 2u);
    EXPECT_EQ(phone.batches(), 5u);
}

TEST(SimulatedPhoneInput, MovesFollowTheReliableEventsBeforeThem) {
    SimulatedPhoneInput phone;
    // A move that names event 2 while 2 has not arrived, then a move older than one applied.
    phone.receive(batch({keyEvent(1), moveEvent(1, 5, 100)}));
    phone.receive(batch({moveEvent(2, 6, 200)}));
    phone.receive(batch({keyEvent(2), moveEvent(2, 9, 300)}));
    phone.receive(batch({moveEvent(2, 8, 400)}));
    phone.receive(batch({moveEvent(0, 9, 500)}));
    std::vector<std::uint16_t> xs;
    for (const auto& move : phone.moves())
        xs.push_back(move.x);
    // 200 is skipped because event 2 is missing, and is not applied later when 2 comes. 400 is
    // skipped because its time, 8, is before the 9 already applied. 500 has an equal time, which
    // is not older, so it is applied.
    EXPECT_EQ(xs, (std::vector<std::uint16_t>{100, 300, 500}));
    EXPECT_EQ(phone.movesSkipped(), 2u);
    EXPECT_EQ(appliedSeqs(phone), (std::vector<std::uint32_t>{1, 2}));
}

TEST(SimulatedPhoneInput, MalformedBatchesAreCountedAndNotAcknowledged) {
    SimulatedPhoneInput phone;
    for (const Bytes& bad : {Bytes{}, Bytes{1, 6, 0, 0}, Bytes{1, 9, 0, 0, 0, 1, 0, 0, 0, 0}})
        EXPECT_TRUE(phone.receive(bad).empty());
    EXPECT_EQ(phone.malformedBatches(), 3u);
    EXPECT_EQ(phone.batches(), 0u);
    EXPECT_TRUE(phone.applied().empty());
}

TEST(SimulatedPhoneInput, DropsAndHoldsBackAcknowledgements) {
    SimulatedPhoneInput phone(
        scripted({Fate::drop, Fate::holdBack, Fate::send, Fate::holdBack, Fate::holdBack}));
    EXPECT_TRUE(phone.receive(keys({1})).empty());
    EXPECT_TRUE(phone.receive(keys({2})).empty());
    auto out = phone.receive(keys({3}));
    ASSERT_EQ(out.size(), 2u); // this batch's acknowledgement, then the one held back
    EXPECT_EQ(decoded(out[0]).highestContiguousSeq, 3u);
    // A held-back acknowledgement keeps the state of its own batch, so it still says 2 although 3
    // has been applied.
    EXPECT_EQ(decoded(out[1]).highestContiguousSeq, 2u);

    EXPECT_TRUE(phone.receive(keys({4})).empty());
    out = phone.receive(keys({5})); // a second hold-back lets the first one go
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(decoded(out[0]).highestContiguousSeq, 4u);
    out = phone.releaseHeldBack();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(decoded(out[0]).highestContiguousSeq, 5u);
    EXPECT_TRUE(phone.releaseHeldBack().empty());
    EXPECT_EQ(phone.acksDropped(), 1u);
    // Sent in the order 3, 2, 4, 5; the one for the first batch was dropped.
    EXPECT_EQ(phone.acksSent(), 4u);
}

TEST(SimulatedPhoneInput, RandomFatesAreSeeded) {
    auto fates = [](std::uint64_t seed) {
        auto policy = SimulatedPhoneInput::randomFates(0.3, 0.2, seed);
        std::vector<Fate> out;
        for (std::uint64_t n = 0; n < 10'000; ++n)
            out.push_back(policy(n));
        return out;
    };
    const auto first = fates(7);
    EXPECT_EQ(first, fates(7));
    EXPECT_NE(first, fates(8));
    const auto dropped = std::count(first.begin(), first.end(), Fate::drop);
    const auto held = std::count(first.begin(), first.end(), Fate::holdBack);
    EXPECT_NEAR(dropped / 10'000.0, 0.3, 0.02);
    // Holding back applies only to acknowledgements that were not dropped, so its share is 0.7 *
    // 0.2 = 0.14.
    EXPECT_NEAR(held / 10'000.0, 0.7 * 0.2, 0.02);
}

TEST(SimulatedPhoneInput, KeepsNoEventsBeyondItsWindow) {
    SimulatedPhoneInput phone;
    // With nothing applied yet, the window reaches exactly to sequence number window: that event
    // is kept and the one after it is not.
    phone.receive(keys({SimulatedPhoneInput::window, SimulatedPhoneInput::window + 1}));
    phone.receive(keys({0xFFFFFFFFu}));
    for (std::uint32_t seq = 1; seq < SimulatedPhoneInput::window; ++seq)
        phone.receive(keys({seq}));
    // Filling the gap up to window - 1 also releases the kept event. Had window + 1 been kept, the
    // count would end one higher.
    EXPECT_EQ(phone.ack().highestContiguousSeq, SimulatedPhoneInput::window);
    EXPECT_EQ(phone.applied().size(), SimulatedPhoneInput::window);
}

} // namespace
