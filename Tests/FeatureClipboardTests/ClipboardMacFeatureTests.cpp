#include "FeatureClipboard/ClipboardMacFeature.h"

#include "ClipboardTesting.h"

#include "Support/HeapUsage.h"
#include "Support/PhoneSessionRig.h"
#include "Support/SimulatedPhoneClipboard.h"

#include "VelmoraCore/RecordingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

struct Written {
    ClipContent content;
    bool sensitive;
};

struct ClipboardRig : PhoneSessionRig {
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
    std::vector<Written> written;
    // While set, the owner's write waits for it (holds the worker).
    std::optional<Promise<void>> writeGate;
    std::shared_ptr<ClipboardMacFeature> feature;
    std::shared_ptr<SimulatedPhoneClipboard> peer;
    std::vector<ClipboardMacFeature::Status> statuses;
    // What the feature asked to keep of each phone clip it wrote.
    std::vector<AppliedPhoneClip> remembered;
    Task statusWatcher;

    explicit ClipboardRig(ClipSettings settings = {}, bool installPeer = true,
                          std::optional<AppliedPhoneClip> applied = std::nullopt) {
        ClipboardMacFeature::Dependencies options;
        options.deviceID = "mac-device";
        options.pasteboard = pasteboard;
        options.write = [this](ClipContent content, bool sensitive) -> Awaitable<void> {
            if (writeGate) {
                auto gate = *writeGate;
                co_await gate.value();
            }
            written.push_back({content, sensitive});
            pasteboard->put(content, {"public.utf8-plain-text", "app.velmora.origin"});
            co_return;
        };
        options.clock = &h.clock;
        options.monotonicMs = [this] {
            return static_cast<std::int64_t>(h.clock.monotonicNanos() / 1'000'000);
        };
        options.wallMicros = [this] { return h.clock.wallMillis() * 1000; };
        options.settings = settings;
        options.log = RedactingLogger(sink, "test").child("clip");
        options.applied = std::move(applied);
        options.remember = [this](AppliedPhoneClip clip) -> Awaitable<void> {
            remembered.push_back(std::move(clip));
            co_return;
        };
        feature = ClipboardMacFeature::create(h.executor, options);
        feature->registerOn(*router);
        peer = SimulatedPhoneClipboard::make(
            h.executor, [this] { return phone; }, [this] { return phoneBulk(VLBulkAttach::CLIPBOARD); });
        if (installPeer) installPhonePeers(*phone, {peer});
        auto updates = std::make_shared<AsyncStream<ClipboardMacFeature::Status>>(feature->statusUpdates());
        statusWatcher = Task::spawn(h.executor, [this, updates]() -> Awaitable<void> {
            while (auto status = co_await updates->next())
                statuses.push_back(*status);
        });
        h.run();
    }
    ~ClipboardRig() {
        peer->stop();
        h.start([f = feature]() { return f->close(); });
        h.run();
        statusWatcher.cancel();
        h.run();
    }

    std::shared_ptr<PhoneSession> connect() {
        auto session = startSession();
        h.start([this, session]() { return feature->sessionStarted(session); });
        h.run();
        return session;
    }

    std::vector<std::string> lines(std::string_view event) const {
        std::vector<std::string> found;
        for (auto& line : sink->lines())
            if (line.find(std::string(" test.clip ") + std::string(event) + "") != std::string::npos &&
                (line.size() == line.find(event) + event.size() ||
                 line[line.find(event) + event.size()] == ' '))
                found.push_back(line);
        return found;
    }
    std::size_t pushesSent() const { return sent(VLEnvelope::kClipPush).size(); }
};

} // namespace

TEST(ClipboardMacFeature, SessionStartOpensTheBulkChannelAnnouncesTheStateAndStartsPolling) {
    ClipboardRig rig;
    rig.connect();
    EXPECT_EQ(rig.dialer->endpoints.count(VLBulkAttach::CLIPBOARD), 1u);
    const auto resyncs = rig.sent(VLEnvelope::kFeatureResync);
    ASSERT_EQ(resyncs.size(), 1u);
    EXPECT_FALSE(resyncs[0].feature_resync().want_notification_snapshot());
    EXPECT_TRUE(resyncs[0].feature_resync().has_mac_clip_state());
    EXPECT_FALSE(resyncs[0].feature_resync().has_files_anchor());
    EXPECT_EQ(rig.lines("clip.resync_sent"),
              std::vector<std::string>{"I test.clip clip.resync_sent order=0 bulk=true"});
    auto watching = rig.h.start([&] { return rig.feature->isWatching(); });
    rig.h.run();
    EXPECT_TRUE(*watching->value);
}

TEST(ClipboardMacFeature, WithoutABulkChannelTheSessionStillStartsAndImagesAreDropped) {
    ClipboardRig rig;
    rig.dialer->refuse = true;
    rig.connect();
    EXPECT_EQ(rig.lines("clip.resync_sent"),
              std::vector<std::string>{"I test.clip clip.resync_sent order=0 bulk=false"});
    rig.pasteboard->put(ClipContent{{Rep{ClipKind::png, Bytes(10, 7)}}});
    rig.h.advance(1s);
    EXPECT_EQ(rig.lines("clip.local").size(), 1u);
    EXPECT_EQ(rig.pushesSent(), 0u);
    EXPECT_TRUE(rig.lines("clip.sent").empty());
}

