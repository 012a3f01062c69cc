// The desktop client without a phone: construction with and without files, the reads a host makes
// before connecting, the settings sections and shortcuts, the clipboard operations, setting the
// phone's address, and forgetting a phone while not connected.

#include "VelmoraDesktop/DesktopClient.h"

#include "FeatureMicrophone/MicPreferences.h"
#include "FeatureNotifications/HistoryOpening.h"
#include "FeatureNotifications/NotificationSettings.h"
#include "VelmoraDesktop/CameraPreferences.h"
#include "VelmoraSession/InMemorySecureStore.h"
#include "VelmoraTransport/TransportError.h"

#include "DesktopTesting.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace velmora;
using namespace velmora::test;

namespace {

/// A dialer that reaches nothing.
class NowhereDialer final : public Dialer {
public:
    // Contains no co_await or co_return, so it is a plain function: the error is thrown by the
    // call itself, before there is an Awaitable to wait on.
    Awaitable<std::shared_ptr<ByteStream>> dial(DialTarget, PeerTrust) override {
        throw TransportError::connectFailed("no network in this test");
    }
};

// Generated once, on the first call, and shared from then on, so a second client built by make()
// has the same identity as the first.
std::shared_ptr<const DeviceIdentity> testIdentity() {
    static const auto identity = [] {
        SystemRandom random;
        return std::make_shared<const DeviceIdentity>(
            DeviceIdentity::generate("Test Desk", 1'700'000'000'000, random));
    }();
    return identity;
}

// Two phones made here differ in nothing but id and name, so a test that tells them apart does so
// by those.
PairedPhone phone(std::string deviceID, std::string name) {
    return PairedPhone(std::move(deviceID), std::move(name), "Pixel", Bytes(32, 7),
                       HostPort{"127.0.0.1", 47390}, 0);
}

// The package and the label are fixed, which is where "com.chat" and "Chat" in the expected panel
// JSON come from.
VLNotificationPayload payload(std::string key, std::string title, std::string text, std::uint64_t postTime) {
    VLNotificationPayload p;
    p.set_key(std::move(key));
    p.set_title(std::move(title));
    p.set_text(std::move(text));
    p.set_post_time_ms(postTime);
    p.set_package("com.chat");
    p.set_app_label("Chat");
    return p;
}

// One client on a simulated loop, with the store and folder it uses. Member order matters: members
// are destroyed in reverse, so the rig lets go of the client before the folder, the store and the
// harness whose clock the client points at.
struct ClientRig {
    AsyncHarness harness;
    // Shared by each client that make() builds, so keys written by one are found by the next, as
    // after a restart of the program.
    std::shared_ptr<InMemorySecureStore> secure = std::make_shared<InMemorySecureStore>();
    std::optional<DesktopTempDir> dir;
    std::shared_ptr<DesktopClient> client;

    // The folder has to exist before make() runs, because make() reads `dir` to decide whether the
    // client gets file paths. That is why the client is assigned in the body.
    explicit ClientRig(bool withFiles = true) {
        if (withFiles) dir.emplace();
        client = make();
    }
    // Closing is asynchronous, so the loop is pumped until it is done while the harness still
    // exists. EXPECT is used because a fatal gtest assertion cannot be used in a destructor.
    ~ClientRig() {
        auto closing = harness.start([c = client]() -> Awaitable<void> { co_await c->close(); });
        EXPECT_TRUE(harness.pumpUntil([&] { return closing->done; }));
    }

    // Builds a further client over the same store, folder and identity but with a fresh dialer,
    // discovery and network source. Whatever such a client knows of an earlier one has come
    // through the store or the files.
    std::shared_ptr<DesktopClient> make() {
        DesktopPlatform platform{.dialer = std::make_shared<NowhereDialer>(),
                                 .discovery = std::make_shared<NoDiscovery>(),
                                 .network = std::make_shared<NoNetworkEvents>(),
                                 .secure = secure};
        // Without a folder the three paths stay unset, which is what makes the client keep its
        // state in memory.
        if (dir) {
            platform.registryFile = dir->path / "phones.json";
            platform.iconDirectory = dir->path / "icons";
            platform.settingsDirectory = dir->path;
        }
        // The clock pointer uses shared_ptr's aliasing constructor with an empty owner: it points
        // at the harness's clock and keeps nothing alive, so a client must not use it after the
        // harness is gone.
        return DesktopClient::create(
            "Test Desk", "Computer", testIdentity(), std::move(platform),
            {.executor = harness.executor,
             .sleeper = sleeperOf(harness),
             .clock = std::shared_ptr<DeviceClock>(std::shared_ptr<DeviceClock>{}, &harness.clock)});
    }

