// The client object's GUI-thread half: events to properties and signals, the status sentence, the
// phone-files folder name and what reaches the log. The suite runs where the library cannot open
// the keyring, so the client has no handle and only the events the test gives it arrive.

#include "ClientProbe.h"

#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Feeds made-up events through ClientProbe's event() and checks what comes out as properties, Qt
// signals and log lines. The fixture builds a new client over its own temporary folder for each
// test, so nothing carries over between tests. Within one test the client keeps its state, and
// many expectations depend on the events sent before, so their order matters. The ClientTexts
// cases need no client: they call static functions of VelmoraClient that turn a status line into a
// sentence or a folder name.
class ClientEvents : public testing::Test {
protected:
    // A failed assertion or a skip here keeps the test body from running, so the bodies can use
    // client without checking it.
    void SetUp() override {
        ASSERT_TRUE(data.isValid());
        client = std::make_unique<ClientProbe>(QStringLiteral("Desk"), data.path());
        if (client->hasHandle())
            GTEST_SKIP() << "the library opened a keyring here; these cases need a client without one";
    }
    // Declared before client so that it is destroyed after it: the folder is removed only once the
    // client using it is gone.
    QTemporaryDir data;
    std::unique_ptr<ClientProbe> client;
};

// One step of the table below: the event to send, then the property to read back and how often its
// notify signal may fire during that step.
struct EventCase {
    uint kind;
    const char* text;
    uint code;
    const char* property;
    QVariant expected;
    const char* notify; // the signal's normalized signature
    int emitted;        // how often it is emitted
};

// All rows run on the same client, so each starts from what the earlier ones left. The second
// "waiting" emits nothing because the status already has that value, kind 3 takes the pairing code
// from 42042 back to 0, and the unknown kind 99 must leave the "connecting" of the third row.
// Moving a row can change the counts of others.
TEST_F(ClientEvents, EventsSetPropertiesAndEmitOnlyOnChange) {
    // What the JSON text of kind 14 becomes. Text that is no JSON object, such as "not json" or
    // the array "[1,2]", gives an empty map and is still announced.
    const QVariantMap connected{{QStringLiteral("state"), QStringLiteral("connected")}};
    const EventCase cases[] = {
        {1, "waiting", 0, "status", QStringLiteral("waiting"), "statusChanged()", 1},
        {1, "waiting", 0, "status", QStringLiteral("waiting"), "statusChanged()", 0},
        {1, "connecting", 0, "statusText", QStringLiteral("Connecting…"), "statusTextChanged()", 1},
        {2, "042042", 42042, "pairingCode", 42042u, "pairingCodeChanged()", 1},
        {8, "running", 0, "mirrorState", QStringLiteral("running"), "mirrorStateChanged()", 1},
        {8, "running", 0, "mirrorState", QStringLiteral("running"), "mirrorStateChanged()", 0},
        {9, "available", 0, "controlState", QStringLiteral("available"), "controlStateChanged()", 1},
        {10, "live", 0, "cameraState", QStringLiteral("live"), "cameraStateChanged()", 1},
        {11, "on", 0, "webcamState", QStringLiteral("on"), "webcamStateChanged()", 1},
        {12, "on", 0, "microphoneState", QStringLiteral("on"), "microphoneStateChanged()", 1},
        {13, "live", 0, "micState", QStringLiteral("live"), "micStateChanged()", 1},
        {14, R"({"state":"connected"})", 0, "connection", connected, "connectionChanged()", 1},
        // The connection JSON is announced even when it is the same.
        {14, R"({"state":"connected"})", 0, "connection", connected, "connectionChanged()", 1},
        {14, "not json", 0, "connection", QVariantMap{}, "connectionChanged()", 1},
        {15, "[1,2]", 0, "systemStatus", QVariantMap{}, "systemStatusChanged()", 1},
        {15, R"({"battery":80})", 0, "systemStatus", QVariantMap{{QStringLiteral("battery"), 80}},
         "systemStatusChanged()", 1},
        {17, "", 0, "notificationsRevision", 1, "notificationsChanged()", 1},
        {17, "", 0, "notificationsRevision", 2, "notificationsChanged()", 1},
        {5, "from the phone", 1, "clipboardText", QStringLiteral("from the phone"), "clipboardTextChanged()",
         1},
        {3, "d1 Pixel", 0, "pairingCode", 0u, "pairingCodeChanged()", 1},
        {99, "anything", 0, "status", QStringLiteral("connecting"), "statusChanged()", 0},
    };
    for (const auto& c : cases) {
        // QSignalSpy's string constructor expects the leading "2" that SIGNAL() adds, so
        // "statusChanged()" is passed as "2statusChanged()".
        const QByteArray signature = QByteArray("2") + c.notify; // SIGNAL() spelling
        // A new spy for each row, so the count covers this row's event alone.
        QSignalSpy spy(client.get(), signature.constData());
        // A misspelled signal would count 0 and let the rows that expect no emission pass.
        ASSERT_TRUE(spy.isValid()) << c.notify;
        client->event(c.kind, QString::fromUtf8(c.text), c.code);
        // The property is looked up by name at run time, so a renamed one fails here and not when
        // compiling.
        EXPECT_EQ(client->property(c.property), c.expected) << "kind " << c.kind << " " << c.text;
        EXPECT_EQ(spy.count(), c.emitted) << "kind " << c.kind << " " << c.text << ": " << c.notify;
    }
}

