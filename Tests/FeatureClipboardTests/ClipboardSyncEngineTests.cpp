/*
 * Exercises a clipboard sync engine through its public calls, with time passed in as plain numbers
 * so that no test waits. A local copy enters through localChanged, sits pending for 150 units, and
 * leaves through due as a push plus the blobs that travel separately. A peer's clip enters through
 * remote, and a reconnecting peer's state through onPeerState. All these paths share the engine's
 * current clip and its order clock, so the sequence of calls inside a test matters. Most tests
 * build a fresh engine, and the small builders below supply clips, metadata and pushes.
 */
#include "FeatureClipboard/ClipboardSyncEngine.h"

#include "VelmoraProtocol/StreamingSha256.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velmora;

namespace {

// Starts with "m" so that the tie-break on device id can go both ways: "a" sorts below it, "p" and
// "z" above it.
const std::string macID = "m0000000000000000000000000000000";

ClipContent text(std::string_view value) {
    return ClipContent{{Rep{ClipKind::plainText, toBytes(value)}}};
}

// The fill byte lets two clips of the same size have different hashes, which matters where a
// second copy must not count as the clip already current.
ClipContent ofSize(ClipKind kind, std::size_t size, std::uint8_t fill = 'a') {
    return ClipContent{{Rep{kind, Bytes(size, fill)}}};
}

// The default hash "h" is not a 32-byte digest, so it matches no real content; a test that needs
// the announced hash to be recognised passes a real one.
VLClipMeta meta(std::uint64_t order, std::int64_t createdAt, std::string device, std::string hash = "h") {
    VLClipMeta m;
    m.set_order(order);
    m.set_created_at_us(createdAt);
    m.set_origin_device_id(std::move(device));
    m.set_content_hash(std::move(hash));
    return m;
}

// Builds the smallest push the engine applies: metadata and one inline plain text. Tests append
// further representations or clear this one to reach the other branches.
VLClipPush push(VLClipMeta m, std::string inlineText = "phone") {
    VLClipPush p;
    *p.mutable_meta() = std::move(m);
    auto* rep = p.add_representations();
    rep->set_kind(VLClipRepresentation::PLAIN_TEXT);
    rep->set_inline_bytes(std::move(inlineText));
    return p;
}

// The flag true makes this the side that hands out odd bulk transfer ids; the phone engine further
// down passes false and gets even ones.
ClipboardSyncEngine engine(ClipSettings settings = {}) {
    return ClipboardSyncEngine(macID, true, settings);
}

// Copies `content` and lets it come due; the push.
Outgoing commit(ClipboardSyncEngine& e, const ClipContent& content, std::int64_t now = 0) {
    // The content must differ from the engine's current clip and pass its settings, otherwise
    // nothing is queued and the expected delay is missing. The creation time is fixed at 1000
    // whatever `now` is, and later comparisons with order 0 rely on that.
    EXPECT_EQ(e.localChanged(content, false, now), 150);
    auto out = e.due(now + 150, 1'000);
    EXPECT_TRUE(out);
    return std::move(*out);
}

} // namespace

TEST(ClipContent, HashIsOfTheFirstPlainTextElseTheFirstRepresentation) {
    // The HTML comes first on purpose: taking the hash of "x" and not of "<b>x</b>" shows that
    // plain text wins over position.
    const ClipContent htmlThenText{
        {Rep{ClipKind::html, toBytes("<b>x</b>")}, Rep{ClipKind::plainText, toBytes("x")}}};
    EXPECT_EQ(htmlThenText.hash(), StreamingSha256::digest(asBytes("x")));
    EXPECT_EQ(ofSize(ClipKind::png, 3).hash(), StreamingSha256::digest(Bytes(3, 'a')));
    EXPECT_EQ(ClipContent{}.hash().size(), 32u); // asked of nobody, but harmless
}

TEST(ClipContent, TextDecodesUTF8WithReplacementCharacters) {
    // 0xff can't occur anywhere in UTF-8, so it alone is replaced, and the letters on both sides
    // survive.
    ClipContent bad{{Rep{ClipKind::plainText, Bytes{'a', 0xff, 'b'}}}};
    // EF BF BD is U+FFFD. The literal is split because a hex escape takes every hex digit that
    // follows, and "\xbdb" would read the final b as part of the number.
    EXPECT_EQ(bad.text(), "a\xef\xbf\xbd"
                          "b");
    EXPECT_EQ(ofSize(ClipKind::png, 1).text(), std::nullopt);
}

TEST(ClipContent, KindsMapToWireValuesBothWays) {
    for (auto kind : allClipKinds)
        EXPECT_EQ(clipKind(wire(kind)), kind);
    EXPECT_EQ(wire(ClipKind::plainText), VLClipRepresentation::PLAIN_TEXT);
    EXPECT_EQ(wire(ClipKind::jpeg), VLClipRepresentation::JPEG);
    // A number without a matching kind gives no value, negative ones included, and is not turned
    // into some default kind.
    EXPECT_EQ(clipKind(0), std::nullopt);
    EXPECT_EQ(clipKind(7), std::nullopt);
    EXPECT_EQ(clipKind(-1), std::nullopt);
}

TEST(ClipSettingsJSON, RoundTripsAndRefusesMissingOrMistypedKeys) {
    // Neighbouring flags differ, so swapping two adjacent fields in either direction would break
    // the round trip.
    const ClipSettings custom{false, true, false, 1234};
    EXPECT_EQ(ClipSettings::fromJSON(custom.toJSON()), custom);
    EXPECT_EQ(ClipSettings::fromJSON(
                  R"({"macToPhone":true,"phoneToMac":true,"includeImages":true,"maxImageBytes":5})")
                  ->maxImageBytes,
              5);
    // In turn: a missing key, a number for a flag, a fraction, a string for a number, 2^64 - 1
    // which exceeds a signed 64-bit integer, an array instead of an object, and text that isn't
    // JSON. Each must give no settings at all, not defaults for the broken part.
    for (
        const char* bad : {
            R"({"phoneToMac":true,"includeImages":true,"maxImageBytes":5})",
            R"({"macToPhone":1,"phoneToMac":true,"includeImages":true,"maxImageBytes":5})",
            R"({"macToPhone":true,"phoneToMac":true,"includeImages":true,"maxImageBytes":5.5})",
            R"({"macToPhone":true,"phoneToMac":true,"includeImages":true,"maxImageBytes":"5"})",
            R"({"macToPhone":true,"phoneToMac":true,"includeImages":true,"maxImageBytes":18446744073709551615})",
            R"([])",
            "not json",
        })
        EXPECT_FALSE(ClipSettings::fromJSON(bad)) << bad;
}

TEST(ClipboardSyncEngine, DebounceReplacesThePendingClipAndPushesOnlyTheLastOne) {
    auto e = engine();
    EXPECT_EQ(e.localChanged(text("first"), false, 1000), 150);
    // Restarts the wait: the first clip would have come due at 1000 + 150 = 1150, the second comes
    // due at 1100 + 150 = 1250.
    EXPECT_EQ(e.localChanged(text("second"), false, 1100), 150);
    EXPECT_FALSE(e.due(1150, 0));
    EXPECT_FALSE(e.due(1249, 0));
    // The deadline is inclusive, so 1250 is enough. The second argument is a separate clock that
    // only stamps the creation time.
    auto out = e.due(1250, 77);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->content, text("second"));
    EXPECT_EQ(out->push.meta().created_at_us(), 77);
    EXPECT_EQ(out->push.meta().origin_device_id(), macID);
    // Both counters stand at 1, so the replaced clip used up neither a sequence number nor an
    // order.
    EXPECT_EQ(out->push.meta().origin_seq(), 1u);
    EXPECT_EQ(out->push.meta().order(), 1u);
    EXPECT_FALSE(out->push.meta().sensitive());
    EXPECT_EQ(out->push.meta().content_hash(), asText(text("second").hash()));
    // Taking the push empties the pending slot; asking again much later must not send the clip
    // twice.
    EXPECT_FALSE(e.due(5000, 0));
}