    /// Runs an operation to its end; pool work runs on other threads, so this pumps in real time.
    template <class Body>
    auto run(Body body) {
        // The outcome is returned, not unwrapped, so that a caller can look at either the value or
        // the error the operation ended with. The check is an EXPECT because ASSERT needs a
        // function that returns void.
        auto outcome = harness.start(std::move(body));
        EXPECT_TRUE(harness.pumpUntil([&] { return outcome->done; }));
        return outcome;
    }
    // Puts the phone and a 32-byte key straight into the registry, with no pairing exchange, so a
    // test can have a paired phone although the dialer reaches nothing.
    void pair(const PairedPhone& p) { client->registry()->add(p, Bytes(32, 1)); }
};

} // namespace

TEST(DesktopClientTest, AClientWithoutFilesKeepsEverythingInMemory) {
    ClientRig rig(/*withFiles=*/false);
    EXPECT_FALSE(rig.client->history());
    EXPECT_TRUE(rig.client->pairedPhones().empty());
    EXPECT_EQ(rig.client->clipSettings(), ClipSettings{});
    EXPECT_TRUE(rig.secure->keys().empty()); // no history key without a history
    // The registry has no file here, yet still takes a phone and lists it.
    rig.pair(phone("00aa", "Phone"));
    EXPECT_EQ(rig.client->pairedPhones().size(), 1u);
}

TEST(DesktopClientTest, TheHistoryKeyIsMadeOnceAndReusedByTheNextClient) {
    ClientRig rig;
    ASSERT_TRUE(rig.client->history());
    const auto key = rig.secure->data(historyKeyEntry);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    // Recorded through the first client so that the second has something to find.
    rig.client->history()->record("00aa", payload("k1", "Hello", "World", 1));
    auto second = rig.make();
    ASSERT_TRUE(second->history());
    // Comparing the bytes, not just the presence, shows that the second client took the stored key
    // and did not write a new one over it.
    EXPECT_EQ(rig.secure->data(historyKeyEntry), key);
    EXPECT_EQ(second->history()->entries("00aa", std::nullopt).size(), 1u);
}

TEST(DesktopClientTest, BeforeAnyConnectionTheStreamsStartIdle) {
    ClientRig rig;
    EXPECT_EQ(rig.client->status(), ConnectionStatus{});
    // A new subscriber is given the current state at once, so each collector holds exactly one
    // value although nothing has happened yet.
    auto statuses = collect(rig.harness, rig.client->statusUpdates());
    auto system = collect(rig.harness, rig.client->systemStatusUpdates());
    auto control = collect(rig.harness, rig.client->controlUpdates());
    auto mirror = collect(rig.harness, rig.client->mirrorUpdates());
    EXPECT_EQ(statuses->values, std::vector<ConnectionStatus>{ConnectionStatus{}});
    EXPECT_EQ(system->values, std::vector<SystemStatusAvailability>{SystemStatusAvailability::loading()});
    EXPECT_EQ(control->values, std::vector<ControlAvailability>{ControlAvailability::unknown});
    EXPECT_EQ(mirror->values, std::vector<MirrorState>{MirrorState::idle()});
    EXPECT_FALSE(rig.client->phoneAddress());
    // Fields with nothing to tell are present as empty strings, not left out, so a host can read
    // the same keys in each state.
    EXPECT_EQ(rig.client->connectionJSON(ConnectionState::idle()),
              R"({"address":"","android":"","link":"","phone":"","state":"idle"})");
    // With no phone the id part is empty, which gives the same form of name as perPhoneKey with an
    // empty id.
    EXPECT_EQ(rig.client->notificationsFile(), "notifications-.json");
    EXPECT_EQ(rig.client->micFile(), "microphone-.json");
}

TEST(DesktopClientTest, PerPhoneFileNamesAreSafeWhateverTheIDHolds) {
    // An id of 32 lowercase hex digits goes into the name unchanged.
    EXPECT_EQ(DesktopClient::perPhoneKey("camera-", "0123456789abcdef0123456789abcdef"),
              "camera-0123456789abcdef0123456789abcdef.json");
    EXPECT_EQ(DesktopClient::perPhoneKey("camera-", ""), "camera-.json");
    for (const char* hostile : {"../../etc/passwd", "a/b", "ABCDEF", "x\n"}) {
        const auto key = DesktopClient::perPhoneKey("camera-", hostile);
        EXPECT_TRUE(DesktopSettings::isPlainKey(key)) << hostile;
        // The id is replaced by 32 characters whatever its own length: "a/b" gives 7 for
        // "camera-", 32, and 5 for ".json", 44 in all.
        EXPECT_EQ(key.size(), std::string("camera-").size() + 32 + 5) << hostile;
    }
    // Replacing unsafe ids with one fixed name would pass the checks above but make two phones
    // share a settings file.
    EXPECT_NE(DesktopClient::perPhoneKey("m-", "a/b"), DesktopClient::perPhoneKey("m-", "a/c"));
}