// The clipboard event's code arrives as the signal's bool: 1 is true, 0 is false. Of the four
// posted notifications only the first is announced; a missing id, an empty id and text that is not
// JSON are each dropped without a signal.
TEST_F(ClientEvents, ClipboardNotificationAndRemovalSignalsCarryTheirTexts) {
    QSignalSpy clipboard(client.get(), &VelmoraClient::phoneClipboard);
    QSignalSpy posted(client.get(), &VelmoraClient::notificationPosted);
    QSignalSpy removed(client.get(), &VelmoraClient::notificationRemoved);
    client->event(VELMORA_EVENT_CLIPBOARD_TEXT, QStringLiteral("secret"), 1);
    client->event(VELMORA_EVENT_CLIPBOARD_TEXT, QStringLiteral("plain"), 0);
    client->event(VELMORA_EVENT_NOTIFICATION_POSTED, QStringLiteral(R"({"id":"n1","title":"Ana"})"));
    client->event(VELMORA_EVENT_NOTIFICATION_POSTED, QStringLiteral(R"({"title":"no id"})"));
    client->event(VELMORA_EVENT_NOTIFICATION_POSTED, QStringLiteral(R"({"id":"","title":"empty id"})"));
    client->event(VELMORA_EVENT_NOTIFICATION_POSTED, QStringLiteral("not json"));
    client->event(VELMORA_EVENT_NOTIFICATION_REMOVED, QStringLiteral("n1"));

    // Fatal, because the next lines index into the recorded signals.
    ASSERT_EQ(clipboard.count(), 2);
    EXPECT_EQ(clipboard[0], (QVariantList{QStringLiteral("secret"), true}));
    EXPECT_EQ(clipboard[1], (QVariantList{QStringLiteral("plain"), false}));
    ASSERT_EQ(posted.count(), 1);
    EXPECT_EQ(posted[0][0].toMap().value(QStringLiteral("title")), QStringLiteral("Ana"));
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][0], QStringLiteral("n1"));
}