TEST(ClipboardMacFeature, ALocalTextIsDebouncedSentOnceAndNotAgain) {
    ClipboardRig rig;
    rig.connect();
    rig.pasteboard->put(textClip("hello"));
    rig.h.advance(250ms);
    EXPECT_EQ(rig.lines("clip.local"),
              std::vector<std::string>{"I test.clip clip.local reps=1 bytes=5 outcome=queued"});
    EXPECT_EQ(rig.pushesSent(), 0u);
    rig.h.advance(150ms);
    ASSERT_EQ(rig.pushesSent(), 1u);
    EXPECT_EQ(
        rig.lines("clip.sent"),
        std::vector<std::string>{
            "I test.clip clip.sent reps=1 bytes=5 order=1 sensitive=false delivered=true applied=true"});
    ASSERT_TRUE(rig.peer->current());
    EXPECT_EQ(rig.peer->current()->reps[0].second, toBytes("hello"));

    rig.pasteboard->put(textClip("hello"));
    rig.h.advance(1s);
    EXPECT_EQ(rig.lines("clip.local").back(), "I test.clip clip.local reps=1 bytes=5 outcome=current");
    EXPECT_EQ(rig.pushesSent(), 1u);
}

TEST(ClipboardMacFeature, NoPollingWithoutASessionAndTheNextSessionReportsTheCopy) {
    ClipboardRig rig;
    rig.pasteboard->put(textClip("early"));
    rig.h.advance(2s);
    EXPECT_TRUE(rig.lines("clip.local").empty());
    rig.connect();
    rig.h.advance(500ms);
    EXPECT_EQ(rig.pushesSent(), 1u);
}

