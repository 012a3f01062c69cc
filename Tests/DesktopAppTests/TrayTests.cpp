// What the tray menu shows for each state of the client.
#include "Tray.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The label depends on the exact status text. "connected" counts only with the space after it,
// even when no name follows ("connected "), case matters, and a status outside the known ones, the
// empty one included, falls back to "Connect".
TEST(TrayTest, ConnectionEntrySaysDisconnectWhileConnectedOrOnTheWay) {
    struct Case {
        const char* status;
        const char* label;
    };
    const std::vector<Case> cases = {
        {"connected Pixel 7", "Disconnect"},
        {"connected ", "Disconnect"},
        {"waiting", "Disconnect"},
        {"connecting", "Disconnect"},
        {"idle", "Connect"},
        {"revoked", "Connect"},
        {"failed timeout", "Connect"},
        {"connected", "Connect"}, // the word alone carries no phone: not a connection
        {"Connecting", "Connect"},
        {"", "Connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(Tray::connectionLabel(QString::fromUtf8(c.status)), QString::fromUtf8(c.label));
    }
}

// Each entry follows its own rule. Files and mirror need a connected phone. The connection entry
// is disabled when nothing is paired and also after "revoked", even with a phone still paired.
TEST(TrayTest, MenuEntriesFollowTheClientState) {
    // Settings without a "desktop" group at all; the mirror entry is expected to be visible then.
    const QVariantMap noDesktop{{QStringLiteral("clipboard"), QVariantMap{}}};
    // The one value that hides the mirror entry: an explicit false.
    const QVariantMap hidden{
        {QStringLiteral("desktop"), QVariantMap{{QStringLiteral("showMirrorInTray"), false}}}};
    const QVariantMap shown{
        {QStringLiteral("desktop"), QVariantMap{{QStringLiteral("showMirrorInTray"), true}}}};
    // The group exists but lacks the key, which again counts as shown.
    const QVariantMap otherDesktop{{QStringLiteral("desktop"), QVariantMap{{QStringLiteral("x"), 1}}}};
    // The rows are filled by position, and the last four fields are all bool: swapping two of them
    // compiles and silently tests something else.
    struct Case {
        const char* name;
        QString status;
        QString filesFolder;
        QVariantMap settings;
        bool paired;
        const char* label;
        bool connectionEnabled;
        bool filesEnabled;
        bool mirrorEnabled;
        bool mirrorVisible;
    };
    // Used in a "waiting" row as well, where files stay disabled: a known folder alone does not
    // enable the entry while the phone is away.
    const QString folder = QStringLiteral("/home/ann/Phones/Pixel");
    const std::vector<Case> cases = {
        {"idle, paired", QStringLiteral("idle"), {}, noDesktop, true, "Connect", true, false, false, true},
        {"idle, nothing paired", QStringLiteral("idle"), {}, {}, false, "Connect", false, false, false, true},
        {"revoked", QStringLiteral("revoked"), {}, shown, true, "Connect", false, false, false, true},
        {"waiting",
         QStringLiteral("waiting"),
         {},
         otherDesktop,
         true,
         "Disconnect",
         true,
         false,
         false,
         true},
        {"phone away, folder kept", QStringLiteral("waiting"), folder, shown, true, "Disconnect", true, false,
         false, true},
        {"connected with files", QStringLiteral("connected Pixel"), folder, shown, true, "Disconnect", true,
         true, true, true},
        {"connected, mirror hidden", QStringLiteral("connected Pixel"), folder, hidden, true, "Disconnect",
         true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tray::Menu menu =
            Tray::menuFor(c.status, QStringLiteral("Sentence"), c.filesFolder, c.settings, c.paired);
        // The sentence passes into the menu unchanged; only the tooltip puts the program's name
        // before it.
        EXPECT_EQ(menu.statusLine, QStringLiteral("Sentence"));
        EXPECT_EQ(menu.toolTip, QStringLiteral("Velmora: Sentence"));
        EXPECT_EQ(menu.connectionLabel, QString::fromUtf8(c.label));
        EXPECT_EQ(menu.connectionEnabled, c.connectionEnabled);
        EXPECT_EQ(menu.filesEnabled, c.filesEnabled);
        EXPECT_EQ(menu.mirrorEnabled, c.mirrorEnabled);
        EXPECT_EQ(menu.mirrorVisible, c.mirrorVisible);
    }
}

} // namespace