TEST_F(ClientEvents, PairingStatesFollowTheQrRounds) {
    QSignalSpy state(client.get(), &VelmoraClient::pairingStateChanged);
    QSignalSpy failed(client.get(), &VelmoraClient::pairingFailed);

    // Each new code is announced, even though the state stays "qr" (through empty: two signals).
    client->event(VELMORA_EVENT_QR_PAIRING, QStringLiteral("qr velmora://pair?first"), 120);
    EXPECT_EQ(state.count(), 1); // empty stayed empty, then "qr"
    client->event(VELMORA_EVENT_QR_PAIRING, QStringLiteral("qr velmora://pair?second"), 120);
    // One signal from the first code, then two more: to empty and back to "qr".
    EXPECT_EQ(state.count(), 3);
    EXPECT_EQ(client->pairingState(), QStringLiteral("qr"));
    // The link is the event's text without the leading "qr " marker.
    EXPECT_EQ(client->pairingQR(), QStringLiteral("velmora://pair?second"));

    client->event(VELMORA_EVENT_QR_PAIRING, QStringLiteral("confirming"));
    EXPECT_EQ(client->pairingState(), QStringLiteral("confirming"));
    client->event(VELMORA_EVENT_QR_PAIRING, QStringLiteral("local_network_blocked"));
    EXPECT_EQ(client->pairingState(), QStringLiteral("localNetworkBlocked"));
    // Ignored as a whole: the state before it stays.
    client->event(VELMORA_EVENT_QR_PAIRING, QStringLiteral("qrcode")); // no blank after "qr"
    EXPECT_EQ(client->pairingState(), QStringLiteral("localNetworkBlocked"));

    // A failure while a code is shown names the QR route and clears the code.
    client->event(VELMORA_EVENT_PAIRING_FAILED, QStringLiteral("timeout"));
    EXPECT_EQ(client->pairingState(), QStringLiteral("qrFailed timeout"));
    EXPECT_TRUE(client->pairingQR().isEmpty());
    client->event(VELMORA_EVENT_PAIRING_FAILED, QStringLiteral("declined"));
    // The same kind of event now gives "failed" and not "qrFailed", since the first failure
    // cleared the code.
    EXPECT_EQ(client->pairingState(), QStringLiteral("failed declined"));
    ASSERT_EQ(failed.count(), 2);
    // The signal carries the bare reason, without the prefix the state has.
    EXPECT_EQ(failed[1][0], QStringLiteral("declined"));

    client->event(VELMORA_EVENT_PAIRING_CODE, QStringLiteral("123456"), 123456);
    EXPECT_EQ(client->pairingState(), QStringLiteral("code"));
    QSignalSpy phones(client.get(), &VelmoraClient::phonesChanged);
    // Pairing ends the round: both the state "code" and the number 123456 set above are cleared.
    client->event(VELMORA_EVENT_PAIRED, QStringLiteral("d1 Pixel"));
    EXPECT_TRUE(client->pairingState().isEmpty());
    EXPECT_EQ(client->pairingCode(), 0u);
    EXPECT_EQ(phones.count(), 1);
}

// Calls that answer with a bool return false, those that answer with a number return -1, and lists
// come back empty. A refused pairWithCode also shows in the pairing state.
TEST_F(ClientEvents, WithoutAHandleCallsReportFailure) {
    EXPECT_FALSE(client->pairWithCode(QStringLiteral(" 127.0.0.1:1 ")));
    EXPECT_EQ(client->pairingState(), QStringLiteral("badAddress"));
    EXPECT_FALSE(client->connectToPhone());
    EXPECT_FALSE(client->startMirror(false));
    EXPECT_EQ(client->startCamera(2, false), -1);
    EXPECT_EQ(client->enableWebcam(2), -1);
    EXPECT_EQ(client->enableMicrophone(), -1);
    EXPECT_FALSE(client->setSettings(QStringLiteral("clipboard"), {}));
    EXPECT_FALSE(client->setShortcut(1, Qt::Key_H, Qt::ControlModifier));
    EXPECT_TRUE(client->notifications(QString()).isEmpty());
    EXPECT_EQ(client->notificationHistory()->rowCount(), 0);
    EXPECT_TRUE(client->phoneNames().isEmpty());
    EXPECT_EQ(client->statusText(), QStringLiteral("No phone paired yet"));
    EXPECT_EQ(client->webcamState(), QStringLiteral("off"));
}

// Lines the application writes to the Qt log while the handler is installed.
QStringList* capturedLines = nullptr;
// Qt takes a plain function pointer as handler, so the list is reached through the global pointer.
// It is not checked for null and must be set for as long as the handler is installed.
void capture(QtMsgType, const QMessageLogContext&, const QString& line) {
    capturedLines->append(line);
}

TEST_F(ClientEvents, PairingCodesLinksAndContentsNeverReachTheLog) {
    QStringList lines;
    // Set before the handler goes in, since the first line logged would use it.
    capturedLines = &lines;
    const auto previous = qInstallMessageHandler(capture);
    client->event(VELMORA_EVENT_PAIRING_CODE, QStringLiteral("314159"), 314159);
    client->event(VELMORA_EVENT_QR_PAIRING, QStringLiteral("qr velmora://pair?h=host&s=SECRETSECRET"), 120);
    client->event(VELMORA_EVENT_CLIPBOARD_TEXT, QStringLiteral("password1"), 1);
    client->event(VELMORA_EVENT_NOTIFICATION_POSTED, QStringLiteral(R"({"id":"n","text":"private words"})"));
    client->event(VELMORA_EVENT_QR_PAIRING, QStringLiteral("confirming"));
    client->event(VELMORA_EVENT_MIRROR, QStringLiteral("running"));
    // The old handler returns before the pointer is cleared and before lines goes out of scope;
    // the other way round, a late line would be written through a null pointer.
    qInstallMessageHandler(previous);
    capturedLines = nullptr;

    const QString all = lines.join(QLatin1Char('\n'));
    for (const char* secret : {"314159", "SECRETSECRET", "velmora://", "password1", "private words"})
        EXPECT_FALSE(all.contains(QLatin1String(secret))) << secret << " in:\n" << all.toStdString();
    // The lines still say what happened.
    EXPECT_EQ(lines.size(), 6);
    EXPECT_TRUE(lines.contains(QStringLiteral("velmora: event 20 confirming")));
    EXPECT_TRUE(lines.contains(QStringLiteral("velmora: event 8 running")));
    // Clipboard text is logged only by its length: "password1" has 9 characters.
    EXPECT_TRUE(lines.contains(QStringLiteral("velmora: event 5 9 chars")));
}