TEST(DesktopClientTest, AKeyRemovedFromTheStoreIsSeenWhileThePhoneIsListed) {
    ClientRig rig;
    rig.pair(phone("00aa", "Phone"));
    EXPECT_TRUE(rig.client->hasKey("00aa"));
    // Removed behind the registry's back, so hasKey has to ask the store; an answer taken from the
    // list of phones would still be true.
    rig.secure->remove(DeviceRegistry::kPairKey("00aa"));
    EXPECT_FALSE(rig.client->hasKey("00aa"));
    EXPECT_EQ(rig.client->pairedPhones().size(), 1u);
}

TEST(DesktopClientTest, ConnectingToAPhoneThatIsNotPairedFailsAndChangesNothing) {
    ClientRig rig;
    auto outcome = rig.run([c = rig.client]() { return c->connect("unknown"); });
    // Fatal, because the next line dereferences the result, which is empty if the call succeeded
    // or failed in another way.
    ASSERT_TRUE(outcome->errorAs<DesktopError>());
    EXPECT_EQ(*outcome->errorAs<DesktopError>(), DesktopError::notPaired());
    // The refused attempt must not leave the client believing that a connection is under way.
    auto connecting = rig.run([c = rig.client]() { return c->isConnecting(); });
    EXPECT_FALSE(*connecting->value);
    auto mirror = rig.run([c = rig.client]() { return c->startMirror(false, nullptr); });
    EXPECT_EQ(mirror->errorAs<DesktopError>(), DesktopError::notConnected());
}

