// The notification messages: presence, the action oneof, open enums, retained fields, the shared
// payload body, and the requests and answers the desktop builds and reads.

#include "WireTestSupport.h"

#include "VelmoraProtocol/NotificationMessages.h"

#include <gtest/gtest.h>

#include <tuple>

namespace velmora {
namespace {

using testing::decodedOrFail;
using testing::encodedHex;
using testing::hexBytes;
using testing::vectorHex;

// The unnamed tuple parameter carries nothing but types, which lets the compiler deduce the pack
// M. The comma fold then calls one lambda per type, from left to right.
template <class... M>
void expectDefaultsEncodeToNothing(std::tuple<M...>) {
    (
        [] {
            // The trace lives until the lambda returns, so a failure names the message type being
            // checked and not the ones before it.
            SCOPED_TRACE(describe(M{}));
            EXPECT_EQ(encodedHex(M{}), "");
            // The reverse direction: zero bytes are a valid message, and decoding them must give
            // the default value rather than an error.
            EXPECT_EQ(decodedOrFail<M>(""), M{});
        }(),
        ...);
}

// A new notification message has to be added to this tuple by hand to be covered.
TEST(NotificationMessages, EveryDefaultMessageEncodesToNothing) {
    expectDefaultsEncodeToNothing(
        std::tuple<VLRemoteInputSpec, VLNotificationActionSpec, VLMessagingMessage, VLNotificationPayload,
                   VLNotificationPosted, VLNotificationRemoved, VLNotificationSnapshot, VLAppIconRequest,
                   VLAppIcon, VLNotificationAction, VLNotificationActionResult, VLAppFilter,
                   VLNotificationFilterUpdate>{});
}

TEST(NotificationMessages, ActionKindIsWrittenWheneverSetAndTheLastOnTheWireWins) {
    VLNotificationAction index0;
    index0.set_action_index(0);
    // 0x18 is field 3 with wire type 0 (3 * 8 + 0), followed by the value 0. A oneof member is
    // written even when it holds its default; if it were dropped, choosing action 0 would look
    // like choosing nothing.
    EXPECT_EQ(encodedHex(index0), "1800");
    VLNotificationAction openFalse;
    openFalse.set_open_content(false);
    // The same rule for a bool: 0x20 is field 4 as a varint, and false is still written.
    EXPECT_EQ(encodedHex(openFalse), "2000");
    VLNotificationAction none;
    none.set_key("k");
    // With no member set, the key alone is written: field 1, length 1, the letter k.
    EXPECT_EQ(encodedHex(none), vectorHex("0A 01 6B"));
    EXPECT_EQ(none.kind_case(), VLNotificationAction::KIND_NOT_SET);

    // 18 02 sets action_index to 2, then 28 01 sets field 5, dismiss, to true. The second member
    // replaces the first, so action_index reads as its default 0 afterwards.
    const auto last = decodedOrFail<VLNotificationAction>("18 02 28 01");
    EXPECT_EQ(last.kind_case(), VLNotificationAction::kDismiss);
    EXPECT_TRUE(last.dismiss());
    EXPECT_EQ(last.action_index(), 0u);

    // The case follows from the field being on the wire, not from its value, so a false
    // open_content still selects kOpenContent.
    const auto zeroIsStillSet = decodedOrFail<VLNotificationAction>("20 00");
    EXPECT_EQ(zeroIsStillSet.kind_case(), VLNotificationAction::kOpenContent);
}

TEST(NotificationMessages, PostedNotificationPresence) {
    VLNotificationPosted present;
    // Calling the mutable accessor is enough to make the submessage present, even if nothing is
    // set in it. It is then written as field 1 with length 0.
    present.mutable_notification();
    EXPECT_EQ(encodedHex(present), "0a00");
    EXPECT_EQ(encodedHex(VLNotificationPosted{}), "");
    EXPECT_TRUE(decodedOrFail<VLNotificationPosted>("0A 00").has_notification());
    const auto absent = decodedOrFail<VLNotificationPosted>("");
    EXPECT_FALSE(absent.has_notification());
    // Reading an absent submessage gives a default payload, so the value alone cannot tell absent
    // from empty. Callers that care must ask has_notification().
    EXPECT_EQ(absent.notification(), VLNotificationPayload{});
    // Equality takes presence into account: an absent notification differs from a present but
    // empty one.
    EXPECT_NE(absent, decodedOrFail<VLNotificationPosted>("0A 00"));

    VLNotificationActionSpec action;
    action.mutable_remote_input();
    // 0x22 is field 4 with wire type 2 (4 * 8 + 2), and the length is 0. Clearing the field below
    // removes these two bytes again.
    EXPECT_EQ(encodedHex(action), vectorHex("22 00"));
    action.clear_remote_input();
    EXPECT_EQ(encodedHex(action), "");
}

TEST(NotificationMessages, UnlistedEnumNumbersAreKept) {
    // Field 1 holds 7, a number with no listed status. It must survive decoding and be written
    // back unchanged, not collapse to the unspecified case.
    const auto result = decodedOrFail<VLNotificationActionResult>("08 07");
    EXPECT_EQ(rawValue(result.status()), 7);
    // Comparing against the listed cases shows that 7 was not mapped onto one of them.
    for (const auto status : allCases<VLNotificationActionResult::Status>())
        EXPECT_NE(result.status(), status);
    EXPECT_EQ(encodedHex(result), "0807");

    // Here the open enum is field 2 (0x10), with the unlisted number 9.
    const auto filter = decodedOrFail<VLAppFilter>("10 09");
    EXPECT_EQ(rawValue(filter.mode()), 9);
    EXPECT_EQ(encodedHex(filter), "1009");

    // Pins both the set of listed modes and their order, so adding or moving a mode means changing
    // this list.
    EXPECT_EQ(allCases<VLAppFilter::Mode>(),
              (std::vector<VLAppFilter::Mode>{VLAppFilter::MODE_UNSPECIFIED, VLAppFilter::SHOW,
                                              VLAppFilter::SILENT, VLAppFilter::OFF}));
    EXPECT_EQ(protoValueName(VLNotificationActionResult::BLOCKED_BY_PLATFORM), "BLOCKED_BY_PLATFORM");
}

// A payload with scalars, raw bytes, a repeated message and a nested action, shared by the
// unknown-field test and the body-sharing tests. Those tests rely on the title being "Ana" and on
// field 19 being written last.
VLNotificationPayload fullPayload() {
    VLNotificationPayload p;
    p.set_key("0|com.chat|7|null|10123");
    p.set_package("com.chat");
    p.set_app_label("Chat");
    p.set_app_icon_ref(std::string("\x01\x02", 2));
    p.set_title("Ana");
    p.set_text("See you");
    p.set_sub_text("sub");
    p.set_big_text("See you at eight");
    p.set_conversation_title("Friends");
    p.set_shortcut_id("friends");
    auto* line = p.add_messages();
    line->set_sender("Ana");
    line->set_text("See you");
    line->set_timestamp_ms(1'700'000'000'000);
    p.set_picture_jpeg(std::string("\xFF\xD8\xFF", 3));
    p.set_post_time_ms(1'700'000'000'001);
    p.set_category("msg");
    p.set_only_alert_once(true);
    p.set_silent(true);
    auto* action = p.add_actions();
    action->set_index(1);
    action->set_title("Reply");
    action->set_semantic_action(1);
    action->mutable_remote_input()->set_label("Message");
    p.set_redacted(true);
    p.set_has_content_intent(true);
    return p;
}

TEST(NotificationMessages, PayloadKeepsAnUnknownFieldAndWritesItLast) {
    const auto known = encodeMessage(fullPayload());
    // 90 03 is a two-byte key: 0x10 + 3 * 128 = 400 = 50 * 8 + 0, so field 50 as a varint, with
    // value 1. It goes in front of the known fields so that the test can see it move to the end.
    Bytes input = hexBytes("90 03 01");
    input.insert(input.end(), known.begin(), known.end());
    const auto decoded = decodeMessage<VLNotificationPayload>(input);
    ASSERT_TRUE(decoded.has_value());
    // The known fields must come out byte for byte as before, followed by the three unknown bytes.
    auto expected = known;
    expected.insert(expected.end(), {0x90, 0x03, 0x01});
    EXPECT_EQ(encodeMessage(*decoded), expected);
    // Field 19 is the last known one, so its key ends the known part.
    EXPECT_EQ(hex(ByteView(known).last(3)), "980101");
}

TEST(NotificationMessages, RepeatedStringsKeepOrderAndEmptyElements) {
    VLRemoteInputSpec input;
    input.add_choices("a");
    input.add_choices("");
    input.add_choices("c");
    // Each choice is its own field 2 entry. The empty one is written as 12 00, because leaving it
    // out would move "c" from index 2 to index 1.
    EXPECT_EQ(encodedHex(input), vectorHex("12 01 61 12 00 12 01 63"));
    EXPECT_EQ(decodedOrFail<VLRemoteInputSpec>("12 01 61 12 00 12 01 63"), input);
}

// A2 06 is the key 802 = 100 * 8 + 2, so envelope field 100 with 5 bytes. Inside are field 1 with
// 3 bytes and then field 5, the title, with one byte. Bad text this deep must fail the whole
// envelope, not just the title.
TEST(NotificationMessages, TextThatIsNotUtf8FailsTheEnvelope) {
    // notification_posted > notification > title holding 0xFF.
    EXPECT_FALSE(decodeEnvelope(hexBytes("A2 06 05 0A 03 2A 01 FF")).has_value());
    // The same bytes with the letter A as the title decode, so the refusal above comes from the
    // 0xFF and not from the nesting or the lengths.
    EXPECT_TRUE(decodeEnvelope(hexBytes("A2 06 05 0A 03 2A 01 41")).has_value());
}

TEST(NotificationBuilders, ActionsTheDesktopSends) {
    // Index 0 still appears as 18 00, so the phone can tell the first action from no action. The
    // optional third argument adds field 2, here 12 02 and "ok"; without it that field is left
    // out.
    EXPECT_EQ(encodedHex(notificationActionChosen("k", 0)), vectorHex("0A 01 6B 18 00"));
    EXPECT_EQ(encodedHex(notificationActionChosen("k", 2, "ok")), vectorHex("0A 01 6B 12 02 6F 6B 18 02"));
    EXPECT_EQ(encodedHex(notificationContentOpened("k")), vectorHex("0A 01 6B 20 01"));
    EXPECT_EQ(encodedHex(notificationDismissed("k")), vectorHex("0A 01 6B 28 01"));
}

TEST(NotificationBuilders, FilterUpdateIsCompleteAndSortedByPackage) {
    // No entries and a false flag leave nothing to write, so the update encodes to zero bytes.
    EXPECT_EQ(encodedHex(makeNotificationFilterUpdate({}, false)), "");
    // The entries go in unsorted and come out in byte order, where upper case comes first: "Zed"
    // (0x5A) stands before "com.a" (0x63). The SHOW entry is kept too, which is why three filters
    // are expected.
    const auto update = makeNotificationFilterUpdate(
        {{"org.b", VLAppFilter::SILENT}, {"com.a", VLAppFilter::OFF}, {"Zed", VLAppFilter::SHOW}}, true);
    ASSERT_EQ(update.filters_size(), 3);
    EXPECT_EQ(update.filters(0).package(), "Zed");
    EXPECT_EQ(update.filters(1).package(), "com.a");
    EXPECT_EQ(update.filters(1).mode(), VLAppFilter::OFF);
    EXPECT_EQ(update.filters(2).package(), "org.b");
    EXPECT_TRUE(update.follow_phone_dnd());
    // 0A 05 opens one filter of 5 bytes: package "a" (0A 01 61) and mode 2 (10 02). The final 10
    // 01 lies outside it and is the update's own field 2, the flag.
    EXPECT_EQ(encodedHex(makeNotificationFilterUpdate({{"a", VLAppFilter::SILENT}}, true)),
              vectorHex("0A 05 0A 01 61 10 02 10 01"));
}

TEST(NotificationBuilders, AnswersAreReadOnlyFromTheExpectedBody) {
    EXPECT_EQ(encodedHex(makeAppIconRequest(std::string("\x01\x02", 2))), vectorHex("0A 02 01 02"));

    VLEnvelope icon;
    // The reader receives nothing but the envelope, so it returns the PNG whatever reference the
    // answer carries. Matching an answer to its request is up to the caller.
    icon.mutable_app_icon()->set_app_icon_ref("other");
    icon.mutable_app_icon()->set_png("PNG");
    EXPECT_EQ(appIconFromAnswer(icon), std::optional<std::string>("PNG"));
    VLEnvelope error;
    error.mutable_error()->set_code(v1::NOT_FOUND);
    // An error body and an envelope with no body give the same nullopt, so the result does not
    // tell a caller why there is no icon.
    EXPECT_EQ(appIconFromAnswer(error), std::nullopt);
    EXPECT_EQ(appIconFromAnswer(VLEnvelope{}), std::nullopt);

    VLEnvelope result;
    result.mutable_notification_action_result()->set_status(VLNotificationActionResult::GONE);
    EXPECT_EQ(actionResultFromAnswer(result), VLNotificationActionResult::GONE);
    VLEnvelope unlisted;
    // An unlisted status is still an answer: the caller gets the number 7, not nullopt, and has to
    // handle values outside the listed ones.
    unlisted.mutable_notification_action_result()->set_status(
        fromRawValue<VLNotificationActionResult::Status>(7));
    EXPECT_EQ(rawValue(*actionResultFromAnswer(unlisted)), 7);
    // An envelope with a different body holds no status, so an icon answer gives nullopt instead
    // of a default status.
    EXPECT_EQ(actionResultFromAnswer(icon), std::nullopt);
    EXPECT_EQ(actionResultFromAnswer(error), std::nullopt);
}

TEST(SharedNotificationPayload, CopiesShareTheBodyUntilOneChanges) {
    SharedNotificationPayload original(fullPayload());
    auto copy = original;
    EXPECT_TRUE(copy.sharesBodyWith(original));
    EXPECT_EQ(copy, original);

    // mutate() gives the copy a body of its own before handing out the reference, so the original
    // keeps the title "Ana".
    copy.mutate().set_title("Changed");
    EXPECT_FALSE(copy.sharesBodyWith(original));
    EXPECT_EQ(original->title(), "Ana");
    EXPECT_EQ(copy->title(), "Changed");
    EXPECT_NE(copy, original);

    // A sole owner changes its body in place.
    const auto* before = &copy.get();
    // The address was taken after the copy had detached. If it stayed shared or were cloned again,
    // the address would change here.
    copy.mutate().set_title("Again");
    EXPECT_EQ(&copy.get(), before);

    // Equality and hash follow the content, not the body's address. Values that compare equal must
    // hash alike, or hashed containers would not find them.
    SharedNotificationPayload separate(fullPayload());
    EXPECT_FALSE(separate.sharesBodyWith(original));
    EXPECT_EQ(separate, original);
    EXPECT_EQ(wireHash(separate), wireHash(original));

    // Unknown fields count in the comparison, so a payload with an extra field 50 differs from one
    // without it although the known fields match.
    auto withUnknown = separate;
    setUnknownFields(withUnknown.mutate(), hexBytes("90 03 01"));
    EXPECT_NE(withUnknown, original);
    // A default-constructed holder reads as an empty payload, so it equals one built from an empty
    // payload.
    EXPECT_EQ(SharedNotificationPayload{}, SharedNotificationPayload(VLNotificationPayload{}));
}

} // namespace
} // namespace velmora