// hasPhone matters for a status without a sentence of its own, as the two "idle" rows show.
// "connected " with the blank counts as a connection even when the name is empty.
TEST(ClientTexts, StatusSentence) {
    const struct {
        const char* status;
        bool hasPhone;
        const char* sentence;
    } cases[] = {
        {"connected Pixel 8", false, "Connected to Pixel 8"},
        {"connected ", true, "Connected to "},
        {"waiting", true, "Looking for your phone…"},
        {"revoked", true, "The phone forgot this computer."},
        {"connecting", false, "Connecting…"},
        {"idle", true, "Not connected"},
        {"idle", false, "No phone paired yet"},
        {"connected", true, "Not connected"}, // no blank: not a connection line
    };
    // The sentences hold "…", which is not ASCII, so they are decoded as UTF-8.
    for (const auto& c : cases)
        EXPECT_EQ(VelmoraClient::describeStatus(QString::fromUtf8(c.status), c.hasPhone),
                  QString::fromUtf8(c.sentence))
            << c.status;
}

// Slashes become dashes, control characters go and outer blanks are trimmed. If that leaves
// nothing, "." or "..", the name is "Phone". The check has to follow the cleaning: a NUL before
// ".." would otherwise hide it.
TEST(ClientTexts, FilesFolderNameIsOneSafePathComponent) {
    const QString longName = QString(300, QLatin1Char('a'));
    // 400 bytes in all. The cut keeps whole characters: 127 of them take 254 bytes, and one more
    // would make 256, over the limit of 255.
    const QString longWide = QString(200, QChar(0x00e9)); // two UTF-8 bytes each
    const struct {
        QString status;
        QString folder;
    } cases[] = {
        {QStringLiteral("connected Pixel 8"), QStringLiteral("Pixel 8")},
        {QStringLiteral("connected Ana/Work"), QStringLiteral("Ana-Work")},
        {QStringLiteral("connected ../../etc"), QStringLiteral("..-..-etc")},
        {QStringLiteral("connected   ..  "), QStringLiteral("Phone")},
        {QStringLiteral("connected ."), QStringLiteral("Phone")},
        {QStringLiteral("connected "), QStringLiteral("Phone")},
        {QStringLiteral("connected Bad\nName\t\x01"), QStringLiteral("BadName")},
        {QStringLiteral("connected ") + QChar(0) + QStringLiteral(".."), QStringLiteral("Phone")},
        {QStringLiteral("connected ") + longName, QString(255, QLatin1Char('a'))},
        {QStringLiteral("connected ") + longWide, QString(127, QChar(0x00e9))},
    };
    for (const auto& c : cases) {
        const QString folder = VelmoraClient::filesFolderName(c.status);
        EXPECT_EQ(folder, c.folder) << c.status.toStdString();
        // Measured in UTF-8 bytes, because size() of the QString counts UTF-16 units and would
        // give just 127 for the wide name.
        EXPECT_LE(folder.toUtf8().size(), 255);
    }
}

// Modifiers are bits: 1 Shift, 2 Ctrl, 4 Alt. Letters use their ASCII code, while keys such as
// Return (3) or Left (6) have small numbers of their own. With no modifier the key's name stands
// alone, without a "+".
TEST_F(ClientEvents, ShortcutTextsUseTheLibraryKeyCodes) {
    const struct {
        int key;
        int modifiers;
        const char* text;
    } cases[] = {
        {'H', 2, "Ctrl+H"},    {3, 2, "Ctrl+Return"}, {1, 1, "Shift+Backspace"},
        {13, 4, "Alt+PgDown"}, {6, 0, "Left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client->shortcutText(c.key, c.modifiers), QString::fromLatin1(c.text)) << c.text;
}

} // namespace
