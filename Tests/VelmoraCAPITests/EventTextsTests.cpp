// The texts only the C interface sends: the posted-notification JSON (key order, optional keys, "/"
// left alone), the virtual-device words and the pairing texts, each as a table.

#include "VelmoraCAPI/CAPIEventTexts.h"
#include "VelmoraCAPI/velmora.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

// The baseline that most cases copy and then vary in one respect. Icon, actions and silent stay at
// their defaults, which the first case expects as no icon key, an empty array and false.
DesktopNotification notification() {
    DesktopNotification n;
    n.id = "vl-1";
    n.app = "Chat";
    n.title = "Ana";
    n.body = "Lunch?";
    return n;
}

} // namespace

// Whole strings are compared, so a key out of order, a stray space or an extra optional key fails
// the case.
TEST(NotificationJSONTest, KeysComeInAscendingOrderAndOptionalOnesOnlyWhenPresent) {
    struct Case {
        const char* name;
        DesktopNotification notification;
        const char* json;
    };
    auto withActions = notification();
    withActions.silent = true;
    // The indices run 2, 0, 1 so that sorting by index would show up as a failure. The replies
    // cover a label, no value and an empty string: nullopt drops the "reply" key, while the empty
    // string still writes "reply":"".
    withActions.actions = {
        {2, "Reply", std::string("Message")}, {0, "Mark read", std::nullopt}, {1, "Quick", std::string()}};
    auto withIcon = notification();
    withIcon.icon = std::filesystem::path("/home/u/.cache/icons/com.chat.png");
    auto empty = DesktopNotification{};
    auto unicode = notification();
    unicode.body = "caf\u00e9 \"quoted\"\n";
    const Case cases[] = {
        {"no icon, no actions", notification(),
         R"({"actions":[],"app":"Chat","body":"Lunch?","id":"vl-1","silent":false,"title":"Ana"})"},
        {"actions in their order; reply only with a label, empty label kept", withActions,
         R"({"actions":[{"index":2,"reply":"Message","title":"Reply"},{"index":0,"title":"Mark read"},)"
         R"({"index":1,"reply":"","title":"Quick"}],"app":"Chat","body":"Lunch?","id":"vl-1","silent":true,"title":"Ana"})"},
        {"icon path with its slashes as they are", withIcon,
         R"({"actions":[],"app":"Chat","body":"Lunch?","icon":"/home/u/.cache/icons/com.chat.png","id":"vl-1","silent":false,"title":"Ana"})"},
        {"empty texts are written", empty,
         R"({"actions":[],"app":"","body":"","id":"","silent":false,"title":""})"},
        {"UTF-8 as it is, standard escapes otherwise", unicode,
         "{\"actions\":[],\"app\":\"Chat\",\"body\":\"caf\u00e9 \\\"quoted\\\"\\n\",\"id\":\"vl-1\","
         "\"silent\":false,\"title\":\"Ana\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NotificationJSON::encode(c.notification), c.json) << c.name;
}

// The byte 0xFF never occurs in well-formed UTF-8. The encoder must replace it with U+FFFD, the
// bytes EF BF BD, and keep the text around it; falling back to an empty object would lose the
// whole notification.
TEST(NotificationJSONTest, IllFormedUTF8FromThePhoneStillGivesValidJSON) {
    auto n = notification();
    // The space after \xff also ends the hex escape, which would otherwise absorb any hex digits
    // that follow.
    n.title = std::string("bad \xff byte");
    const auto json = NotificationJSON::encode(n);
    EXPECT_NE(json, "{}");
    EXPECT_NE(json.find("\"title\":\"bad \xef\xbf\xbd byte\""), std::string::npos) << json;
}

TEST(DeviceTextTest, ReaderWords) {
    // The count appears in the text only when it is above zero; 0 and -1 both read as "ready".
    const std::pair<int, const char*> webcam[] = {
        {2, "in_use 2"}, {1, "in_use 1"}, {0, "ready"}, {-1, "ready"}};
    for (const auto& [count, word] : webcam)
        EXPECT_EQ(DeviceText::webcamReaders(count), word) << count;
    EXPECT_EQ(DeviceText::microphoneReading(true), "in_use");
    EXPECT_EQ(DeviceText::microphoneReading(false), "ready");
}

TEST(PairingTextTest, CodesHaveSixDigitsWithLeadingZeros) {
    // Six digits is a minimum width, not a limit: 42 is padded to 000042, while 1234567 keeps all
    // seven digits.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {42, "000042"}, {0, "000000"}, {123456, "123456"}, {999999, "999999"}, {1234567, "1234567"}};
    for (const auto& [code, text] : cases)
        EXPECT_EQ(PairingText::code(code), text) << code;
}

// Comparing optional events checks kind, text and number together, and also tells a phase that
// sends nothing from one that sends an event with empty fields.
TEST(PairingTextTest, EachPhaseGivesItsEventOrNone) {
    using Phase = PairingCoordinator::Phase;
    const PairedPhone phone("0a1b", "My Phone", "Pixel", Bytes(32, 7), HostPort{"127.0.0.1", 47390}, 0);
    struct Case {
        const char* name;
        std::optional<Phase> phase;
        std::optional<EventText> event;
    };
    // The seconds left are clamped to the unsigned 32-bit range of the event's number: -5 becomes
    // 0, and 2^40 becomes 0xFFFFFFFF instead of wrapping to 0. Choosing a phone and comparing a
    // code yield no event here; the comparison is announced separately, when the handle is asked
    // about a code. A paired phone is written as its ID, a space and its name, and the name may
    // itself contain spaces.
    const Case cases[] = {
        {"no phase", std::nullopt, std::nullopt},
        {"showing a code", Phase{Phase::ShowingQR{"velmora://pair?k=a b", 120}},
         EventText{VELMORA_EVENT_QR_PAIRING, "qr velmora://pair?k=a b", 120}},
        {"a code without time left", Phase{Phase::ShowingQR{"u", 0}},
         EventText{VELMORA_EVENT_QR_PAIRING, "qr u", 0}},
        {"negative seconds", Phase{Phase::ShowingQR{"u", -5}},
         EventText{VELMORA_EVENT_QR_PAIRING, "qr u", 0}},
        {"seconds beyond 32 bits", Phase{Phase::ShowingQR{"u", std::int64_t{1} << 40}},
         EventText{VELMORA_EVENT_QR_PAIRING, "qr u", 0xFFFF'FFFFu}},
        {"local network blocked", Phase{Phase::LocalNetworkBlocked{}},
         EventText{VELMORA_EVENT_QR_PAIRING, "local_network_blocked", 0}},
        {"waiting for the phone", Phase{Phase::WaitingForPhoneConfirmation{}},
         EventText{VELMORA_EVENT_QR_PAIRING, "confirming", 0}},
        {"choosing a phone", Phase{Phase::ChoosingPhone{}}, std::nullopt},
        {"comparing a code", Phase{Phase::ComparingCode{"123 456"}}, std::nullopt},
        {"paired", Phase{Phase::Paired{phone}}, EventText{VELMORA_EVENT_PAIRED, "0a1b My Phone", 0}},
        {"declined on the phone", Phase{Phase::Failed{MacPairingFailure::declinedOnPhone}},
         EventText{VELMORA_EVENT_PAIRING_FAILED, "declinedOnPhone", 0}},
        {"timed out", Phase{Phase::Failed{MacPairingFailure::timedOut}},
         EventText{VELMORA_EVENT_PAIRING_FAILED, "timedOut", 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PairingText::of(c.phase), c.event) << c.name;
}