TEST(ClipboardSyncEngine, OutcomesOfLocalChanges) {
    struct Case {
        const char* name;
        ClipSettings settings;
        std::optional<ClipContent> content;
        LocalOutcome outcome;
    };
    ClipSettings noImages;
    noImages.includeImages = false;
    ClipSettings off;
    off.macToPhone = false;
    ClipSettings small;
    small.maxImageBytes = 100;
    // Limits are inclusive: 1,048,576 bytes of text pass and one more is filtered, and with
    // maxImageBytes at 100 an image of 100 bytes passes while 101 is filtered. When the only
    // representation is filtered out, nothing is queued.
    const Case cases[] = {
        {"absent", {}, std::nullopt, LocalOutcome::empty},
        {"no representations", {}, ClipContent{}, LocalOutcome::empty},
        {"text", {}, text("x"), LocalOutcome::queued},
        {"sending off", off, text("x"), LocalOutcome::off},
        {"text one byte over 1 MiB", {}, ofSize(ClipKind::plainText, 1'048'577), LocalOutcome::filtered},
        {"text of 1 MiB", {}, ofSize(ClipKind::plainText, 1'048'576), LocalOutcome::queued},
        {"url one byte over 8 KiB", {}, ofSize(ClipKind::url, 8193), LocalOutcome::filtered},
        {"png with images off", noImages, ofSize(ClipKind::png, 1), LocalOutcome::filtered},
        {"png of exactly the limit", small, ofSize(ClipKind::png, 100), LocalOutcome::queued},
        {"jpeg over the limit", small, ofSize(ClipKind::jpeg, 101), LocalOutcome::filtered},
    };
    for (const auto& c : cases) {
        // A new engine for each case keeps a pending or current clip from changing the next
        // outcome.
        auto e = engine(c.settings);
        const auto delay = e.localChanged(c.content, false, 0);
        EXPECT_EQ(e.lastLocal(), c.outcome) << c.name;
        // A delay comes back exactly when something was queued, so a caller can use it to decide
        // whether to arm a timer.
        EXPECT_EQ(delay.has_value(), c.outcome == LocalOutcome::queued) << c.name;
        EXPECT_EQ(e.hasPending(), c.outcome == LocalOutcome::queued) << c.name;
    }
}

