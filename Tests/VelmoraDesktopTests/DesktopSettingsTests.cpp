// The settings store: one JSON document per key in a folder or in memory; strict documents refused
// whole for any fault, lenient ones taking defaults for what is missing; atomic writes readable by the
// user only; failures to write reported to the caller and the previous document kept.

#include "VelmoraDesktop/DesktopSettings.h"

#include "VelmoraCore/RecordingLogSink.h"

#include "DesktopTesting.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace velmora;
using namespace velmora::test;

namespace {

// Exercises the settings store against real folders, an in-memory store and a recording log. The
// document tests send tables of raw JSON text through checkDocuments, which puts each text on disk
// and compares what the store decodes with the expected record or the fallback. Other tests write
// through set and then check the value read back, the bytes of the file or the contents of the
// folder. Where a temporary folder is used it is declared before the store, so it is removed only
// after the store is gone.
void writeFile(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Binary mode keeps comparisons byte for byte. A file that cannot be opened gives an empty string,
// so a check that some text is absent needs a separate assertion that the write succeeded.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

/// One document text and what a read of it gives: the decoded record, or the default.
template <class T>
struct DocumentCase {
    // Goes into the failure message beside the key, which is how a failing row is found.
    const char* name;
    std::string text;
    std::optional<T> expected; // none: the default
};

// All rows share one key and one store, so each later row also shows that the store looks at the
// file again instead of answering from an earlier read. A row with no expected record must give
// exactly the fallback, with no member taken over from the refused text.
template <class T>
void checkDocuments(const char* key, const T& fallback, const std::vector<DocumentCase<T>>& cases) {
    DesktopTempDir dir;
    auto sink = std::make_shared<RecordingLogSink>();
    DesktopSettings settings(dir.path, RedactingLogger(sink, "settings"));
    for (const auto& c : cases) {
        // Goes around the store's own set, since that could not produce the broken texts. Opening
        // the stream truncates the file, so a short text leaves no tail of a longer one before it.
        writeFile(dir.path / key, c.text);
        EXPECT_EQ(settings.value(key, fallback), c.expected.value_or(fallback)) << key << ": " << c.name;
        // A refused document is left as it is on disk.
        EXPECT_EQ(readFile(dir.path / key), c.text) << key << ": " << c.name;
    }
}

// The argument order differs from the sorted member order in the JSON texts: clip(true, false,
// false, 5) is macToPhone true, phoneToMac false, includeImages false and maxImageBytes 5.
ClipSettings clip(bool macToPhone, bool phoneToMac, bool images, std::int64_t max) {
    return {macToPhone, phoneToMac, images, max};
}

} // namespace

// One bad member refuses the document as a whole: in the wrong type row three of the four members
// are fine, yet none of them is used. An extra member such as x does no harm.
TEST(SettingsDocumentsTest, ClipboardIsStrict) {
    const ClipSettings fallback;
    checkDocuments<ClipSettings>(
        "clipboard.json", fallback,
        {
            {"complete", R"({"includeImages":false,"macToPhone":true,"maxImageBytes":5,"phoneToMac":false})",
             clip(true, false, false, 5)},
            {"unknown member ignored",
             R"({"includeImages":true,"macToPhone":false,"maxImageBytes":1,"phoneToMac":true,"x":1})",
             clip(false, true, true, 1)},
            {"one member missing", R"({"includeImages":false,"macToPhone":false,"phoneToMac":false})", {}},
            {"wrong type",
             R"({"includeImages":"no","macToPhone":true,"maxImageBytes":5,"phoneToMac":true})",
             {}},
            {"not JSON", "{", {}},
            {"empty object", "{}", {}},
        });
}

// The range of maxFps is checked but the meaning of profile is not: 7 comes back as 7. 4294967296
// is 2 to the power 32, so cutting it to 32 bits would give 0, a value the second row accepts;
// refusing the document keeps the two apart.
TEST(SettingsDocumentsTest, MirroringIsStrictAndKeepsAnyProfileNumber) {
    const MirrorSettings fallback;
    checkDocuments<MirrorSettings>(
        "mirroring.json", fallback,
        {
            {"quality", R"({"maxFps":30,"profile":3})", MirrorSettings{3, 30}},
            {"unknown profile kept", R"({"maxFps":0,"profile":7})", MirrorSettings{7, 0}},
            {"maxFps negative", R"({"maxFps":-1,"profile":1})", {}},
            {"maxFps beyond 32 bits", R"({"maxFps":4294967296,"profile":1})", {}},
            {"profile missing", R"({"maxFps":0})", {}},
        });
}

TEST(SettingsDocumentsTest, ShortcutsAreStrictAboutEveryBinding) {
    // The order is key, modifiers, action, so this is the binding of the first row: key 72,
    // modifiers 6, action 2.
    PCShortcutMap one({{72, 6, 2}});
    // An empty list is a valid choice of no shortcuts and gives an empty map, while a missing list
    // gives the default map. 65536 is one more than 16 bits can hold and would become 0 if
    // narrowed, so it is refused.
    checkDocuments<PCShortcutMap>(
        "shortcuts-pc.json", PCShortcutMap::defaultMap(),
        {
            {"one binding", R"({"bindings":[{"action":2,"key":72,"modifiers":6}]})", one},
            {"no bindings", R"({"bindings":[]})", PCShortcutMap{}},
            {"modifiers beyond 16 bits", R"({"bindings":[{"action":2,"key":72,"modifiers":65536}]})", {}},
            {"action missing", R"({"bindings":[{"key":72,"modifiers":6}]})", {}},
            {"bindings missing", R"({})", {}},
        });
}

TEST(SettingsDocumentsTest, DesktopAndNotificationsAreLenientButRefuseWrongTypes) {
    // A missing member and a null one both take the default. A member that is present with the
    // wrong type still refuses the document.
    checkDocuments<DesktopPreferences>(
        "desktop.json", DesktopPreferences{},
        {
            {"empty", "{}", DesktopPreferences{true}},
            {"null member", R"({"showMirrorInTray":null})", DesktopPreferences{true}},
            {"off", R"({"showMirrorInTray":false})", DesktopPreferences{false}},
            {"text", R"({"showMirrorInTray":"yes"})", {}},
        });
    // Both expected records start from the defaults and change only what their text names, so the
    // comparison also checks that the members left out of the text got their defaults.
    NotificationSettings week;
    week.retention = HistoryRetention::week;
    NotificationSettings muted;
    muted.apps["com.chat"] = AppMode::silent;
    muted.showOnMac = false;
    // Words outside the known set are refused like wrong types, and the number 1 is not taken as a
    // boolean.
    checkDocuments<NotificationSettings>(
        "notifications-0011.json", NotificationSettings{},
        {
            {"retention only", R"({"retention":"week"})", week},
            {"apps and showOnMac", R"({"apps":{"com.chat":"silent"},"showOnMac":false})", muted},
            {"unknown retention word", R"({"retention":"month"})", {}},
            {"unknown app mode", R"({"apps":{"com.chat":"loud"}})", {}},
            {"followPhoneDND as number", R"({"followPhoneDND":1})", {}},
        });
}

TEST(SettingsDocumentsTest, CameraPreferencesNeedEverythingButTheFocus) {
    CameraPreferences noFocus;
    // The order is lensID, zoom, torch, stabilization, focus, which differs from the sorted order
    // in the texts.
    noFocus.controls = {"1", 2.5, true, false, std::nullopt};
    noFocus.orientation.rotation = 45; // kept as stored
    CameraPreferences focus = noFocus;
    focus.controls.focus = CameraFocusPoint{0.25, 0.75};
    // An absent focus and a null one both decode to no focus. Leaving out orientation or zoom
    // refuses the document, even though the rest of it is complete.
    checkDocuments<CameraPreferences>(
        "camera-0011.json", CameraPreferences{},
        {
            {"no focus",
             R"({"controls":{"lensID":"1","stabilization":false,"torch":true,"zoom":2.5},"orientation":{"mirrored":false,"rotation":45}})",
             noFocus},
            {"null focus",
             R"({"controls":{"focus":null,"lensID":"1","stabilization":false,"torch":true,"zoom":2.5},"orientation":{"mirrored":false,"rotation":45}})",
             noFocus},
            {"focus",
             R"({"controls":{"focus":{"x":0.25,"y":0.75},"lensID":"1","stabilization":false,"torch":true,"zoom":2.5},"orientation":{"mirrored":false,"rotation":45}})",
             focus},
            {"orientation missing",
             R"({"controls":{"lensID":"1","stabilization":false,"torch":true,"zoom":2.5}})",
             {}},
            {"zoom missing",
             R"({"controls":{"lensID":"1","stabilization":false,"torch":true},"orientation":{"mirrored":false,"rotation":0}})",
             {}},
        });
}

// The stamp of the phone clip written last: every member needed, no content of the clip.
TEST(SettingsDocumentsTest, TheAppliedPhoneClipIsStrict) {
    // The order is originDeviceID, originSeq, order, createdAtUs. The time may be negative, as -5
    // is here, while a negative originSeq refuses the document.
    const AppliedPhoneClip stamp{"phone-device", 3, 12, -5};
    checkDocuments<AppliedPhoneClip>(
        "clipboard-0011.json", AppliedPhoneClip{},
        {
            {"whole", R"({"createdAtUs":-5,"order":12,"originDeviceID":"phone-device","originSeq":3})",
             stamp},
            {"order missing", R"({"createdAtUs":-5,"originDeviceID":"phone-device","originSeq":3})", {}},
            {"device as number", R"({"createdAtUs":-5,"order":12,"originDeviceID":7,"originSeq":3})", {}},
            {"negative counter", R"({"createdAtUs":-5,"order":12,"originDeviceID":"p","originSeq":-3})", {}},
            {"not JSON", "{", {}},
        });
    // The second half goes the other way: a stamp written through set must give exactly the text
    // of the first row, with sorted keys and no spaces, and decode to the same stamp.
    DesktopTempDir dir;
    DesktopSettings settings(dir.path);
    ASSERT_TRUE(settings.set("clipboard-0011.json", stamp));
    EXPECT_EQ(settings.read("clipboard-0011.json"),
              R"({"createdAtUs":-5,"order":12,"originDeviceID":"phone-device","originSeq":3})");
    EXPECT_EQ(settings.value("clipboard-0011.json", AppliedPhoneClip{}), stamp);
}

TEST(DesktopSettingsTest, ARecordWrittenReadsBackAndANoFocusDocumentStaysWithoutFocus) {
    DesktopTempDir dir;
    DesktopSettings settings(dir.path);
    CameraPreferences preferences;
    preferences.controls.zoom = 1.0;
    ASSERT_TRUE(settings.set("camera-.json", preferences));
    // The fallback has zoom 3 where the stored record has 1, so getting the fallback back by
    // mistake would fail the comparison.
    EXPECT_EQ(settings.value("camera-.json", CameraPreferences{{"x", 3, true, true, std::nullopt}, {}}),
              preferences);
    // No focus is written by leaving the member out, not as null.
    EXPECT_EQ(readFile(dir.path / "camera-.json").find("focus"), std::string::npos);
    EXPECT_EQ(readFile(dir.path / "camera-.json").find('\n'), std::string::npos); // compact
}

TEST(DesktopSettingsTest, PhoneTextThatIsNotUTF8IsStoredWithReplacementsRatherThanRefused) {
    // A package name and a microphone input come from the phone: a stray byte in one of them must
    // not cost the user every other setting of the document.
    DesktopTempDir dir;
    DesktopSettings settings(dir.path);
    NotificationSettings notifications;
    // The literal is split because c is a hex digit: written in one piece, the escape would run on
    // into the word chat.
    notifications.apps["com.\xFF"
                       "chat"] = AppMode::off;
    notifications.showOnMac = false;
    ASSERT_TRUE(settings.set("notifications-.json", notifications));
    const auto storedNotifications = settings.value("notifications-.json", NotificationSettings{});
    // The single byte FF comes back as EF BF BD, the UTF-8 form of the replacement character
    // U+FFFD. The split literal is needed here for the same reason.
    EXPECT_EQ(storedNotifications.apps, (std::map<std::string, AppMode>{{"com.\xEF\xBF\xBD"
                                                                         "chat",
                                                                         AppMode::off}}));
    // The other member of the same document survives the repair.
    EXPECT_FALSE(storedNotifications.showOnMac);

    // C3 opens a two-byte UTF-8 sequence that the end of the text cuts off, so this covers an
    // incomplete sequence where the package name covered a byte that is never valid.
    MicPreferences microphone{{true, false, "in\xC3"}, false};
    ASSERT_TRUE(settings.set("microphone-.json", microphone));
    EXPECT_EQ(settings.value("microphone-.json", MicPreferences{}),
              (MicPreferences{{true, false, "in\xEF\xBF\xBD"}, false}));
}

TEST(DesktopSettingsTest, DocumentsAreWrittenReadableByTheUserOnly) {
    DesktopTempDir dir;
    DesktopSettings settings(dir.path);
    ASSERT_TRUE(settings.set("desktop.json", DesktopPreferences{false}));
    struct stat info {};
    ASSERT_EQ(::stat((dir.path / "desktop.json").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. 0600 is read and write for the
    // owner and nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing but the document is left behind.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator{}),
        1);
}

TEST(DesktopSettingsTest, AFailedWriteIsReportedAndLeavesNothingBehind) {
    DesktopTempDir dir;
    auto sink = std::make_shared<RecordingLogSink>();
    DesktopSettings settings(dir.path, RedactingLogger(sink, "settings"));
    // A folder where the document should be: the final rename fails.
    std::filesystem::create_directories(dir.path / "desktop.json" / "inside");
    EXPECT_FALSE(settings.set("desktop.json", DesktopPreferences{false}));
    // The one entry is the folder made above. A temporary file left over from the failed write
    // would make it two.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator{}),
        1);
    ASSERT_EQ(sink->lines().size(), 1u);
    // The log names the document without its .json ending and the step that failed, so a failed
    // rename can be told from an earlier failure.
    EXPECT_NE(sink->lines()[0].find("settings.write_failed document=desktop step=rename"), std::string::npos);
}

TEST(DesktopSettingsTest, AFailedWriteKeepsThePreviousDocument) {
    DesktopTempDir dir;
    DesktopSettings settings(dir.path);
    ASSERT_TRUE(settings.set("desktop.json", DesktopPreferences{false}));
    // Without the write bit no file can be created or replaced in the folder, while the existing
    // document stays readable. The destructor of DesktopTempDir restores the owner's rights before
    // it removes the folder.
    std::filesystem::permissions(dir.path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Some users, such as root, can write regardless of the mode. The write would then succeed and
    // the expectations below would not apply.
    if (::access(dir.path.c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights that ignore folder modes";
    EXPECT_FALSE(settings.set("desktop.json", DesktopPreferences{true}));
    // The stored value is false and the fallback true, so false can only come from the document
    // written first.
    EXPECT_EQ(settings.value("desktop.json", DesktopPreferences{true}), DesktopPreferences{false});
}

// A store on a missing folder still answers: writes report failure and reads give the fallback.
TEST(DesktopSettingsTest, AMissingFolderIsNeverCreated) {
    DesktopTempDir dir;
    DesktopSettings settings(dir.path / "gone");
    EXPECT_FALSE(settings.set("desktop.json", DesktopPreferences{false}));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "gone"));
    EXPECT_EQ(settings.value("desktop.json", DesktopPreferences{true}), DesktopPreferences{true});
}

TEST(DesktopSettingsTest, KeysThatAreNotPlainFileNamesAreNeverUsed) {
    DesktopTempDir dir;
    std::filesystem::create_directory(dir.path / "sub");
    // The store works one level below the temporary folder, so a key that climbed out with ../
    // would leave its file where the test can look for it and where cleanup still reaches it.
    DesktopSettings settings(dir.path / "sub");
    for (const char* key : {"", ".", "..", "../escape.json", "a/b.json"}) {
        EXPECT_FALSE(settings.set(key, DesktopPreferences{false})) << key;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path / "escape.json"));
    // A key that names a folder reads as the default.
    std::filesystem::create_directory(dir.path / "sub" / "desktop.json");
    EXPECT_EQ(settings.value("desktop.json", DesktopPreferences{true}), DesktopPreferences{true});
}

TEST(DesktopSettingsTest, InMemoryDocumentsLiveAsLongAsTheStore) {
    {
        // Passing no folder selects the in-memory store. Its read gives the same compact text with
        // sorted keys that goes into a file.
        DesktopSettings settings(std::nullopt);
        EXPECT_TRUE(settings.set("mirroring.json", MirrorSettings{2, 24}));
        EXPECT_EQ(settings.value("mirroring.json", MirrorSettings{}), (MirrorSettings{2, 24}));
        EXPECT_EQ(settings.read("mirroring.json"), R"({"maxFps":24,"profile":2})");
    }
    // A second store shares nothing with the first, so it has only the fallback to give.
    DesktopSettings fresh(std::nullopt);
    EXPECT_EQ(fresh.value("mirroring.json", MirrorSettings{}), MirrorSettings{});
}

TEST(DesktopSettingsTest, RecordsJSONCannotCarryAreNotStored) {
    DesktopSettings settings(std::nullopt);
    CameraPreferences good;
    ASSERT_TRUE(settings.set("camera-.json", good));
    CameraPreferences bad;
    // JSON has no notation for NaN or infinity, so set must fail instead of storing a changed
    // number.
    bad.controls.zoom = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(settings.set("camera-.json", bad));
    // Zoom is made valid again so that the infinite focus coordinate alone causes the second
    // refusal.
    bad.controls.zoom = 1;
    bad.controls.focus = CameraFocusPoint{std::numeric_limits<double>::infinity(), 0};
    EXPECT_FALSE(settings.set("camera-.json", bad));
    EXPECT_EQ(settings.value("camera-.json", CameraPreferences{}), good);
}

TEST(DesktopSettingsTest, ARefusedDocumentIsLoggedWithoutItsContent) {
    DesktopTempDir dir;
    auto sink = std::make_shared<RecordingLogSink>();
    DesktopSettings settings(dir.path, RedactingLogger(sink, "settings"));
    // This text parses as JSON but does not fit the record, which is logged as invalid. The second
    // text does not parse at all and is logged as notJSON.
    writeFile(dir.path / "clipboard.json", R"({"macToPhone":"secret-value"})");
    (void)settings.value("clipboard.json", ClipSettings{});
    writeFile(dir.path / "clipboard.json", "not json at all");
    (void)settings.value("clipboard.json", ClipSettings{});
    const auto lines = sink->lines();
    // Each refused read logs exactly one line, so the lines match the two reads in order.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("settings.document_rejected document=clipboard why=invalid"), std::string::npos);
    EXPECT_NE(lines[1].find("why=notJSON"), std::string::npos);
    for (const auto& line : lines)
        EXPECT_EQ(line.find("secret"), std::string::npos);
}
