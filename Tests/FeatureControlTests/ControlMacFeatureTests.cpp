// The remote-control feature on the test's own executor and the manual clock: input only between
// mirrorLive and mirrorEnded, one batch per submit, the 8 ms resend timer, acknowledgements from the
// side channel, and the availability the phone reports.

#include "FeatureControl/ControlMacFeature.h"

#include "VelmoraProtocol/InputBatchCodec.h"
#include "VelmoraProtocol/RealtimeControl.h"

#include "Support/AsyncTesting.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// Runs the feature on a manual clock and keeps the batches it sends, decoded and in order. The
// send callback holds this, so a Rig must stay where it was built.
struct Rig {
    // Declared before feature so that it is destroyed after it: the feature's clock and sleeper
    // point into h.
    AsyncHarness h;
    struct Sent {
        RtType type;
        std::vector<InputEvent> events;
    };
    std::vector<Sent> sent;
    // The two aliasing pointers own nothing and point at h.clock, so dropping them deletes
    // nothing, and one manual clock serves both time stamps and sleeping.
    std::shared_ptr<ControlMacFeature> feature = ControlMacFeature::create(
        h.executor, {.send =
                         [this](RtType type, ByteView bytes) {
                             auto events = InputBatchCodec::decode(bytes);
                             // A batch that does not decode fails the test and is not recorded;
                             // the assertion leaves only this callback.
                             ASSERT_TRUE(events);
                             sent.push_back({type, *events});
                         },
                     .tickInterval = 8ms,
                     .clock = std::shared_ptr<DeviceClock>(std::shared_ptr<void>{}, &h.clock),
                     .sleeper = std::shared_ptr<Sleeper>(std::shared_ptr<void>{}, &h.clock)});

    // Closing is asynchronous, so it is started and run here, while h and sent still exist.
    ~Rig() {
        h.start([this] { return feature->close(); });
        h.run();
    }

    // Runs the executor after handing over the drafts, so a test can look at sent at once.
    void submit(std::vector<InputDraft> drafts) {
        feature->submit(std::move(drafts));
        h.run();
    }
    // Acknowledges every number up to highest, plus those the bitmap marks above it.
    void ack(std::uint32_t highest, std::uint32_t bitmap = 0) {
        feature->onRealtime(RtType::inputAck, InputAck{highest, bitmap}.encode());
        h.run();
    }
    // Asking for a batch that was not sent throws and fails the test instead of reading past the
    // end.
    std::vector<std::uint32_t> seqs(std::size_t i) const {
        std::vector<std::uint32_t> out;
        for (const auto& e : sent.at(i).events)
            out.push_back(e.seq());
        return out;
    }
};

InputDraft key() {
    return InputDraft::Key{VelmoraKey::tab, {}, KeyAction::down};
}

} // namespace

TEST(ControlMacFeature, InputFlowsOnlyWhileMirroringIsLive) {
    Rig rig;
    rig.submit({key()});
    EXPECT_TRUE(rig.sent.empty()) << "dropped before mirroring is live";

    rig.feature->mirrorLive();
    rig.h.advance(3ms);
    rig.submit({key(), InputDraft::Global{GlobalAction::back}});
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].type, RtType::inputBatch);
    // The key dropped earlier used up no number.
    EXPECT_EQ(rig.seqs(0), (std::vector<std::uint32_t>{1, 2}));
    // Time stamps count from mirrorLive.
    EXPECT_EQ(rig.sent[0].events[0].tMs(), 3u);

    rig.feature->mirrorEnded();
    rig.h.run();
    rig.submit({key()});
    // Twelve 8 ms intervals pass, enough to expose a timer or a waiting event that outlived the
    // session.
    rig.h.advance(100ms);
    EXPECT_EQ(rig.sent.size(), 1u) << "nothing sent, nothing resent after mirrorEnded";

    // A new mirroring session numbers from 1 again; the old unacknowledged events are gone.
    rig.feature->mirrorLive();
    rig.submit({key()});
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(rig.seqs(1), std::vector<std::uint32_t>{1});
    // The clock stands at 103 ms by now, so a stamp of 0 shows that the count began again.
    EXPECT_EQ(rig.sent[1].events[0].tMs(), 0u);
}

