// Notifications, clipboard, settings, status, diagnostics and files through the C functions.

#include "CAPICallsRig.h"

#include "FeatureNotifications/NotificationIdentifier.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <latch>
#include <semaphore>
#include <thread>

using namespace velmora;
using namespace velmora::test;

namespace {

// Calls the data side of the C interface on the rig's handle and judges each call by its return
// value, by what reads back, or by what the simulated phone and the host's event record saw.
// Returned text passes through taken, which yields an optional value, so a null answer can be
// compared like any other. Work that runs in the background is awaited with eventually. Tests that
// need the phone keep one order: pair, watch for session readiness, connect, wait until it is up,
// and only then send.
struct CAPIData : ::testing::Test, CAPIRig {};

TEST_F(CAPIData, SettingsSectionsByTheirExactNames) {
    for (const char* section :
         {"clipboard", "mirroring", "shortcuts", "desktop", "notifications", "microphone"}) {
        const auto json = taken(velmora_settings(handle, section));
        ASSERT_TRUE(json) << section;
        EXPECT_TRUE(nlohmann::json::parse(*json).is_object()) << section;
        // What was read stores again as it stands.
        EXPECT_EQ(velmora_set_settings(handle, section, json->c_str()), 0) << section;
    }
    // Near misses: other case, a trailing space, nothing, an unknown name and a byte that is not
    // UTF-8. A name is neither trimmed nor folded before it is compared, and reading and writing
    // refuse the same ones.
    for (const char* other : {"Clipboard", "clipboard ", "", "shortcuts-pc", "\xff"}) {
        EXPECT_EQ(velmora_settings(handle, other), nullptr) << other;
        EXPECT_EQ(velmora_set_settings(handle, other, "{}"), -1) << other;
    }
    EXPECT_EQ(velmora_settings(handle, nullptr), nullptr);
    EXPECT_EQ(velmora_set_settings(handle, nullptr, "{}"), -1);
    EXPECT_EQ(velmora_set_settings(handle, "clipboard", nullptr), -1);
}

TEST_F(CAPIData, SettingsThatDoNotDecodeChangeNothing) {
    const auto before = taken(velmora_settings(handle, "clipboard"));
    ASSERT_TRUE(before);
    // The edits start from real settings, so maxImageBytes is the only thing wrong in the two
    // sized texts.
    auto edited = nlohmann::json::parse(*before);
    // Sizes out of range on either side are refused alike.
    auto sized = [&](nlohmann::json bytes) {
        auto text = edited;
        text["maxImageBytes"] = bytes;
        return text.dump();
    };
    const auto negative = sized(-1);
    // 2^63 is 9223372036854775808, one more than a signed 64-bit integer holds. JSON carries it as
    // an unsigned number, so the refusal has to come from the range check and not from parsing.
    const auto tooLarge = sized(std::uint64_t{1} << 63);
    // Set only after negative and tooLarge were built: sized copies edited at each call. The value
    // serves the valid write at the end, which shows that the refusals left the section writable.
    edited["maxImageBytes"] = 1234;
    for (const std::string& text :
         {std::string("not json"), std::string("[]"), std::string("{\"maxImageBytes\":\"x\"}"),
          std::string("{\"macToPhone\":true,\"\xff\":1}"), negative, tooLarge})
        EXPECT_EQ(velmora_set_settings(handle, "clipboard", text.c_str()), -1) << text;
    // Comparing the whole text also catches a refused text that was applied in part.
    EXPECT_EQ(taken(velmora_settings(handle, "clipboard")), before);
    ASSERT_EQ(velmora_set_settings(handle, "clipboard", edited.dump().c_str()), 0);
    EXPECT_EQ(nlohmann::json::parse(*taken(velmora_settings(handle, "clipboard")))["maxImageBytes"], 1234);
}

TEST_F(CAPIData, ClipboardText) {
    EXPECT_EQ(velmora_clipboard(handle), nullptr);
    velmora_set_clipboard(handle, nullptr); // nothing happens
    velmora_set_clipboard(handle, "from the desk");
    // The set runs in the background: the text arrives a little later.
    ASSERT_TRUE(eventually([&] { return taken(velmora_clipboard(handle)) == "from the desk"; }));
    // The byte 0xFF never occurs in UTF-8. The function has no result to refuse with, so the text
    // is kept and the bad byte comes back as U+FFFD, which is EF BF BD in UTF-8.
    velmora_set_clipboard(handle, "bad \xff byte");
    ASSERT_TRUE(eventually([&] { return taken(velmora_clipboard(handle)) == "bad \xEF\xBF\xBD byte"; }));
}

// The refused cases run first, on an empty clipboard, so the null read after them also proves that
// none of them stored a picture.
TEST_F(CAPIData, ClipboardImageRules) {
    const uint8_t byte = 0x89;
    struct Case {
        const uint8_t* bytes;
        int64_t length;
        const char* mime;
    };
    // The type must match exactly, so upper case and a parameter are refused too. The length must
    // lie between 1 and 2^30 (1073741824). The huge lengths come with a single real byte, so they
    // have to be refused before any copying starts.
    for (const auto& refused :
         {Case{&byte, 1, "image/gif"}, Case{&byte, 1, "IMAGE/PNG"}, Case{&byte, 1, "image/png; x=1"},
          Case{&byte, 1, ""}, Case{&byte, 1, nullptr}, Case{&byte, 0, "image/png"},
          Case{&byte, -1, "image/png"}, Case{&byte, INT64_MIN, "image/png"},
          Case{&byte, INT64_MAX, "image/png"}, Case{&byte, (int64_t{1} << 30) + 1, "image/png"},
          Case{nullptr, 1, "image/png"}})
        EXPECT_EQ(velmora_set_clipboard_image(handle, refused.bytes, refused.length, refused.mime), -1)
            << (refused.mime ? refused.mime : "(null)") << " " << refused.length;

    // The 99 is planted: a zero afterwards can only have been written by the call.
    int64_t length = 99;
    EXPECT_EQ(velmora_clipboard_image(handle, &length), nullptr);
    EXPECT_EQ(length, 0);

    ASSERT_EQ(velmora_set_clipboard_image(handle, &byte, 1, "image/png"), 0);
    // A picture is stored at this point, yet without a place for its length the caller could not
    // use the bytes, so none are handed out.
    EXPECT_EQ(velmora_clipboard_image(handle, nullptr), nullptr);
    length = 99;
    auto* bytes = velmora_clipboard_image(handle, &length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(bytes[0], byte);
    // The returned buffer belongs to the caller and goes back through velmora_free, before the
    // variable is used for the next picture.
    velmora_free(bytes);

    const std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xD9};
    ASSERT_EQ(
        velmora_set_clipboard_image(handle, jpeg.data(), static_cast<int64_t>(jpeg.size()), "image/jpeg"), 0);
    bytes = velmora_clipboard_image(handle, &length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), jpeg);
    velmora_free(bytes);
    // A picture replaced the text.
    EXPECT_EQ(velmora_clipboard(handle), nullptr);
}

