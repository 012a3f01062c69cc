// The clipboard feature against the simulated phone over real TLS on 127.0.0.1: the control session
// and the clipboard bulk connection, the computer's side on a pool of threads, in real time.

#include "FeatureClipboard/ClipboardMacFeature.h"

#include "ClipboardTesting.h"

#include "Support/LivePhoneRig.h"
#include "Support/SimulatedPhoneClipboard.h"
#include "Support/SimulatedPhonePeer.h"
#include "Support/WaitUntil.h"

#include "VelmoraProtocol/StreamingSha256.h"

#include <gtest/gtest.h>

#include <future>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

struct LiveClipboardRig : LivePhoneRig {
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    PeerState written; // what the desktop's write function received
    std::vector<ClipContent> writes;
    std::shared_ptr<ClipboardMacFeature> feature;
    std::shared_ptr<SimulatedPhoneClipboard> peer;

    LiveClipboardRig() {
        ClipboardMacFeature::Dependencies options;
        options.deviceID = identity.fingerprint().deviceID();
        options.pasteboard = pasteboard;
        options.write = [this](ClipContent content, bool) -> Awaitable<void> {
            pasteboard->put(content);
            written.change([&] { writes.push_back(std::move(content)); });
            co_return;
        };
        feature = ClipboardMacFeature::create(context.get_executor(), options);
        feature->registerOn(*router);
        peer = SimulatedPhoneClipboard::make(
            bulk.executor(), [this] { return server.phone(); },
            [this] { return bulk.endpoints().channel(VLBulkAttach::CLIPBOARD); });
        installPhonePeers(server, {peer});
    }
    ~LiveClipboardRig() {
        peer->stop();
        runToEnd([f = feature]() { return f->close(); });
        stopPool();
    }

    std::shared_ptr<PhoneSession> start() {
        auto session = connect();
        EXPECT_TRUE(session);
        const auto attached = bulk.endpoints().count(VLBulkAttach::CLIPBOARD);
        EXPECT_TRUE(runToEnd([&]() { return feature->sessionStarted(session); }));
        EXPECT_TRUE(bulk.endpoints().waitFor(VLBulkAttach::CLIPBOARD, attached));
        EXPECT_TRUE(peer->state().waitUntil([&] { return !peer->resyncsSeenLocked().empty(); }));
        return session;
    }

    std::optional<VLClipAck> phoneCopies(std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps) {
        std::optional<VLClipAck> ack;
        std::promise<void> done;
        auto finished = done.get_future();
        auto task = Task::spawn(bulk.executor(), [&]() -> Awaitable<void> {
            ack = co_await peer->copy(std::move(reps), 1);
            done.set_value();
        });
        if (finished.wait_for(30s) != std::future_status::ready) {
            task.cancel();
            ADD_FAILURE() << "the phone's copy did not finish";
            return std::nullopt;
        }
        return ack;
    }

    /// Waits until the watcher has polled the pasteboard as it is now: whatever it makes of the
    /// current item, it has decided.
    bool watcherHasLooked() {
        const auto before = pasteboard->polls();
        return waitUntil([&] { return pasteboard->polls() > before; });
    }

    /// A clip copied on the desk after everything else, and waited for on the phone: pushes are sent
    /// in order, so once it has arrived, any push the earlier items caused has arrived before it.
    /// The texts the phone received, in order, the marker last.
    std::vector<std::string> pushedTextsThroughMarker(std::string marker = "marker") {
        pasteboard->put(textClip(marker));
        EXPECT_TRUE(peer->state().waitUntil([&] {
            const auto& pushes = peer->pushesReceivedLocked();
            return !pushes.empty() && pushes.back().first.reps.at(0).second == toBytes(marker);
        }));
        std::vector<std::string> texts;
        for (const auto& [clip, applied] : peer->pushesReceived())
            texts.emplace_back(clip.reps.at(0).second.begin(), clip.reps.at(0).second.end());
        return texts;
    }
};

Bytes image(std::size_t size) {
    Bytes bytes(size);
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

} // namespace

TEST(ClipboardEndToEnd, TextCopiedOnEitherSideArrivesOnTheOther) {
    LiveClipboardRig rig;
    rig.start();
    rig.pasteboard->put(textClip("from the desk"));
    ASSERT_TRUE(rig.peer->state().waitUntil([&] { return rig.peer->currentLocked().has_value(); }));
    EXPECT_EQ(rig.peer->current()->reps.at(0).second, toBytes("from the desk"));

    const auto ack = rig.phoneCopies({{VLClipRepresentation::PLAIN_TEXT, toBytes("from the phone")}});
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->applied());
    ASSERT_TRUE(rig.written.waitUntil([&] { return !rig.writes.empty(); }));
    EXPECT_EQ(rig.written.locked([&] { return rig.writes.back(); }), textClip("from the phone"));
    // What the desktop wrote is not sent back: the watcher has seen it, and a later copy arrives
    // alone.
    ASSERT_TRUE(rig.watcherHasLooked());
    EXPECT_EQ(rig.pushedTextsThroughMarker(), (std::vector<std::string>{"from the desk", "marker"}));
}