TEST(ClipboardSyncEngine, FilterKeepsTheOrderOfWhatPasses) {
    ClipSettings noImages;
    noImages.includeImages = false;
    auto e = engine(noImages);
    ClipContent mixed{{Rep{ClipKind::html, toBytes("<i>")}, Rep{ClipKind::png, Bytes(4)},
                       Rep{ClipKind::plainText, toBytes("t")}}};
    e.localChanged(mixed, false, 0);
    auto out = e.due(150, 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->content,
              (ClipContent{{Rep{ClipKind::html, toBytes("<i>")}, Rep{ClipKind::plainText, toBytes("t")}}}));
}

TEST(ClipboardSyncEngine, SameClipTwiceIsCurrentAndSoIsTheClipJustReceived) {
    auto e = engine();
    commit(e, text("a"));
    EXPECT_EQ(e.localChanged(text("a"), false, 500), std::nullopt);
    EXPECT_EQ(e.lastLocal(), LocalOutcome::current);
    // Order 10 beats the local clip's order 1. The push announces the hash "h", so recognising the
    // same text below has to come from the content received.
    ASSERT_EQ(e.remote(push(meta(10, 0, "phone"), "from phone")).kind, RemoteDecision::Kind::apply);
    EXPECT_EQ(e.localChanged(text("from phone"), false, 600), std::nullopt);
    EXPECT_EQ(e.lastLocal(), LocalOutcome::current);
}