TEST(ControlMacFeature, TheTimerResendsEvery8MsUntilAcknowledged) {
    Rig rig;
    rig.feature->mirrorLive();
    // The timer has to be waiting before the clock moves, or the 8 ms would not count from
    // mirrorLive.
    rig.h.run();
    rig.submit({key()});
    rig.h.advance(7ms);
    EXPECT_EQ(rig.sent.size(), 1u);
    rig.h.advance(1ms); // the first tick, 8 ms after mirrorLive
    ASSERT_EQ(rig.sent.size(), 2u);
    // Two steps of one interval each bring one resend each, from 2 batches to 4.
    rig.h.advance(8ms);
    rig.h.advance(8ms);
    EXPECT_EQ(rig.sent.size(), 4u);
    rig.ack(1);
    rig.h.advance(80ms);
    EXPECT_EQ(rig.sent.size(), 4u);
    // Restarting while live starts a fresh stream with its own timer.
    rig.feature->mirrorLive();
    // The second call replaces the stream of the first; the key below is number 1 and is resent
    // once after 8 ms.
    rig.feature->mirrorLive();
    rig.h.run();
    rig.submit({key()});
    ASSERT_EQ(rig.sent.size(), 5u);
    EXPECT_EQ(rig.seqs(4), std::vector<std::uint32_t>{1});
    rig.h.advance(8ms);
    EXPECT_EQ(rig.sent.size(), 6u);
}

TEST(ControlMacFeature, OnlyWellFormedAcknowledgementsCount) {
    Rig rig;
    rig.feature->mirrorLive();
    rig.submit({key(), key(), key()});
    // Highest 3 covers all three keys, so only its type or length can keep a case below from
    // counting.
    const auto ack = InputAck{3, 0}.encode();
    struct Case {
        const char* name;
        RtType type;
        Bytes payload;
    };
    const std::vector<Case> ignored{
        {"another type", RtType::rtFeedback, ack},
        {"seven bytes", RtType::inputAck, Bytes(ack.begin(), ack.begin() + 7)},
        {"empty", RtType::inputAck, {}},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.name);
        rig.feature->onRealtime(c.type, c.payload);
        rig.h.advance(8ms);
        EXPECT_EQ(rig.seqs(rig.sent.size() - 1), (std::vector<std::uint32_t>{1, 2, 3}));
    }
    // Bytes after the eight are ignored.
    auto longer = ack;
    longer.push_back(0xFF);
    rig.feature->onRealtime(RtType::inputAck, longer);
    rig.h.run();
    // Counted after the acknowledgement has been handled; the 50 ms that follow hold six intervals
    // without a resend.
    const auto before = rig.sent.size();
    rig.h.advance(50ms);
    EXPECT_EQ(rig.sent.size(), before);
}

TEST(ControlMacFeature, ControlStateNoticesPublishTheAvailability) {
    Rig rig;
    MacRouter router;
    rig.feature->registerOn(router);
    std::vector<ControlAvailability> seen;
    rig.h.start([&]() -> Awaitable<void> {
        // The stream starts with the value in force, so seen begins with unknown before any notice
        // arrives. An empty value from next ends the loop.
        auto stream = rig.feature->availabilityUpdates();
        while (auto value = co_await stream.next())
            seen.push_back(*value);
    });
    // The collector has to be listening before the first dispatch, or it could miss a value.
    rig.h.run();
    struct Case {
        // A plain int, so that the table can also hold 77, which must publish unknown.
        int wire;
        ControlAvailability published;
    };
    const std::vector<Case> cases{{1, ControlAvailability::available},
                                  {2, ControlAvailability::accessibilityOff},
                                  {3, ControlAvailability::restrictedSettings},
                                  {4, ControlAvailability::advancedProtection},
                                  {5, ControlAvailability::disabledByUser},
                                  {0, ControlAvailability::unknown},
                                  {77, ControlAvailability::unknown}};
    // Seven notices give eight values: 0 and 77 both publish unknown, and the repeat is not
    // dropped.
    std::vector<ControlAvailability> expected{ControlAvailability::unknown};
    for (const auto& c : cases) {
        VLEnvelope notice;
        notice.mutable_control_state()->set_availability(static_cast<v1::ControlState::Availability>(c.wire));
        rig.h.start([&router, notice]() -> Awaitable<void> { co_await router.dispatch(notice, nullptr); });
        rig.h.run();
        expected.push_back(c.published);
        EXPECT_EQ(rig.feature->availability(), c.published) << c.wire;
    }
    EXPECT_EQ(seen, expected);

    // Other bodies are left for the next handler.
    bool offeredOn = false;
    // Registered after the feature, so the message gets here only if the feature's handler passes
    // it on.
    router.registerHandler([&](const VLEnvelope&, std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
        offeredOn = true;
        co_return true;
    });
    VLEnvelope other;
    // Calling the mutable accessor is enough to select this body; its fields stay at their
    // defaults.
    other.mutable_mirror_stopped();
    rig.h.start([&router, other]() -> Awaitable<void> { co_await router.dispatch(other, nullptr); });
    rig.h.run();
    EXPECT_TRUE(offeredOn);
    // Mirroring coming and going does not reset it.
    rig.feature->mirrorLive();
    rig.feature->mirrorEnded();
    rig.h.run();
    EXPECT_EQ(rig.feature->availability(), ControlAvailability::unknown);
}