TEST(ClipboardEndToEnd, A20MiBImageGoesThroughTheBulkChannelWholeBothWays) {
    LiveClipboardRig rig;
    rig.start();
    const auto fromPhone = image(20 * 1024 * 1024);
    const auto ack = rig.phoneCopies({{VLClipRepresentation::PNG, fromPhone}});
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->applied());
    ASSERT_TRUE(rig.written.waitUntil([&] { return !rig.writes.empty(); }));
    const auto got = rig.written.locked([&] { return rig.writes.back(); });
    ASSERT_EQ(got.reps.size(), 1u);
    EXPECT_EQ(got.reps[0].kind, ClipKind::png);
    EXPECT_EQ(StreamingSha256::digest(got.reps[0].bytes), StreamingSha256::digest(fromPhone));

    auto fromDesk = image(20 * 1024 * 1024);
    fromDesk[0] ^= 0xff;
    rig.pasteboard->put(ClipContent{{Rep{ClipKind::png, fromDesk}}});
    ASSERT_TRUE(
        rig.peer->state().waitUntil([&] { return rig.peer->pushesReceivedLocked().size() == 1; }, 30s));
    const auto pushed = rig.peer->pushesReceived().at(0);
    EXPECT_TRUE(pushed.second);
    EXPECT_EQ(StreamingSha256::digest(pushed.first.reps.at(0).second), StreamingSha256::digest(fromDesk));
}

TEST(ClipboardEndToEnd, AConcealedItemNeverLeaves) {
    LiveClipboardRig rig;
    rig.start();
    rig.pasteboard->put(textClip("hunter2"), {"public.utf8-plain-text", "org.nspasteboard.ConcealedType"});
    rig.runToEnd([&] { return rig.feature->sendNow(); });
    ASSERT_TRUE(rig.watcherHasLooked());
    // The next copy is the first and only one the phone gets.
    EXPECT_EQ(rig.pushedTextsThroughMarker("visible"), std::vector<std::string>{"visible"});
    for (const auto& envelope : rig.server.received())
        EXPECT_EQ(envelope.SerializeAsString().find("hunter2"), std::string::npos);
}

TEST(ClipboardEndToEnd, WhenBothSidesChangeAtOnceBothEndWithTheNewerClip) {
    for (int round = 0; round < 3; ++round) {
        LiveClipboardRig rig;
        rig.start();
        auto phone = std::async(std::launch::async, [&] {
            return rig.phoneCopies(
                {{VLClipRepresentation::PLAIN_TEXT, toBytes("phone " + std::to_string(round))}});
        });
        rig.pasteboard->put(textClip("desk " + std::to_string(round)));
        phone.get();
        // Both sides settle on one clip once every push and acknowledgement has gone through; a
        // loaded machine may take a while, so wait for agreement rather than for a fixed time.
        auto agree = [&] {
            const auto phoneHolds = rig.peer->current();
            const auto deskHolds = rig.pasteboard->read();
            return phoneHolds && deskHolds && phoneHolds->reps.at(0).second == deskHolds->reps.at(0).bytes;
        };
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!agree() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(agree()) << round;
        // And nothing moves them apart again: a later copy on the desk arrives after any push still
        // on its way, and the desk has written nothing more meanwhile.
        const auto pushed = rig.peer->pushesReceived().size();
        const auto written = rig.written.locked([&] { return rig.writes.size(); });
        ASSERT_TRUE(rig.watcherHasLooked());
        EXPECT_EQ(rig.pushedTextsThroughMarker().size(), pushed + 1) << round;
        EXPECT_EQ(rig.written.locked([&] { return rig.writes.size(); }), written) << round;
    }
}

TEST(ClipboardEndToEnd, AfterAReconnectionThePhoneGetsTheClipItMissed) {
    LiveClipboardRig rig;
    auto first = rig.start();
    rig.drop(first);
    rig.runToEnd([&] { return rig.feature->sessionStarted(nullptr); });
    // Copied while the phone is away: the watcher does not run, the next session reports it, once.
    rig.pasteboard->put(textClip("while away"));
    rig.start();
    ASSERT_TRUE(rig.peer->state().waitUntil([&] { return !rig.peer->pushesReceivedLocked().empty(); }));
    EXPECT_EQ(rig.peer->current()->reps.at(0).second, toBytes("while away"));
    EXPECT_EQ(rig.peer->resyncsSeen().size(), 2u);
    EXPECT_EQ(rig.pushedTextsThroughMarker(), (std::vector<std::string>{"while away", "marker"}));
}

// Images the phone pushes one after another without waiting, over TLS with the computer on a pool:
// every push is answered and the newest is the one left applied.
TEST(ClipboardEndToEnd, ImagesPushedWithoutWaitingEndWithTheNewestApplied) {
    LiveClipboardRig rig;
    rig.start();
    constexpr int count = 12;
    std::promise<void> pushed;
    auto sent = pushed.get_future();
    auto task = Task::spawn(rig.bulk.executor(), [&]() -> Awaitable<void> {
        for (int i = 0; i < count; ++i) {
            std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps;
            reps.emplace_back(VLClipRepresentation::PNG, Bytes(256 * 1024, static_cast<std::uint8_t>(i)));
            co_await rig.peer->copyWithoutWaiting(std::move(reps), i + 1);
        }
        pushed.set_value();
    });
    ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(
        rig.peer->state().waitUntil([&] { return rig.peer->acksReceivedLocked().size() == count; }, 30s));
    // An older image may be applied when it was complete before the next push came; the newest is.
    const auto acks = rig.peer->acksReceived();
    const auto newest = StreamingSha256::digest(Bytes(256 * 1024, count - 1));
    const auto last = std::ranges::find(acks, asText(newest), &VLClipAck::content_hash);
    ASSERT_NE(last, acks.end());
    EXPECT_TRUE(last->applied());
    ASSERT_TRUE(rig.written.waitUntil([&] { return !rig.writes.empty(); }));
    EXPECT_EQ(rig.written.locked([&] { return rig.writes.back(); }),
              (ClipContent{{Rep{ClipKind::png, Bytes(256 * 1024, count - 1)}}}));
}