TEST(ClipboardSyncEngine, LargeTextAndImagesGoByBulkWithOddIdsAndExactly64KiBStaysInline) {
    auto e = engine();
    // One clip takes both routes: 65,537 bytes of text is one over 64 KiB and goes by bulk, the
    // short HTML stays inline, and the image goes by bulk although it has only 10 bytes.
    ClipContent item{{Rep{ClipKind::plainText, Bytes(65537, 'x')}, Rep{ClipKind::html, toBytes("<p>")},
                      Rep{ClipKind::png, Bytes(10, 1)}}};
    auto out = commit(e, item);
    ASSERT_EQ(out.push.representations_size(), 3);
    EXPECT_EQ(out.push.representations(0).bulk_transfer_id(), 1u);
    EXPECT_EQ(out.push.representations(0).size(), 65537u);
    EXPECT_EQ(out.push.representations(1).inline_bytes(), "<p>");
    // Ids advance by two, from 1 to 3, and the inline HTML between them uses none. Blobs carry the
    // same ids, which is how a receiver pairs them with their representations.
    EXPECT_EQ(out.push.representations(2).bulk_transfer_id(), 3u);
    ASSERT_EQ(out.blobs.size(), 2u);
    EXPECT_EQ(out.blobs[0].first, 1u);
    EXPECT_EQ(out.blobs[1].first, 3u);
    EXPECT_EQ(out.blobs[1].second, Bytes(10, 1));

    auto inlineOut = commit(e, ofSize(ClipKind::plainText, 65536));
    EXPECT_EQ(inlineOut.push.representations(0).data_case(), VLClipRepresentation::kInlineBytes);
    EXPECT_TRUE(inlineOut.blobs.empty());

    // With the flag false the ids run 2, 4, so transfers started by the two sides can't share an
    // id.
    ClipboardSyncEngine phone("p", false, {});
    phone.localChanged(ofSize(ClipKind::png, 1), false, 0);
    auto phoneOut = phone.due(150, 0);
    // A different fill byte keeps this from being taken for the clip just sent, which would queue
    // nothing.
    phone.localChanged(ofSize(ClipKind::jpeg, 1, 'b'), false, 200);
    auto phoneOut2 = phone.due(350, 0);
    ASSERT_TRUE(phoneOut && phoneOut2);
    EXPECT_EQ(phoneOut->blobs[0].first, 2u);
    EXPECT_EQ(phoneOut2->blobs[0].first, 4u);
}

TEST(ClipboardSyncEngine, SensitiveCopyIsWithheldWhateverTheSettings) {
    ClipSettings off;
    off.macToPhone = false;
    auto e = engine(off);
    EXPECT_EQ(e.localChanged(text("x"), false, 0), std::nullopt);
    EXPECT_EQ(e.lastLocal(), LocalOutcome::off);
    // Sending is switched on just long enough to make "shared" current at order 1, so that the
    // sensitive copy has something to displace.
    e.setSettings({});
    commit(e, text("shared"));
    e.setSettings(off);
    e.localChanged(text("pending"), false, 0);
    // The sensitive flag takes precedence over the sending switch: the outcome is withheld, not
    // off. It also drops the current clip and takes the next sequence number and order, both 2.
    EXPECT_EQ(e.localChanged(text("password"), true, 10), std::nullopt);
    EXPECT_EQ(e.lastLocal(), LocalOutcome::withheld);
    EXPECT_FALSE(e.current());
    EXPECT_FALSE(e.hasPending());
    EXPECT_EQ(e.seq(), 2u);
    EXPECT_EQ(e.clock(), 2u);
    // The resync state still announces order 2, which outranks the shared clip, but its hash is
    // empty and its time is 0, so it tells nothing of what was copied.
    const auto state = e.stateForResync();
    ASSERT_TRUE(state.has_current());
    EXPECT_EQ(state.current().content_hash(), "");
    EXPECT_EQ(state.current().created_at_us(), 0);
    EXPECT_FALSE(state.current().sensitive());
    EXPECT_EQ(state.current().order(), 2u);
    EXPECT_EQ(state.current().origin_seq(), 2u);
}