TEST(ClipboardMacFeature, AConcealedCopyNeverLeavesAndNeitherDoesSendNow) {
    ClipboardRig rig;
    rig.connect();
    rig.pasteboard->put(textClip("secret"), {"org.nspasteboard.ConcealedType"});
    rig.h.advance(1s);
    EXPECT_EQ(rig.lines("clip.local"), std::vector<std::string>{"I test.clip clip.local outcome=concealed"});
    rig.h.start([&] { return rig.feature->sendNow(); });
    rig.h.advance(1s);
    EXPECT_EQ(rig.pushesSent(), 0u);
    for (const auto& line : rig.sink->lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST(ClipboardMacFeature, SendNowSendsAtOnceWithoutALocalLineAndTheWatcherThenFindsItCurrent) {
    ClipboardRig rig;
    rig.connect();
    rig.h.start([&] { return rig.feature->sendNow(); }); // nothing on the clipboard
    rig.h.run();
    EXPECT_EQ(rig.pushesSent(), 0u);
    rig.pasteboard->put(textClip("now"));
    rig.h.start([&] { return rig.feature->sendNow(); });
    rig.h.run();
    EXPECT_EQ(rig.pushesSent(), 1u);
    EXPECT_TRUE(rig.lines("clip.local").empty());
    rig.h.advance(1s);
    EXPECT_EQ(rig.lines("clip.local"),
              std::vector<std::string>{"I test.clip clip.local reps=1 bytes=3 outcome=current"});
    EXPECT_EQ(rig.pushesSent(), 1u);
}

TEST(ClipboardMacFeature, ApprovalIsAskedOnceAndResolvedByTheUser) {
    ClipboardRig rig;
    rig.connect();
    rig.pasteboard->setAccess(0);
    rig.pasteboard->put(textClip("a"));
    rig.h.advance(300ms);
    EXPECT_EQ(rig.lines("clip.needs_approval"), std::vector<std::string>{"W test.clip clip.needs_approval"});
    ASSERT_FALSE(rig.statuses.empty());
    EXPECT_TRUE(rig.statuses.back().needsPasteboardApproval);
    const auto published = rig.statuses.size();
    rig.pasteboard->put(textClip("b"));
    rig.h.advance(300ms);
    EXPECT_EQ(rig.lines("clip.needs_approval").size(), 1u);
    EXPECT_EQ(rig.statuses.size(), published);
    rig.h.start([&] { return rig.feature->approvalResolved(); });
    rig.h.run();
    EXPECT_FALSE(rig.statuses.back().needsPasteboardApproval);
    rig.pasteboard->put(textClip("c"));
    rig.h.advance(300ms);
    EXPECT_EQ(rig.lines("clip.needs_approval").size(), 2u);
}

TEST(ClipboardMacFeature, APushThatTimesOutIsLoggedUndeliveredAndNotRepeated) {
    ClipboardRig rig(ClipSettings{}, false);
    rig.phone->on(VLEnvelope::kClipPush, [](const VLEnvelope&) { return PhoneAction::ignore(); });
    rig.connect();
    rig.pasteboard->put(textClip("lost"));
    rig.h.advance(400ms);
    EXPECT_TRUE(rig.lines("clip.sent").empty());
    rig.h.advance(10s);
    EXPECT_EQ(
        rig.lines("clip.sent"),
        std::vector<std::string>{
            "I test.clip clip.sent reps=1 bytes=4 order=1 sensitive=false delivered=false applied=false"});
    rig.h.advance(30s);
    EXPECT_EQ(rig.pushesSent(), 1u);
}

TEST(ClipboardMacFeature, ALocalImageTravelsOnTheBulkChannelBeforeThePush) {
    ClipboardRig rig;
    rig.connect();
    Bytes png(300'000);
    for (std::size_t i = 0; i < png.size(); ++i)
        png[i] = static_cast<std::uint8_t>(i * 31);
    rig.pasteboard->put(ClipContent{{Rep{ClipKind::png, png}}});
    rig.h.advance(500ms);
    ASSERT_TRUE(rig.peer->current());
    EXPECT_EQ(rig.peer->current()->reps[0].second, png);
    EXPECT_EQ(rig.sent(VLEnvelope::kClipPush)[0].clip_push().representations(0).bulk_transfer_id(), 1u);
}

TEST(ClipboardMacFeature, PhoneTextIsWrittenAcknowledgedAndRecordedAmongFiveRecentClips) {
    ClipboardRig rig;
    rig.connect();
    for (int i = 1; i <= 6; ++i) {
        auto ack = rig.h.start([&, i] {
            return rig.peer->copy({{VLClipRepresentation::PLAIN_TEXT, toBytes("phone " + std::to_string(i))}},
                                  i);
        });
        rig.h.run();
        ASSERT_TRUE(ack->value && *ack->value) << i;
        EXPECT_TRUE((*ack->value)->applied());
        EXPECT_EQ((*ack->value)->content_hash(), asText(textClip("phone " + std::to_string(i)).hash()));
    }
    ASSERT_EQ(rig.written.size(), 6u);
    EXPECT_FALSE(rig.written.back().sensitive);
    EXPECT_EQ(rig.written.back().content, textClip("phone 6"));
    const auto& recent = rig.statuses.back().recent;
    ASSERT_EQ(recent.size(), 5u);
    EXPECT_EQ(recent.front().content, textClip("phone 6"));
    EXPECT_EQ(recent.back().content, textClip("phone 2"));
    EXPECT_EQ(recent.front().id.size(), 36u);
    EXPECT_NE(recent.front().id, recent.back().id);
    // Six clips within the line's interval: the first is written, the others counted.
    EXPECT_EQ(rig.lines("clip.received"),
              std::vector<std::string>{
                  "I test.clip clip.received reps=1 order=1 sensitive=false applied=true superseded=false"});
    // The watcher was rebuilt after the write: the written clip is not sent back.
    rig.h.advance(1s);
    EXPECT_EQ(rig.pushesSent(), 0u);
}

TEST(ClipboardMacFeature, ASensitivePhoneClipIsWrittenButNotRecorded) {
    ClipboardRig rig;
    rig.connect();
    const auto published = rig.statuses.size();
    auto ack = rig.h.start([&] {
        return rig.peer->copy({{VLClipRepresentation::PLAIN_TEXT, toBytes("pin")}}, 1, true);
    });
    rig.h.run();
    ASSERT_TRUE(ack->value && *ack->value);
    EXPECT_TRUE((*ack->value)->applied());
    ASSERT_EQ(rig.written.size(), 1u);
    EXPECT_TRUE(rig.written[0].sensitive);
    EXPECT_EQ(rig.statuses.size(), published);
}

// A phone clip is written once: a later run of the program, told which clip it wrote last, takes that
// clip as current when the phone pushes it again (the phone still holds it) and acknowledges it
// without writing it; any other clip is written. The phone of each run stamps its first copy alike
// (device, counter 1, order 1, the same time), as a phone that still holds the clip pushes it again.
TEST(ClipboardMacFeature, APhoneClipIsWrittenOnceAcrossRuns) {
    std::optional<AppliedPhoneClip> kept;
    {
        ClipboardRig first;
        first.connect();
        auto ack = first.h.start([&] {
            return first.peer->copy({{VLClipRepresentation::PLAIN_TEXT, toBytes("pin 1234")}}, 7, true);
        });
        first.h.run();
        ASSERT_TRUE(ack->value && *ack->value);
        EXPECT_TRUE((*ack->value)->applied());
        ASSERT_EQ(first.written.size(), 1u);
        ASSERT_EQ(first.remembered.size(), 1u);
        kept = first.remembered[0];
        EXPECT_EQ(kept->originDeviceID, "phone-device");
        EXPECT_EQ(kept->createdAtUs, 7);
    }
    struct Case {
        const char* name;
        const char* text;
        std::int64_t createdAtUs;
        bool written;
    };
    for (const Case& c :
         {Case{"the same clip again", "pin 1234", 7, false}, Case{"another clip", "pin 5678", 8, true}}) {
        SCOPED_TRACE(c.name);
        ClipboardRig next({}, true, kept);
        next.connect();
        auto ack = next.h.start([&] {
            return next.peer->copy({{VLClipRepresentation::PLAIN_TEXT, toBytes(c.text)}}, c.createdAtUs,
                                   true);
        });
        next.h.run();
        ASSERT_TRUE(ack->value && *ack->value);
        EXPECT_TRUE((*ack->value)->applied());
        EXPECT_EQ(next.written.size(), c.written ? 1u : 0u);
        EXPECT_EQ(next.remembered.size(), c.written ? 1u : 0u);
        // Either way the clip is this computer's current one: the next session says it holds it.
        auto continuity = next.h.start([&] { return next.feature->continuity(); });
        next.h.run();
        ASSERT_TRUE(continuity->value);
        const auto& current = (*continuity->value)->engine.current();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->meta.created_at_us(), c.createdAtUs);
        EXPECT_EQ((*continuity->value)->applied, c.written ? next.remembered[0] : *kept);
    }
}

TEST(ClipboardMacFeature, APhoneImageComesWholeOverTheBulkChannel) {
    ClipboardRig rig;
    rig.connect();
    Bytes png(2'500'000, 0x5a);
    png[12345] = 1;
    auto ack = rig.h.start([&] {
        return rig.peer->copy(
            {{VLClipRepresentation::PLAIN_TEXT, toBytes("caption")}, {VLClipRepresentation::PNG, png}}, 1);
    });
    rig.h.run();
    ASSERT_TRUE(ack->value && *ack->value);
    EXPECT_TRUE((*ack->value)->applied());
    ASSERT_EQ(rig.written.size(), 1u);
    EXPECT_EQ(rig.written[0].content,
              (ClipContent{{Rep{ClipKind::plainText, toBytes("caption")}, Rep{ClipKind::png, png}}}));
    EXPECT_EQ(rig.statuses.back().recent.front().preview(), "caption");
}

TEST(ClipboardMacFeature, APhoneImageWithoutABulkChannelIsRefused) {
    ClipboardRig rig;
    rig.dialer->refuse = true;
    rig.connect();
    auto ack = rig.h.start([&] { return rig.peer->copyWithMissingBlob(1); });
    rig.h.run();
    ASSERT_TRUE(ack->value && *ack->value);
    EXPECT_FALSE((*ack->value)->applied());
    EXPECT_TRUE(rig.written.empty());
    EXPECT_EQ(rig.lines("clip.received").back(),
              "I test.clip clip.received reps=1 order=1 sensitive=false applied=false superseded=false");
}

TEST(ClipboardMacFeature, ABlobThatNeverComesTimesOutWithoutHoldingUpThePhonesOtherEnvelopes) {
    ClipboardRig rig;
    rig.connect();
    auto ack = rig.h.start([&] { return rig.peer->copyWithMissingBlob(1); });
    rig.h.run();
    EXPECT_FALSE(ack->done);
    // The session reads on: a clock-sync request is answered while the blob is still awaited.
    VLEnvelope sync;
    sync.mutable_clock_sync_request()->set_t0_us(5);
    auto answered = rig.h.start([&] { return rig.phone->request(sync); });
    rig.h.run();
    EXPECT_TRUE(answered->succeeded());
    rig.h.advance(29s);
    EXPECT_FALSE(ack->done);
    rig.h.advance(2s);
    ASSERT_TRUE(ack->value && *ack->value);
    EXPECT_FALSE((*ack->value)->applied());
    EXPECT_EQ(rig.lines("clip.blob_failed"),
              std::vector<std::string>{"W test.clip clip.blob_failed transfer=2 reason=timed_out"});
    // The placeholder clip is never pushed back when the phone announces no clip.
    VLEnvelope state;
    state.mutable_clip_state();
    rig.phoneSends(state);
    EXPECT_EQ(rig.pushesSent(), 0u);
}

TEST(ClipboardMacFeature, APushThatLosesIsAcknowledgedUnappliedAndSuperseded) {
    ClipboardRig rig;
    rig.connect();
    rig.pasteboard->put(textClip("mine"));
    rig.h.advance(500ms); // order 1 here
    VLEnvelope push;
    auto& meta = *push.mutable_clip_push()->mutable_meta();
    meta.set_order(1);
    meta.set_origin_device_id("a"); // sorts before "mac-device"
    meta.set_content_hash("h");
    auto* rep = push.mutable_clip_push()->add_representations();
    rep->set_kind(VLClipRepresentation::PLAIN_TEXT);
    rep->set_inline_bytes("old");
    auto reply = rig.h.start([&] { return rig.phone->request(push); });
    rig.h.run();
    ASSERT_TRUE(reply->succeeded());
    EXPECT_FALSE(reply->value->clip_ack().applied());
    EXPECT_EQ(reply->value->clip_ack().content_hash(), "h");
    EXPECT_EQ(rig.lines("clip.received").back(),
              "I test.clip clip.received reps=1 order=1 sensitive=false applied=false superseded=true");
}

TEST(ClipboardMacFeature, TheHandlerClaimsOnlyClipStateAndClipPush) {
    ClipboardRig rig;
    std::vector<int> passedOn;
    rig.router->registerHandler(
        [&](const VLEnvelope& envelope, std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
            passedOn.push_back(envelope.body_case());
            co_return true;
        });
    rig.connect();
    VLEnvelope ack;
    ack.mutable_clip_ack()->set_applied(true);
    rig.phoneSends(ack);
    VLEnvelope state;
    state.mutable_clip_state();
    rig.phoneSends(state);
    EXPECT_EQ(passedOn, std::vector<int>{VLEnvelope::kClipAck});
}

TEST(ClipboardMacFeature, ThePhonesStateIsLoggedAndAnOlderOneGetsTheCurrentClip) {
    ClipboardRig rig;
    rig.connect();
    rig.pasteboard->put(textClip("mine"));
    rig.h.advance(500ms);
    ASSERT_EQ(rig.pushesSent(), 1u);
    VLEnvelope withheld;
    withheld.mutable_clip_state()->mutable_current()->set_order(1);
    withheld.mutable_clip_state()->mutable_current()->set_origin_device_id("zzz");
    // Each state a while after the one before: the line is written at most once an interval.
    rig.h.advance(RateLimitedLog::defaultInterval);
    rig.phoneSends(withheld);
    EXPECT_EQ(rig.lines("clip.resync").back(),
              "I test.clip clip.resync peerOrder=1 peerWithheld=true order=1 pushed=false");
    VLEnvelope none;
    none.mutable_clip_state();
    rig.h.advance(RateLimitedLog::defaultInterval);
    rig.phoneSends(none);
    EXPECT_EQ(rig.lines("clip.resync").back(),
              "I test.clip clip.resync peerOrder=0 peerWithheld=false order=1 pushed=true");
    EXPECT_EQ(rig.pushesSent(), 2u);
}

TEST(ClipboardMacFeature, UpdateStopsSendingAndPublishesTheSettings) {
    ClipboardRig rig;
    rig.connect();
    ClipSettings off;
    off.macToPhone = false;
    rig.h.start([&] { return rig.feature->update(off); });
    rig.h.run();
    EXPECT_EQ(rig.statuses.back().settings, off);
    rig.pasteboard->put(textClip("not sent"));
    rig.h.advance(1s);
    rig.h.start([&] { return rig.feature->update(ClipSettings{}); });
    rig.h.advance(1s);
    EXPECT_EQ(rig.pushesSent(), 0u); // the change was consumed while sending was off
    EXPECT_TRUE(rig.lines("clip.local").empty());
}

TEST(ClipboardMacFeature, SessionEndClosesTheBulkChannelAndStopsWatching) {
    ClipboardRig rig;
    rig.connect();
    rig.h.start([&] { return rig.feature->sessionStarted(nullptr); });
    rig.h.run();
    auto watching = rig.h.start([&] { return rig.feature->isWatching(); });
    rig.h.run();
    EXPECT_FALSE(*watching->value);
    rig.pasteboard->put(textClip("later"));
    rig.h.advance(2s);
    EXPECT_TRUE(rig.lines("clip.local").empty());
    // A new session opens a new channel and announces again.
    rig.connect();
    EXPECT_EQ(rig.dialer->endpoints.count(VLBulkAttach::CLIPBOARD), 2u);
    EXPECT_EQ(rig.sent(VLEnvelope::kFeatureResync).size(), 2u);
}

TEST(ClipboardMacFeature, RecopyAndClearRecent) {
    ClipboardRig rig;
    rig.connect();
    auto ack = rig.h.start([&] {
        return rig.peer->copy({{VLClipRepresentation::PLAIN_TEXT, toBytes("again")}}, 1);
    });
    rig.h.run();
    const auto clip = rig.statuses.back().recent.at(0);
    rig.h.start([&] { return rig.feature->recopy(clip); });
    rig.h.run();
    ASSERT_EQ(rig.written.size(), 2u);
    EXPECT_FALSE(rig.written[1].sensitive);
    rig.h.start([&] { return rig.feature->clearRecent(); });
    rig.h.run();
    EXPECT_TRUE(rig.statuses.back().recent.empty());
}

TEST(RecentClip, Preview) {
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += "é";
    std::string eighty;
    for (int i = 0; i < 80; ++i)
        eighty += "é";
    const std::pair<ClipContent, std::string> cases[] = {
        {textClip(hundred), eighty},
        {textClip("e\xcc\x81x"), "e\xcc\x81x"},
        {ClipContent{{Rep{ClipKind::png, Bytes(3)}, Rep{ClipKind::html, toBytes("<i>")}}}, "Image"},
        {ClipContent{{Rep{ClipKind::html, toBytes("<i>")}}}, "Clip"},
    };
    for (const auto& [content, preview] : cases)
        EXPECT_EQ((RecentClip{"id", content, {}}).preview(), preview);
}

TEST(ClipboardMacFeature, APhoneImageOverTheCapIsRefusedAndNothingIsWritten) {
    ClipSettings small;
    small.maxImageBytes = 1000; // received transfers are capped at 1000 + 1 MiB bytes
    ClipboardRig rig(small);
    rig.connect();
    auto ack = rig.h.start([&] {
        return rig.peer->copy({{VLClipRepresentation::PNG, Bytes(1'049'577, 1)}}, 1);
    });
    rig.h.run();
    ASSERT_TRUE(ack->value && *ack->value);
    EXPECT_FALSE((*ack->value)->applied());
    EXPECT_TRUE(rig.written.empty());
    // The chunks came before the push, so the channel replays them into the capped receive; it names
    // the refusal by the digest check that follows the refused chunk.
    ASSERT_EQ(rig.lines("clip.blob_failed").size(), 1u);
    EXPECT_TRUE(
        rig.lines("clip.blob_failed")[0].starts_with("W test.clip clip.blob_failed transfer=2 reason="));
    // Exactly at the cap it is taken.
    auto fits = rig.h.start([&] {
        return rig.peer->copy({{VLClipRepresentation::PNG, Bytes(1'049'576, 2)}}, 2);
    });
    rig.h.run();
    ASSERT_TRUE(fits->value && *fits->value);
    EXPECT_TRUE((*fits->value)->applied());
}

// A phone push of inline text with the given order.
VLEnvelope textPush(std::uint64_t order, std::string text) {
    VLEnvelope push;
    auto& meta = *push.mutable_clip_push()->mutable_meta();
    meta.set_order(order);
    meta.set_origin_device_id("phone");
    auto* rep = push.mutable_clip_push()->add_representations();
    rep->set_kind(VLClipRepresentation::PLAIN_TEXT);
    rep->set_inline_bytes(std::move(text));
    return push;
}

TEST(ClipboardMacFeature, BeyondSixtyFourWaitingClipsThePhoneIsToldAtOnce) {
    ClipboardRig rig;
    rig.connect();
    rig.writeGate.emplace(); // the first clip's write holds the worker
    auto held = rig.h.start([&] { return rig.phone->request(textPush(1, "held")); });
    rig.h.run();
    EXPECT_FALSE(held->done);
    std::vector<std::shared_ptr<Outcome<VLEnvelope>>> replies;
    for (int i = 0; i < 70; ++i) {
        auto push = textPush(100 + static_cast<std::uint64_t>(i), "flood " + std::to_string(i));
        replies.push_back(rig.h.start([&, push] { return rig.phone->request(push); }));
    }
    rig.h.run();
    const auto answered = std::ranges::count_if(replies, [](const auto& r) { return r->done; });
    EXPECT_EQ(answered, 70 - static_cast<long>(ClipboardMacFeature::maxQueued));
    for (const auto& reply : replies) {
        if (reply->done) {
            EXPECT_FALSE(reply->value->clip_ack().applied());
        }
    }
    EXPECT_EQ(rig.lines("clip.queue_full"), std::vector<std::string>{"W test.clip clip.queue_full queued=64"})
        << "six clips refused: the first written, the rest counted";
    std::exchange(rig.writeGate, std::nullopt)->resolve(); // the queued clips are handled in order
    rig.h.run();
    EXPECT_TRUE(held->done);
    EXPECT_TRUE(std::ranges::all_of(replies, [](const auto& r) { return r->done; }));
    EXPECT_EQ(rig.written.back().content, textClip("flood 63"));
}

// The wait for a blob runs beside the worker: the phone's other envelopes are handled at once, and a
// newer clip takes the place of the one still waiting, which is answered at once as superseded.
TEST(ClipboardMacFeature, AClipWaitingForItsBlobHoldsUpNothingAndANewerClipSupersedesIt) {
    ClipboardRig rig;
    std::vector<int> otherHandler;
    rig.router->registerHandler(
        [&](const VLEnvelope& envelope, std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
            otherHandler.push_back(envelope.body_case());
            co_return true;
        });
    rig.connect();
    // The state that came with the connection was logged longer ago than the line's interval.
    rig.h.advance(RateLimitedLog::defaultInterval);
    auto stuck = rig.h.start([&] { return rig.peer->copyWithMissingBlob(1); });
    rig.h.run();
    EXPECT_FALSE(stuck->done);

    // Another handler's envelope, the phone's state and a newer clip, all on the manual clock's spot.
    VLEnvelope notice;
    notice.mutable_notification_removed()->set_key("n1");
    rig.phoneSends(notice);
    EXPECT_EQ(otherHandler, std::vector<int>{VLEnvelope::kNotificationRemoved});
    VLEnvelope state;
    state.mutable_clip_state();
    const auto resyncs = rig.lines("clip.resync").size();
    rig.phoneSends(state);
    EXPECT_EQ(rig.lines("clip.resync").size(), resyncs + 1);
    auto newer = rig.h.start([&] { return rig.phone->request(textPush(50, "newer")); });
    rig.h.run();
    ASSERT_TRUE(newer->succeeded());
    EXPECT_TRUE(newer->value->clip_ack().applied());
    ASSERT_TRUE(stuck->value && *stuck->value);
    EXPECT_FALSE((*stuck->value)->applied());
    ASSERT_EQ(rig.written.size(), 1u);
    EXPECT_EQ(rig.written[0].content, textClip("newer"));
    // The newer clip came within the line's interval: its line is counted, not written.
    EXPECT_EQ(rig.lines("clip.received"),
              std::vector<std::string>{
                  "I test.clip clip.received reps=1 order=1 sensitive=false applied=false superseded=true"});
    EXPECT_TRUE(rig.lines("clip.blob_failed").empty()) << "the abandoned blob is not a failure of its own";
    // Nothing is left waiting on the time limit.
    rig.h.advance(31s);
    EXPECT_EQ(rig.lines("clip.received").size(), 1u);
}

// An image from the phone is held once on this side however many hold the clip: the owner's write,
// the engine, the recent clips and every published status share its bytes.
TEST(ClipboardMacFeature, APhoneImageIsHeldOnceWhileAppliedAndRecorded) {
    constexpr std::size_t size = 4 << 20;
    ClipSettings settings;
    settings.maxImageBytes = size; // the receive sets aside room for the image and 1 MiB
    ClipboardRig rig(settings);
    rig.connect();
    Bytes png(size);
    for (std::size_t i = 0; i < png.size(); ++i)
        png[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    const auto before = heapInUse();
    auto ack = rig.h.start([&, png = std::move(png)]() mutable {
        std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
        reps.emplace_back(VLClipRepresentation::PNG, std::move(png));
        return rig.peer->copy(std::move(reps), 1);
    });
    rig.h.run();
    ASSERT_TRUE(ack->value && *ack->value);
    ASSERT_TRUE((*ack->value)->applied());
    const auto after = heapInUse();
    ASSERT_EQ(rig.written.size(), 1u);
    const auto& applied = rig.written[0].content.reps.at(0).bytes;
    EXPECT_EQ(applied.size(), size);
    const auto& recent = rig.statuses.back().recent.at(0).content.reps.at(0).bytes;
    EXPECT_TRUE(applied.sharesBufferWith(recent));
    // The phone keeps its own copy in this process; this side one (and the 1 MiB of room to spare).
    const auto grown = after > before ? after - before : 0;
    EXPECT_LT(grown, 2 * size + 2 * (1u << 20)) << grown / (1 << 20) << " MiB for a 4 MiB image";
}

// Images pushed one after another without waiting: only the newest is fetched and applied; the older
// ones are answered as superseded and their transfers abandoned, so what this side holds does not
// grow with their number.
TEST(ClipboardMacFeature, ImagesPushedWithoutWaitingOnlyTheNewestIsApplied) {
    constexpr std::size_t size = 1 << 20;
    constexpr int count = 12;
    ClipboardRig rig;
    rig.connect();
    std::vector<std::shared_ptr<Outcome<std::optional<VLClipAck>>>> acks;
    for (int i = 0; i < count; ++i) {
        acks.push_back(rig.h.start([&, i]() {
            std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
            reps.emplace_back(VLClipRepresentation::PNG, Bytes(size, static_cast<std::uint8_t>(i)));
            return rig.peer->copy(std::move(reps), i + 1);
        }));
    }
    rig.h.run();
    ASSERT_TRUE(std::ranges::all_of(acks, [](const auto& a) { return a->value && *a->value; }));
    EXPECT_TRUE((*acks.back()->value)->applied());
    ASSERT_FALSE(rig.written.empty());
    EXPECT_EQ(rig.written.back().content.reps.at(0).bytes, Bytes(size, count - 1));
    EXPECT_LE(rig.written.size(), 2u) << "older images were fetched instead of superseded";
    rig.h.advance(31s);
    EXPECT_TRUE(rig.lines("clip.blob_failed").empty());
}

// A phone order beyond what the clock can follow is refused with a warning; the clock is not pinned
// at the top, and the phone goes on taking this side's clips.
TEST(ClipboardMacFeature, APhoneOrderAtTheTopOfTheRangeCannotFreezeTheClipboard) {
    ClipboardRig rig;
    rig.connect();
    const auto top = std::numeric_limits<std::uint64_t>::max();
    VLEnvelope state;
    *state.mutable_clip_state()->mutable_current() = textPush(top, "").clip_push().meta();
    rig.phoneSends(state);
    rig.h.advance(RateLimitedLog::defaultInterval); // each refusal is written: a while apart
    auto refused = rig.h.start([&] { return rig.phone->request(textPush(top, "pinned")); });
    rig.h.run();
    ASSERT_TRUE(refused->succeeded());
    EXPECT_FALSE(refused->value->clip_ack().applied());
    EXPECT_EQ(
        rig.lines("clip.order_refused"),
        std::vector<std::string>(2, "W test.clip clip.order_refused order=18446744073709551615 clock=0"));
    for (const auto* text : {"one", "two"}) {
        rig.pasteboard->put(textClip(text));
        rig.h.advance(500ms);
        ASSERT_TRUE(rig.peer->current()) << text;
        EXPECT_EQ(rig.peer->current()->reps.at(0).second, toBytes(text));
    }
}

// sendNow tells what became of the push, so that an owner which does not wait for it can say so.
TEST(ClipboardMacFeature, SendNowTellsWhatBecameOfThePush) {
    {
        ClipboardRig rig;
        auto nothing = rig.h.start([&] { return rig.feature->sendNow(); });
        rig.h.run();
        EXPECT_EQ(nothing->value, ClipSendOutcome::nothingToSend);
        rig.pasteboard->put(textClip("no session"));
        auto unsent = rig.h.start([&] { return rig.feature->sendNow(); });
        rig.h.run();
        EXPECT_EQ(unsent->value, ClipSendOutcome::notSent);
        rig.connect();
        rig.pasteboard->put(textClip("taken"));
        auto taken = rig.h.start([&] { return rig.feature->sendNow(); });
        rig.h.run();
        EXPECT_EQ(taken->value, ClipSendOutcome::applied);
    }
    ClipboardRig rig(ClipSettings{}, false);
    rig.phone->on(VLEnvelope::kClipPush, [](const VLEnvelope&) { return PhoneAction::ignore(); });
    rig.connect();
    rig.pasteboard->put(textClip("unanswered"));
    auto unanswered = rig.h.start([&] { return rig.feature->sendNow(); });
    rig.h.advance(11s);
    EXPECT_EQ(unanswered->value, ClipSendOutcome::notDelivered);
}

// A phone clip beyond what one clip may hold is not applied: too many representations are refused
// before anything is fetched, and blobs are received only into the room the clip has left, so the
// heap never holds more than one clip's worth.
TEST(ClipboardMacFeature, APhoneClipBeyondItsCountOrBytesIsNotApplied) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    ClipSettings settings;
    settings.maxImageBytes = static_cast<std::int64_t>(2 * mib); // one clip: 2 × (2 + 1) MiB
    struct Case {
        std::string name;
        int reps;
        std::size_t bytes; // of each; inline when small, else a PNG by bulk transfer
        std::string refusal;
    };
    const Case cases[] = {
        {"more representations than any phone lists", ClipboardMacFeature::maxPushRepresentations + 1, 8,
         "clip.refused reason=too_many_reps reps=17"},
        {"pictures beyond one clip's bytes", 4, 5 * mib / 2, "reason=too_large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardRig rig(settings);
        rig.connect();
        std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
        for (int i = 0; i < c.reps; ++i)
            reps.emplace_back(c.bytes > 64 ? VLClipRepresentation::PNG : VLClipRepresentation::PLAIN_TEXT,
                              Bytes(c.bytes, static_cast<std::uint8_t>(i)));
        const auto before = heapInUse();
        auto ack = rig.h.start([&] { return rig.peer->copy(std::move(reps), 1); });
        rig.h.run();
        ASSERT_TRUE(ack->value && *ack->value);
        EXPECT_FALSE((*ack->value)->applied());
        EXPECT_TRUE(rig.written.empty());
        const auto lines = rig.sink->lines();
        EXPECT_TRUE(std::ranges::any_of(
            lines, [&](const std::string& l) { return l.find(c.refusal) != std::string::npos; }));
        const auto after = heapInUse();
        EXPECT_LT(after > before ? after - before : 0,
                  ClipboardMacFeature::maxClipBytes(settings.maxImageBytes));
    }
}

// The recent clips are kept by bytes as well as by count: five phone clips of 30 MiB leave at most
// `maxRecentBytes` recorded (the newest always), not 150 MiB.
TEST(ClipboardMacFeature, RecentClipsAreBoundedByBytesOnTheHeap) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    constexpr std::size_t half = 15 * mib;
    ClipboardRig rig;
    rig.connect();
    const auto before = heapInUse();
    for (int i = 0; i < 5; ++i) {
        std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
        reps.emplace_back(VLClipRepresentation::PNG, Bytes(half, static_cast<std::uint8_t>(i)));
        reps.emplace_back(VLClipRepresentation::JPEG, Bytes(half, static_cast<std::uint8_t>(i + 1)));
        auto ack = rig.h.start([&] { return rig.peer->copy(std::move(reps), i + 1); });
        rig.h.run();
        ASSERT_TRUE(ack->value && *ack->value);
        ASSERT_TRUE((*ack->value)->applied());
        // What the test itself keeps of each clip goes; the feature's own recent list stays.
        rig.written.clear();
        rig.statuses.erase(rig.statuses.begin(), rig.statuses.end() - 1);
    }
    const auto& recent = rig.statuses.back().recent;
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.front().content.reps.at(0).bytes.data()[0], 4);
    const auto after = heapInUse();
    // The recent clips, and about two clips more that are not the feature's: the phone's own copy of
    // its current one and what the channels hold, both in this process. Five clips kept would be
    // 150 MiB of the feature's alone.
    EXPECT_LE(after - std::min(before, after), ClipboardMacFeature::maxRecentBytes + 4 * half + 4 * mib)
        << (after - before) / mib << " MiB kept";
}