TEST_F(CAPIData, NotificationsPanelAndAnswersWithoutAPhone) {
    const auto all = taken(velmora_notifications(handle, nullptr));
    ASSERT_TRUE(all);
    // An empty filter means the same as no filter, down to the same text.
    EXPECT_EQ(taken(velmora_notifications(handle, "")), all);
    const auto panel = nlohmann::json::parse(*all);
    EXPECT_TRUE(panel["entries"].is_array());
    EXPECT_TRUE(panel["entries"].empty());
    EXPECT_TRUE(panel.contains("phoneHasAccess"));
    // A filter that is not UTF-8 still gets a panel, not null.
    EXPECT_TRUE(taken(velmora_notifications(handle, "x\xff")));

    // Identifiers never posted, keys of no notification, missing arguments: nothing happens.
    velmora_notification_action(handle, "never-posted", 0, "reply");
    velmora_notification_action(handle, "never-posted", UINT32_MAX, nullptr);
    velmora_notification_action(handle, nullptr, 0, nullptr);
    velmora_notification_open(handle, "never-posted");
    velmora_notification_open(handle, nullptr);
    velmora_notification_dismiss(handle, "never-posted");
    velmora_notification_dismiss(handle, nullptr);
    velmora_notification_reply(handle, "key", "text");
    velmora_notification_reply(handle, nullptr, "text");
    velmora_notification_reply(handle, "key", nullptr);
    // The calls above return nothing, so an unwanted effect could show only among the host's
    // events.
    EXPECT_TRUE(host.events(VELMORA_EVENT_NOTIFICATION_REMOVED).empty());
}