TEST(ClipboardSyncEngine, NewerRule) {
    struct Case {
        const char* name;
        VLClipMeta a;
        std::optional<VLClipMeta> b;
        bool newer;
    };
    // With two non-zero orders the greater wins and a tie goes to the greater device id; creation
    // time is not consulted, as 5 against 5 with times 0 and 9 shows. If either order is 0,
    // creation time decides first and device id second, so order 0 at time 10 beats order 9 at
    // time 5. A clip equal in order and device is not newer.
    const Case cases[] = {
        {"nothing to compare with", meta(1, 0, "a"), std::nullopt, true},
        {"greater order", meta(8, 0, "a"), meta(7, 99, "z"), true},
        {"smaller order", meta(7, 99, "z"), meta(9, 0, "a"), false},
        {"equal order, same device", meta(5, 1, "d"), meta(5, 0, "d"), false},
        {"equal order, greater device", meta(5, 0, "e"), meta(5, 9, "d"), true},
        {"equal order, smaller device", meta(5, 9, "c"), meta(5, 0, "d"), false},
        {"order 0 compares creation time", meta(0, 10, "a"), meta(9, 5, "z"), true},
        {"order 0 on the other side", meta(9, 4, "z"), meta(0, 5, "a"), false},
        {"negative creation times are signed", meta(0, -1, "a"), meta(0, -2, "a"), true},
        {"equal creation, device decides", meta(0, 5, "b"), meta(0, 5, "a"), true},
        {"unsigned order", meta(std::numeric_limits<std::uint64_t>::max(), 0, "a"), meta(1, 0, "a"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClipboardSyncEngine::newer(c.a, c.b ? &*c.b : nullptr), c.newer) << c.name;
}

TEST(ClipboardSyncEngine, RemotePushesAgainstTheCurrentClip) {
    auto e = engine();
    commit(e, text("mine")); // order 1, device macID
    auto mineOrder = e.current()->meta.order();
    // ignore(true) marks a push that lost to what is held here; ignore(false) is used for pushes
    // turned down on other grounds.
    EXPECT_EQ(e.remote(push(meta(mineOrder, 0, macID))), RemoteDecision::ignore(true));
    EXPECT_EQ(e.remote(push(meta(mineOrder, 0, "a"))), RemoteDecision::ignore(true)); // "a" < "m…"
    EXPECT_EQ(e.remote(push(meta(mineOrder, 0, "z"))).kind, RemoteDecision::Kind::apply);
    EXPECT_EQ(e.current()->meta.origin_device_id(), "z");
}

TEST(ClipboardSyncEngine, RemoteChecksMetaAndDirectionBeforeTheClock) {
    ClipSettings noIncoming;
    noIncoming.phoneToMac = false;
    auto e = engine(noIncoming);
    // With the incoming direction off, even order 50 must leave the clock at 0.
    EXPECT_EQ(e.remote(push(meta(50, 0, "p"))), RemoteDecision::ignore(false));
    EXPECT_EQ(e.clock(), 0u);
    VLClipPush noMeta;
    EXPECT_EQ(e.remote(noMeta), RemoteDecision::ignore(false));

    auto on = engine();
    commit(on, text("x"));
    // Loses (order 0 compares creation time 0 < 1000) but still raises the clock.
    EXPECT_EQ(on.remote(push(meta(0, 0, "p"))), RemoteDecision::ignore(true));
    // Order 40 would win, but the push has nothing to apply. It is ignored without counting as
    // superseded, and the clock still moves to 40.
    auto lost = push(meta(40, 0, "p"));
    lost.clear_representations();
    EXPECT_EQ(on.remote(lost), RemoteDecision::ignore(false));
    EXPECT_EQ(on.clock(), 40u);
}

TEST(ClipboardSyncEngine, RemoteMapsRepresentationsAndNamesTheBlobs) {
    auto e = engine();
    VLClipPush p = push(meta(3, 0, "p", std::string(asText(text("caption").hash()))), "caption");
    auto* png = p.add_representations();
    png->set_kind(VLClipRepresentation::PNG);
    png->set_bulk_transfer_id(8);
    auto* unknown = p.add_representations();
    // A kind number the engine doesn't know is dropped on its own; the rest of the push is still
    // applied.
    unknown->set_kind(static_cast<VLClipRepresentation::Kind>(9));
    unknown->set_inline_bytes("?");
    // A known kind with neither inline bytes nor a transfer id is dropped as well.
    auto* empty = p.add_representations();
    empty->set_kind(VLClipRepresentation::HTML);
    const auto decision = e.remote(p);
    ASSERT_EQ(decision.kind, RemoteDecision::Kind::apply);
    // The image keeps its place with empty bytes until transfer 8 delivers them.
    EXPECT_EQ(decision.content,
              (ClipContent{{Rep{ClipKind::plainText, toBytes("caption")}, Rep{ClipKind::png, {}}}}));
    EXPECT_EQ(decision.needsBlobs, (std::map<std::uint64_t, ClipKind>{{8, ClipKind::png}}));
    // Until the blob arrives the announced hash still recognises the same text copied here.
    EXPECT_EQ(e.localChanged(text("caption"), false, 0), std::nullopt);
    EXPECT_EQ(e.lastLocal(), LocalOutcome::current);
}

TEST(ClipboardSyncEngine, APushOverAWithheldClipMustBeNewerAndClearsItAndThePendingClip) {
    auto e = engine();
    e.localChanged(text("secret"), true, 0); // withheld at order 1
    // Orders tie at 1 and "a" sorts below the Mac's id, so the withheld clip stands.
    EXPECT_EQ(e.remote(push(meta(1, 0, "a"))), RemoteDecision::ignore(true));
    e.localChanged(text("pending"), false, 0);
    // A pending clip has no order until it comes due, so order 2 only has to beat the withheld
    // clip's 1.
    EXPECT_EQ(e.remote(push(meta(2, 0, "a"))).kind, RemoteDecision::Kind::apply);
    EXPECT_FALSE(e.withheld());
    EXPECT_FALSE(e.hasPending());
}

TEST(ClipboardSyncEngine, PeerStateRepushesOnlyWhatIsNewerAndDifferent) {
    auto e = engine();
    VLClipState none;
    EXPECT_FALSE(e.onPeerState(none)); // nothing here
    auto first = commit(e, text("a"));
    auto again = e.onPeerState(none);
    ASSERT_TRUE(again);
    // A repush repeats the original metadata; a new order or sequence number would make the same
    // clip look like a new copy.
    EXPECT_EQ(again->push.meta(), first.push.meta());

    VLClipState same;
    *same.mutable_current() = first.push.meta();
    EXPECT_FALSE(e.onPeerState(same));

    VLClipState newer;
    *newer.mutable_current() = meta(30, 0, "p", "other");
    EXPECT_FALSE(e.onPeerState(newer));
    EXPECT_EQ(e.clock(), 30u);

    VLClipState older;
    *older.mutable_current() = meta(0, 0, "p", "other");
    EXPECT_TRUE(e.onPeerState(older));

    // The first field turns sending off, and that holds even for a peer that has no clip.
    e.setSettings({false, true, true, 20971520});
    EXPECT_FALSE(e.onPeerState(none));
}

TEST(ClipboardSyncEngine, PeerStateRepushesImagesWithFreshTransferIds) {
    auto e = engine();
    auto first = commit(e, ofSize(ClipKind::png, 5));
    auto again = e.onPeerState(VLClipState{});
    ASSERT_TRUE(again);
    EXPECT_EQ(first.blobs[0].first, 1u);
    // Only the transfer id changes on a repush: 1 was spent on the first attempt, so the image now
    // travels under 3.
    EXPECT_EQ(again->blobs[0].first, 3u);
    EXPECT_EQ(again->blobs[0].second, Bytes(5, 'a'));
}

TEST(ClipboardSyncEngine, AClipWhoseBlobsNeverCameIsNeverPushedBack) {
    auto e = engine();
    VLClipPush p = push(meta(3, 0, "p"), "caption");
    auto* png = p.add_representations();
    png->set_kind(VLClipRepresentation::PNG);
    png->set_bulk_transfer_id(2);
    ASSERT_EQ(e.remote(p).kind, RemoteDecision::Kind::apply);
    // The image's bytes are still outstanding, and pushing now would hand the peer an incomplete
    // clip.
    EXPECT_FALSE(e.onPeerState(VLClipState{}));
    // Supplies the complete content for the clip already current, after which it can be pushed.
    e.appliedLocally(
        ClipContent{{Rep{ClipKind::plainText, toBytes("caption")}, Rep{ClipKind::png, Bytes(3, 9)}}});
    EXPECT_TRUE(e.onPeerState(VLClipState{}));
}

// One order near the top of the range would pin the clock there for good: every later local clip
// would carry that order and this origin, and the phone ignores a clip with the same order and origin
// as the one it holds. A phone's order counts only within `maxOrderLead` of the clock.
TEST(ClipboardSyncEngine, APhoneOrderBeyondTheClocksReachIsNotFollowed) {
    const auto top = std::numeric_limits<std::uint64_t>::max();
    const auto lead = ClipboardSyncEngine::maxOrderLead;
    struct Case {
        const char* name;
        bool asState; // a clip_state rather than a clip_push
        std::uint64_t order;
        bool followed; // the clock rose to it (and a push was applied)
    };
    // The clock is 1 when each case runs, so 1 + lead is the last order within reach and 2 + lead
    // the first beyond it. Order 0 is applied because its creation time 5000 beats 1000, and it
    // leaves the clock at 1.
    const Case cases[] = {
        {"push at the edge of reach", false, 1 + lead, true},
        {"push one past it", false, 2 + lead, false},
        {"push at the top", false, top, false},
        {"push of an unordering peer", false, 0, true},
        {"state at the edge of reach", true, 1 + lead, true},
        {"state one past it", true, 2 + lead, false},
        {"state at the top", true, top, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = engine();
        commit(e, text("mine")); // clock 1
        const auto before = e.clock();
        if (c.asState) {
            VLClipState state;
            *state.mutable_current() = meta(c.order, 5'000, "p");
            // In each state case the peer's clip outranks the local one, so nothing is pushed back
            // even when its order is too far ahead to follow.
            EXPECT_FALSE(e.onPeerState(state));
        } else {
            const auto decision = e.remote(push(meta(c.order, 5'000, "p")));
            EXPECT_EQ(decision.kind == RemoteDecision::Kind::apply, c.followed);
            EXPECT_EQ(decision.orderOutOfReach, !c.followed);
            // An order out of reach is reported by its own flag and must not look like a push that
            // lost to a newer clip.
            EXPECT_FALSE(decision.superseded);
        }
        // The clock only moves forward, hence the maximum: order 0 is accepted but can't pull it
        // back from 1.
        const auto expected = c.followed ? std::max(before, c.order) : before;
        EXPECT_EQ(e.clock(), expected);
        // The clock still advances: two later local clips carry two new, distinct orders.
        const auto first = commit(e, text("next"), 1'000).push.meta().order();
        const auto second = commit(e, text("after"), 2'000).push.meta().order();
        EXPECT_EQ(first, expected + 1);
        EXPECT_EQ(second, expected + 2);
    }
}

TEST(ClipboardSyncEngine, TheDebounceSaturatesAtTheEndOfTime) {
    auto e = engine();
    // Adding 150 to the largest 64-bit time would overflow, so the deadline has to stop at the
    // maximum while the caller still gets the usual delay.
    EXPECT_EQ(e.localChanged(text("at the end of time"), false, std::numeric_limits<std::int64_t>::max()),
              150);
}
