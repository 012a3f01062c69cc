// Every icon the window names is drawn under GNOME's theme (Adwaita) and KDE's (Breeze): the names
// come from the freedesktop standard icon names, and where a theme lacks a name, Qt's lookup
// drops its last dash-separated word and tries again (preferences-system-bluetooth falls back to
// preferences-system). The lookup here does the same over the themes' folders as installed, with
// each theme's inherited themes (hicolor).
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

namespace {

const QString iconsFolder = QStringLiteral("/usr/share/icons");

// The icon names of the QML module: `icon.name: "..."`, `name: "..."` of an icon image, and the
// `icon: "..."` of the sections and of the status rows.
QSet<QString> namesInTheWindow() {
    QSet<QString> names;
    const QRegularExpression pattern(QStringLiteral(R"re((?:icon\.name|icon|name):\s*"([a-z0-9-]+)")re"));
    QDirIterator files(QStringLiteral(":/Velmora/qml"), {QStringLiteral("*.qml"), QStringLiteral("*.js")});
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromUtf8(file.readAll());
        for (auto match = pattern.globalMatch(text); match.hasNext();)
            names.insert(match.next().captured(1));
    }
    // The desktop notifications' icon when the phone sends no picture of the app.
    names.insert(QStringLiteral("phone"));
    return names;
}

// The file names (without extension) of a theme and of the themes it inherits.
QSet<QString> iconsOf(const QString& theme, QSet<QString>& visited) {
    QSet<QString> icons;
    if (visited.contains(theme)) return icons;
    visited.insert(theme);
    const QString folder = iconsFolder + QLatin1Char('/') + theme;
    QDirIterator files(folder, {QStringLiteral("*.png"), QStringLiteral("*.svg"), QStringLiteral("*.xpm")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        icons.insert(files.fileInfo().completeBaseName());
    }
    QSettings index(folder + QStringLiteral("/index.theme"), QSettings::IniFormat);
    QStringList inherits = index.value(QStringLiteral("Icon Theme/Inherits")).toStringList();
    if (theme != QLatin1String("hicolor")) inherits << QStringLiteral("hicolor");
    for (const QString& parent : inherits)
        icons.unite(iconsOf(parent.trimmed(), visited));
    return icons;
}

// The name the theme draws for `name`: the name itself or the first of its dash-shortened forms it has.
QString drawnAs(const QString& name, const QSet<QString>& icons) {
    for (QString tried = name; !tried.isEmpty();) {
        if (icons.contains(tried)) return tried;
        const auto dash = tried.lastIndexOf(QLatin1Char('-'));
        if (dash < 0) break;
        tried.truncate(dash);
    }
    return {};
}

TEST(IconThemes, EveryIconOfTheWindowIsInAdwaitaAndBreeze) {
    const QSet<QString> names = namesInTheWindow();
    // The sections' icons are among them, so the scan found the module's files.
    for (const char* section : {"phone", "edit-paste", "folder", "video-display", "camera-web",
                                "microphone-sensitivity-high", "dialog-information", "preferences-system"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(section))) << section;
    for (const char* theme : {"Adwaita", "breeze"}) {
        SCOPED_TRACE(theme);
        if (!QFileInfo::exists(iconsFolder + QLatin1Char('/') + QLatin1String(theme) +
                               QStringLiteral("/index.theme")))
            GTEST_SKIP() << "icon theme not installed: " << theme
                         << " (packages adwaita-icon-theme, breeze-icon-theme)";
        QSet<QString> visited;
        const QSet<QString> icons = iconsOf(QString::fromLatin1(theme), visited);
        for (const QString& name : names)
            EXPECT_FALSE(drawnAs(name, icons).isEmpty()) << name.toStdString() << " has no icon in " << theme;
    }
}

// A symbolic name is tinted with the text's colour where it is shown: each is drawn as itself in both
// themes, since a dash-shortened fallback drops "-symbolic" and gives a full-colour icon, which the
// tint turns into a silhouette.
TEST(IconThemes, SymbolicIconsAreSymbolicInAdwaitaAndBreeze) {
    QSet<QString> symbolic;
    for (const QString& name : namesInTheWindow())
        if (name.endsWith(QStringLiteral("-symbolic"))) symbolic.insert(name);
    EXPECT_TRUE(symbolic.contains(QStringLiteral("network-wireless-symbolic")));
    for (const char* theme : {"Adwaita", "breeze"}) {
        SCOPED_TRACE(theme);
        if (!QFileInfo::exists(iconsFolder + QLatin1Char('/') + QLatin1String(theme) +
                               QStringLiteral("/index.theme")))
            GTEST_SKIP() << "icon theme not installed: " << theme;
        QSet<QString> visited;
        const QSet<QString> icons = iconsOf(QString::fromLatin1(theme), visited);
        for (const QString& name : symbolic)
            EXPECT_EQ(drawnAs(name, icons), name) << theme;
    }
}

} // namespace
