// The autostart entry: its Exec quoting, the file it writes and how its state is read back.
#include "Autostart.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A file that cannot be opened reads as empty bytes, just like an empty file, so a missing entry
// fails a comparison with the expected text instead of stopping the test.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the parent folders first, because QFile creates the file but not its folder. WriteOnly
// truncates, so nothing of an earlier text remains, and the file is closed on return, before a
// caller reads it back.
bool writeAll(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

TEST(AutostartTest, ExecArgumentIsQuotedThenEscapedForTheEntryFile) {
    struct Case {
        const char* argument;
        const char* inFile; // as the Exec line holds it
    };
    // Two layers of escaping add up here. Inside the quotes `$` becomes `\$`, and the entry file's
    // own string escaping then doubles that backslash, giving `\\$`. A single backslash goes from
    // one to two to four. Spaces, apostrophes and non-ASCII letters need only the surrounding
    // quotes.
    const std::vector<Case> cases = {
        {"/usr/bin/velmora-desktop", R"("/usr/bin/velmora-desktop")"},
        {"/opt/My Apps/velmora-desktop", R"("/opt/My Apps/velmora-desktop")"},
        {"/opt/$HOME/velmora", R"("/opt/\\$HOME/velmora")"},
        {R"(/opt/back\slash/velmora)", R"("/opt/back\\\\slash/velmora")"},
        {R"(/opt/"quoted"/velmora)", R"("/opt/\\"quoted\\"/velmora")"},
        {"/opt/`tick`/velmora", R"("/opt/\\`tick\\`/velmora")"},
        {"/opt/100%/velmora's", R"("/opt/100%/velmora's")"},
        {"/opt/vélmora", R"("/opt/vélmora")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(Autostart::quoteExecArgument(QString::fromUtf8(c.argument)), QString::fromUtf8(c.inFile));
    }
}

TEST(AutostartTest, SwitchingWritesTheEntryAndOffKeepsItHidden) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    Autostart autostart(config.path(), QStringLiteral("/opt/My Apps/velmora-desktop"));
    int changes = 0;
    // Counts signals, so the checks below can tell a real change of state from a call that changed
    // nothing.
    QObject::connect(&autostart, &Autostart::enabledChanged, [&] { ++changes; });
    const QString entry = config.filePath(QStringLiteral("autostart/velmora.desktop"));
    EXPECT_EQ(autostart.entryPath(), entry);
    EXPECT_FALSE(autostart.enabled());

    // Off without an entry: nothing to hide, nothing written.
    autostart.setEnabled(false);
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_FALSE(QFileInfo::exists(config.filePath(QStringLiteral("autostart"))));
    EXPECT_EQ(changes, 0);

    // Compared byte for byte, so order and line ends matter too. Only the program path is quoted;
    // `--background` stays outside the quotes as a separate argument.
    const QByteArray on = "[Desktop Entry]\nType=Application\nName=Velmora\n"
                          "Comment=Your Android phone as part of this computer\n"
                          "Exec=\"/opt/My Apps/velmora-desktop\" --background\n"
                          "X-GNOME-Autostart-enabled=true\n";
    autostart.setEnabled(true);
    EXPECT_EQ(readAll(entry), on);
    EXPECT_TRUE(autostart.enabled());
    EXPECT_EQ(changes, 1);

    autostart.setEnabled(true); // already on
    EXPECT_EQ(changes, 1);

    autostart.setEnabled(false);
    EXPECT_EQ(readAll(entry), on + "Hidden=true\n");
    EXPECT_FALSE(autostart.enabled());
    EXPECT_EQ(changes, 2);

    autostart.setEnabled(true);
    // Equality with the whole text shows that the hidden line is gone and that the entry was
    // replaced, not appended to.
    EXPECT_EQ(readAll(entry), on);
    EXPECT_EQ(changes, 3);

    // An entry someone else wrote without the hidden line: switching off rewrites it with it.
    ASSERT_TRUE(writeAll(entry, "[Desktop Entry]\nExec=other\n"));
    // The foreign entry has no hidden line and so counts as on, which makes this a real change:
    // the count goes from 3 to 4, and `Exec=other` is replaced as well.
    autostart.setEnabled(false);
    EXPECT_EQ(readAll(entry), on + "Hidden=true\n");
    EXPECT_EQ(changes, 4);
}

TEST(AutostartTest, OnlyAnExactHiddenLineSwitchesTheEntryOff) {
    struct Case {
        QByteArray text;
        bool enabled;
    };
    // The line must match in case and spacing, so a trailing space or a carriage return leaves the
    // entry on. Its place in the file and a final newline do not matter. An empty file counts as
    // on, while a missing one counts as off.
    const std::vector<Case> cases = {
        {"[Desktop Entry]\nExec=x\n", true},       {"", true},
        {"[Desktop Entry]\nHidden=true\n", false}, {"[Desktop Entry]\nHidden=true", false},
        {"Hidden=true\n[Desktop Entry]\n", false}, {"[Desktop Entry]\nhidden=true\n", true},
        {"[Desktop Entry]\nHidden=True\n", true},  {"[Desktop Entry]\nHidden=true \n", true},
        {"[Desktop Entry]\n Hidden=true\n", true}, {"[Desktop Entry]\nHidden=true\r\n", true},
        {"[Desktop Entry]\nHidden=false\n", true},
    };
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    Autostart autostart(config.path(), QStringLiteral("/usr/bin/velmora-desktop"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        ASSERT_TRUE(writeAll(autostart.entryPath(), c.text));
        // One object serves all cases, so the state has to come from the file at each call and not
        // from a remembered value.
        EXPECT_EQ(autostart.enabled(), c.enabled);
    }
}

TEST(AutostartTest, AnEntryThatCannotBeWrittenLeavesTheStateAsTheFileSaysWithoutAChangeSignal) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    // A file where the autostart folder should be: neither the folder nor the entry can be made.
    ASSERT_TRUE(writeAll(config.filePath(QStringLiteral("autostart")), "not a folder"));
    Autostart autostart(config.path(), QStringLiteral("/usr/bin/velmora-desktop"));
    int changes = 0;
    QObject::connect(&autostart, &Autostart::enabledChanged, [&] { ++changes; });
    autostart.setEnabled(true);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(autostart.enabled());
}

} // namespace