TEST_F(CAPIData, WithAConnectedPhone) {
    const auto phone = pairByCode();
    ASSERT_TRUE(phone);
    // The watch begins before the connect, so a session that comes up quickly is not missed.
    auto ready = watch(client->sessionReadyUpdates());
    ASSERT_EQ(velmora_connect(handle, phone->deviceID.c_str()), 0);
    ASSERT_TRUE(ready->waitForAny([](bool up) { return up; }));

    // The clipboard set through the C function reaches the phone.
    velmora_set_clipboard(handle, "to the phone");
    const Bytes wanted{'t', 'o', ' ', 't', 'h', 'e', ' ', 'p', 'h', 'o', 'n', 'e'};
    ASSERT_TRUE(eventually([&] {
        for (const auto& [clip, applied] : phoneClipboard->pushesReceived())
            for (const auto& [kind, bytes] : clip.reps)
                if (bytes == wanted) return true;
        return false;
    }));

    postLunchMessage();
    ASSERT_TRUE(eventually([&] {
        const auto panel = taken(velmora_notifications(handle, "Ana"));
        return panel && panel->find(R"("key":"m1")") != std::string::npos;
    }));
    // A filter that matches nothing gives an empty list, not a null answer.
    const auto other = nlohmann::json::parse(*taken(velmora_notifications(handle, "nothing like it")));
    EXPECT_TRUE(other["entries"].empty());

    // Open and dismiss take this identifier, made from the device and the key, while reply takes
    // the bare key "m1".
    const auto id = NotificationIdentifier::make(phone->deviceID, "m1");
    velmora_notification_open(handle, id.c_str());
    velmora_notification_reply(handle, "m1", "yes");
    // Waiting for the first two keeps the dismissal third in the list, which the indexed checks
    // below rely on.
    ASSERT_TRUE(eventually([&] { return phoneNotifications->actions().size() >= 2; }));
    velmora_notification_dismiss(handle, id.c_str());
    ASSERT_TRUE(eventually([&] { return phoneNotifications->actions().size() >= 3; }));
    const auto actions = phoneNotifications->actions();
    EXPECT_TRUE(actions[0].open_content());
    EXPECT_EQ(actions[1].reply_text(), "yes");
    EXPECT_EQ(actions[1].action_index(), 1u); // the action that takes the reply
    EXPECT_TRUE(actions[2].dismiss());
    for (const auto& action : actions)
        EXPECT_EQ(action.key(), "m1");

    // No folder factory in this platform: the mount is refused, also while connected.
    EXPECT_EQ(velmora_mount_files(handle, (dir.path / "phone").c_str()), -1);
}

// A person who replies and quits at once: the reply started in the background still reaches the
// phone, although destruction cancels the handle's other work.
TEST_F(CAPIData, AReplyMadeJustBeforeDestroyIsSent) {
    const auto phone = pairByCode();
    ASSERT_TRUE(phone);
    auto ready = watch(client->sessionReadyUpdates());
    ASSERT_EQ(velmora_connect(handle, phone->deviceID.c_str()), 0);
    ASSERT_TRUE(ready->waitForAny([](bool up) { return up; }));
    postLunchMessage();
    ASSERT_TRUE(eventually([&] {
        const auto panel = taken(velmora_notifications(handle, nullptr));
        return panel && panel->find(R"("key":"m1")") != std::string::npos;
    }));

    // Every thread of the library's pool is held until destruction has begun (its tasks cancelled,
    // its host gate closed), so the reply has not taken its first step when the handle goes.
    constexpr auto pool = static_cast<std::ptrdiff_t>(CRuntime::poolSize);
    // Each task blocks the thread it runs on, so the latch opens only when as many threads as the
    // pool has are held at once.
    std::latch held(pool);
    std::counting_semaphore<pool> release(0);
    for (std::ptrdiff_t i = 0; i < pool; ++i)
        asio::post(CRuntime::shared().executor(), [&] {
            held.count_down();
            release.acquire();
        });
    held.wait();
    // A reference of the test's own, because the host gate is still read after the handle has been
    // given up.
    const auto object = this->object();
    velmora_notification_reply(handle, "m1", "on my way");
    // Destruction may wait for work on the held pool, so it runs on a thread of its own. The
    // exchange leaves the rig with a null handle, so nothing later can use the destroyed one.
    std::thread destroying([this] { velmora_client_destroy(std::exchange(handle, nullptr)); });
    // Kept and asserted only after the join: an early return here would leave the pool blocked and
    // end the program through a thread that is still joinable.
    const bool began = eventually([&] { return object->host->closed(); });
    release.release(pool);
    destroying.join();
    ASSERT_TRUE(began);

    ASSERT_TRUE(eventually([&] { return !phoneNotifications->actions().empty(); }));
    const auto actions = phoneNotifications->actions();
    // Exactly one action: the reply was neither lost nor sent twice.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].key(), "m1");
    EXPECT_EQ(actions[0].reply_text(), "on my way");
}

TEST_F(CAPIData, DiagnosticsAndStatusWatch) {
    const auto json = taken(velmora_diagnostics(handle));
    ASSERT_TRUE(json);
    const auto diagnostics = nlohmann::json::parse(*json);
    EXPECT_TRUE(diagnostics["events"].is_array());
    EXPECT_EQ(diagnostics["reconnects"], 0);
    velmora_status_watch(handle, 7);
    velmora_status_watch(handle, 0);
}

TEST_F(CAPIData, FilesNeedAConnection) {
    EXPECT_EQ(velmora_mount_files(handle, nullptr), -1);
    EXPECT_EQ(velmora_mount_files(handle, (dir.path / "phone").c_str()), -1);
    velmora_unmount_files(handle);
    EXPECT_EQ(velmora_remove_left_over_folders(nullptr), 0);
    // A directory in which nothing was mounted gives the same answer as a null path.
    EXPECT_EQ(velmora_remove_left_over_folders(dir.path.c_str()), 0);
}

} // namespace