TEST(DesktopClientTest, TheSettingsSectionsReadTheirDefaultsAndRefuseBadText) {
    ClientRig rig;
    // An unknown section reads as nullopt, and names are case-sensitive: "Clipboard" is not
    // "clipboard". The default image limit is 20 × 1024 × 1024 = 20971520 bytes.
    const std::vector<std::pair<const char*, std::optional<std::string>>> reads{
        {"clipboard",
         R"({"includeImages":true,"macToPhone":true,"maxImageBytes":20971520,"phoneToMac":true})"},
        {"mirroring", R"({"maxFps":0,"profile":1})"},
        {"desktop", R"({"showMirrorInTray":true})"},
        {"notifications", R"({"apps":{},"followPhoneDND":true,"retention":"day","showOnMac":true})"},
        {"Clipboard", std::nullopt},
        {"camera", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [section, text] : reads)
        EXPECT_EQ(rig.client->settingsJSON(section), text) << section;

    struct Write {
        const char* section;
        const char* json;
        bool accepted;
    };
    // Sections differ in how they take missing fields: "{}" is accepted for desktop and
    // notifications, while clipboard refuses both "{}" and an object with one of its four fields.
    const std::vector<Write> writes{
        {"desktop", "{}", true},
        {"clipboard", R"({"macToPhone":false})", false},
        {"clipboard", "{}", false},
        {"notifications", "{}", true},
        {"mirroring", R"({"maxFps":30,"profile":2})", true},
        {"camera", "{}", false},
        {"desktop", "not json", false},
    };
    for (const auto& w : writes) {
        auto outcome = rig.run([c = rig.client, w]() { return c->setSettingsJSON(w.section, w.json); });
        EXPECT_EQ(*outcome->value, w.accepted) << w.section << " " << w.json;
    }
    // The refused "not json" came after an accepted write, so this also shows that a refusal
    // leaves the stored section as it was.
    EXPECT_EQ(rig.client->settingsJSON("desktop"), R"({"showMirrorInTray":true})");
    EXPECT_EQ(rig.client->settingsJSON("clipboard"),
              R"({"includeImages":true,"macToPhone":true,"maxImageBytes":20971520,"phoneToMac":true})");
    // The struct takes the profile first and the frame rate second, the reverse of the order in
    // the JSON text.
    EXPECT_EQ(rig.client->mirrorSettings(), (MirrorSettings{2, 30}));
    EXPECT_TRUE(std::filesystem::exists(rig.dir->path / "desktop.json"));
}

TEST(DesktopClientTest, ShortcutsAreStoredFirstAndUsedByTheNextKeyAndTheNextClient) {
    ClientRig rig;
    // A letter with no modifier is refused, and the table stays at its defaults.
    EXPECT_FALSE(rig.client->setShortcut(GlobalAction::home, PCKey::letter("h"), KeyModifiers{}));
    EXPECT_EQ(rig.client->pcShortcuts(), PCShortcutMap::defaultMap());
    // The | promotes its operands to int, so the result is cast back: a braced initialiser does
    // not allow the narrowing.
    const auto controlAlt =
        KeyModifiers{static_cast<std::uint16_t>(KeyModifiers::control.rawValue | KeyModifiers::alt.rawValue)};
    ASSERT_TRUE(rig.client->setShortcut(GlobalAction::home, PCKey::letter("h"), controlAlt));
    const auto stored = rig.client->pcShortcuts();
    EXPECT_EQ(stored.bindingsFor(GlobalAction::home).size(), 1u);
    // The running client's translator has the new table at once, without a reconnect; the next
    // line reads it back through a new client, which can know it only from storage.
    EXPECT_EQ(rig.client->input().translator().pcShortcutMap, stored);
    EXPECT_EQ(rig.make()->input().translator().pcShortcutMap, stored);
    rig.client->restoreDefaultShortcuts();
    EXPECT_EQ(rig.client->pcShortcuts().bindings.size(), 7u);
    EXPECT_EQ(rig.client->input().translator().pcShortcutMap, PCShortcutMap::defaultMap());
}

TEST(DesktopClientTest, AnUnreadableShortcutFileGivesTheDefaultTable) {
    ClientRig rig;
    // Valid JSON of the wrong shape. The temporary stream is closed at the end of this statement,
    // so the text is on file before make() reads it; the rig's own client was built earlier.
    std::ofstream(rig.dir->path / "shortcuts-pc.json") << R"({"bindings":[{"key":1}]})";
    EXPECT_EQ(rig.make()->input().translator().pcShortcutMap, PCShortcutMap::defaultMap());
}

TEST(DesktopClientTest, ClipboardTextAndPicturesGoOnTheClientsClipboard) {
    ClientRig rig;
    rig.run([c = rig.client]() { return c->setClipboard("hello"); });
    rig.run([c = rig.client]() { return c->setClipboard("hello"); });
    // Empty text is a value of its own: the clipboard then holds "", which differs from the
    // nullopt it gives once a picture has taken its place.
    rig.run([c = rig.client]() { return c->setClipboard(""); });
    EXPECT_EQ(rig.client->clipboardText(), "");
    struct Case {
        const char* mime;
        bool accepted;
    };
    // The type decides: a name in other case, an unlisted type and an empty one are refused, while
    // two bytes that are no real picture pass as "image/jpeg".
    for (const auto& c :
         std::vector<Case>{{"image/PNG", false}, {"image/gif", false}, {"", false}, {"image/jpeg", true}}) {
        auto outcome = rig.run([client = rig.client, c]() {
            return client->setClipboardImage({Bytes{1, 2}, c.mime});
        });
        EXPECT_EQ(*outcome->value, c.accepted) << c.mime;
    }
    EXPECT_EQ(rig.client->clipboardImage(), (ClipImage{Bytes{1, 2}, "image/jpeg"}));
    EXPECT_FALSE(rig.client->clipboardText());
}

TEST(DesktopClientTest, ThePhoneAddressIsCheckedTrimmedAndStored) {
    ClientRig rig;
    auto refused = rig.run([c = rig.client]() { return c->setPhoneAddress("10.0.0.2"); });
    EXPECT_FALSE(*refused->value); // nothing paired
    rig.pair(phone("00aa", "Phone"));
    struct Case {
        const char* text;
        bool accepted;
        std::optional<std::string> stored;
    };
    // The cases build on each other. The first stores the address without its surrounding blanks,
    // the two refused ones (99999 is above the highest port, 65535) leave it in place, and blank
    // text is accepted and clears it.
    const std::vector<Case> cases{
        {"  10.0.0.2:5000\t", true, "10.0.0.2:5000"},
        {"not an address at all", false, "10.0.0.2:5000"},
        {"10.0.0.2:99999", false, "10.0.0.2:5000"},
        {"   ", true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto outcome = rig.run([client = rig.client, c]() { return client->setPhoneAddress(c.text); });
        EXPECT_EQ(*outcome->value, c.accepted) << c.text;
        EXPECT_EQ(rig.client->phoneAddress(), c.stored) << c.text;
    }
}

TEST(DesktopClientTest, ForgettingWhileNotConnectedRemovesOnlyThatPhone) {
    ClientRig rig;
    rig.pair(phone("00aa", "First"));
    rig.pair(phone("00bb", "Second"));
    rig.client->history()->record("00aa", payload("k1", "a", "b", 1));
    rig.client->history()->record("00bb", payload("k2", "c", "d", 2));
    // Subscribed after both records and before the forgetting, so the values gathered are the
    // starting 0 and the one rise that forgetting causes.
    auto history = collect(rig.harness, rig.client->notificationHistoryUpdates());
    // Each phone's own settings documents, and one of the computer's.
    const auto& settings = rig.client->settings();
    for (const char* id : {"00aa", "00bb"}) {
        // Each write must succeed, or the later check that the file is gone would pass without
        // anything having been removed.
        ASSERT_TRUE(settings->set(DesktopClient::perPhoneKey("notifications-", id), NotificationSettings{}));
        ASSERT_TRUE(settings->set(DesktopClient::perPhoneKey("camera-", id), CameraPreferences{}));
        ASSERT_TRUE(settings->set(DesktopClient::perPhoneKey("microphone-", id), MicPreferences{}));
        ASSERT_TRUE(
            settings->set(DesktopClient::perPhoneKey("clipboard-", id), AppliedPhoneClip{"p", 1, 1, 1}));
    }
    // Its name begins like the per-phone "clipboard-" documents, so a removal that matched too
    // loosely would take it as well.
    ASSERT_TRUE(settings->set("clipboard.json", ClipSettings{}));

    rig.run([c = rig.client]() { return c->forget("00aa"); });
    for (const char* prefix : {"notifications-", "camera-", "microphone-", "clipboard-"}) {
        EXPECT_FALSE(settings->read(DesktopClient::perPhoneKey(prefix, "00aa"))) << prefix;
        EXPECT_TRUE(settings->read(DesktopClient::perPhoneKey(prefix, "00bb"))) << prefix;
    }
    EXPECT_TRUE(settings->read("clipboard.json"));
    EXPECT_EQ(rig.client->pairedPhones().size(), 1u);
    EXPECT_EQ(rig.client->pairedPhones().front().deviceID, "00bb");
    EXPECT_FALSE(rig.client->hasKey("00aa"));
    EXPECT_TRUE(rig.client->hasKey("00bb"));
    EXPECT_TRUE(rig.client->history()->entries("00aa", std::nullopt).empty());
    EXPECT_EQ(rig.client->history()->entries("00bb", std::nullopt).size(), 1u);
    // Lets the loop deliver the counter's last change to the collector before the values are
    // compared.
    rig.harness.run();
    EXPECT_EQ(history->values, (std::vector<std::int64_t>{0, 1}));

    // A phone that is not paired: its rows go, the counter rises, nothing else changes.
    rig.run([c = rig.client]() { return c->forget("0ccc"); });
    EXPECT_EQ(rig.client->pairedPhones().size(), 1u);
}

TEST(DesktopClientTest, TheNotificationsPanelListsTheFirstPhonesHistory) {
    ClientRig rig;
    rig.pair(phone("00aa", "First"));
    rig.client->history()->record("00aa", payload("k1", "Lunch", "at noon", 10));
    rig.client->history()->record("00aa", payload("k2", "Meeting", "moved", 20));
    // Belongs to another phone and is the newest row, so it would come first in the list if the
    // panel did not keep to the first phone's rows.
    rig.client->history()->record("00bb", payload("k3", "Other", "phone", 30));
    struct Case {
        std::optional<std::string> search;
        const char* json;
    };
    // Compared as exact text, so key order counts too. Rows come newest first (20 before 10). The
    // search is trimmed and ignores case: " \tLUNCH " finds "Lunch". No match gives an empty list,
    // not a missing one.
    const std::vector<Case> cases{
        {std::nullopt,
         R"({"entries":[{"app":"Chat","at":20,"canReply":false,"key":"k2","package":"com.chat","redacted":false,"text":"moved","title":"Meeting"},{"app":"Chat","at":10,"canReply":false,"key":"k1","package":"com.chat","redacted":false,"text":"at noon","title":"Lunch"}],"phoneHasAccess":true})"},
        {std::string(" \tLUNCH "),
         R"({"entries":[{"app":"Chat","at":10,"canReply":false,"key":"k1","package":"com.chat","redacted":false,"text":"at noon","title":"Lunch"}],"phoneHasAccess":true})"},
        {std::string("no such thing"), R"({"entries":[],"phoneHasAccess":true})"},
    };
    for (const auto& c : cases) {
        auto outcome = rig.run([client = rig.client, c]() { return client->notificationsJSON(c.search); });
        EXPECT_EQ(*outcome->value, c.json);
    }
}
