// The Notifications, Clipboard and Files pages of the real window over the real client object,
// paired with and connected to the simulated phone, driven as a person would: a reply typed into a
// notification reaches the phone, a clipboard switch is stored by the library and shown again, and
// the phone's folder is mounted and handed to the desktop's open handler. Pictures of each page in
// the light and the dark palette are kept beside the test program (pages-*.png) for people to look
// at.
#include "PairedPhoneTest.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QStyleHints>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
namespace {

// Receives what the desktop would hand to its file manager.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

class NotificationPagesWithPhone : public PairedPhoneTest {
protected:
    void TearDown() override {
        QGuiApplication::setPalette(QPalette());
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        PairedPhoneTest::TearDown();
    }

    void openSection(const char* key) {
        QMetaObject::invokeMethod(window, "openSection", Q_ARG(QVariant, QString::fromLatin1(key)));
        QCoreApplication::processEvents();
    }

    // Items made by a Repeater are not the QObject children of their parent item: search the tree
    // of items.
    static void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& found) {
        if (item->objectName() == name) found.append(item);
        for (QQuickItem* child : item->childItems())
            collect(child, name, found);
    }
    QList<QQuickItem*> items(const QString& name, QQuickItem* under = nullptr) const {
        QList<QQuickItem*> found;
        collect(under ? under : window->contentItem(), name, found);
        return found;
    }
    QQuickItem* item(const QString& name, QQuickItem* under = nullptr) const {
        const auto found = items(name, under);
        return found.isEmpty() ? nullptr : found.first();
    }

    void click(QQuickItem* target) {
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // The window grabbed in the light and in the dark palette.
    void keepPictures(const QString& name) {
        const QString folder = QCoreApplication::applicationDirPath();
        for (const bool dark : {false, true}) {
            QGuiApplication::setPalette(dark ? darkPalette() : QPalette());
            // Let the new palette reach every item before the window is drawn again.
            QCoreApplication::processEvents();
            const QString path =
                folder + QStringLiteral("/pages-%1-%2.png").arg(name, dark ? "dark" : "light");
            EXPECT_TRUE(window->grabWindow().save(path)) << path.toStdString();
        }
        QGuiApplication::setPalette(QPalette());
    }

    OpenedUrls opened;
    QQuickWindow* window = nullptr;
};

TEST_F(NotificationPagesWithPhone, ReplyTypedInTheHistoryReachesThePhone) {
    pair();
    connectPhone();
    ASSERT_NE(window = showWindow(), nullptr);
    openSection("notifications");
    QQuickItem* page = item(QStringLiteral("notificationsPage"));
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->isVisible());

    ASSERT_EQ(phone.command(QStringLiteral("notify m1 Ana reply")), QStringLiteral("ok notify"));
    ASSERT_TRUE(processUntil([&] {
        QQuickItem* field = item(QStringLiteral("notificationReply"), page);
        return field && field->isVisible();
    }));
    EXPECT_EQ(item(QStringLiteral("notificationTitle"), page)->property("text"), QStringLiteral("Ana"));
    EXPECT_EQ(item(QStringLiteral("notificationText"), page)->property("text"), QStringLiteral("Lunch?"));
    keepPictures(QStringLiteral("notifications"));

    QQuickItem* field = item(QStringLiteral("notificationReply"), page);
    QQuickItem* send = item(QStringLiteral("notificationSend"), page);
    click(field);
    ASSERT_TRUE(processUntil([&] { return field->hasActiveFocus(); }));
    for (const char key : std::string_view("  On my way "))
        QTest::keyClick(window, key);
    EXPECT_TRUE(send->isEnabled());
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(field->property("text"), QString());

    const QString answer = phone.command(QStringLiteral("actions 1"));
    EXPECT_EQ(answer, QStringLiteral("ok actions"));
    // Sent with the action that takes the reply (the phone's second), never "Mark as read" (its first).
    EXPECT_EQ(phone.linesBefore, QStringList{QStringLiteral("action m1 1 reply On my way")});
    EXPECT_EQ(warnings, QStringList());
}

TEST_F(NotificationPagesWithPhone, ClipboardSwitchIsStoredAndShownAgain) {
    pair();
    connectPhone();
    ASSERT_TRUE(processUntil([&] { return client->settings().contains(QStringLiteral("clipboard")); }));
    ASSERT_NE(window = showWindow(), nullptr);
    openSection("clipboard");
    QQuickItem* toPhone = item(QStringLiteral("clipToPhone"));
    ASSERT_NE(toPhone, nullptr);
    ASSERT_TRUE(toPhone->isVisible());
    const bool before = client->settings()
                            .value(QStringLiteral("clipboard"))
                            .toMap()
                            .value(QStringLiteral("macToPhone"))
                            .toBool();
    EXPECT_EQ(toPhone->property("checked").toBool(), before);
    EXPECT_FALSE(item(QStringLiteral("clipboardOfflineNote"))->isVisible());
    keepPictures(QStringLiteral("clipboard"));

    // By keyboard: the switch takes focus with Tab and toggles with Space.
    QMetaObject::invokeMethod(toPhone, "forceActiveFocus");
    QTest::keyClick(window, Qt::Key_Space);
    ASSERT_TRUE(processUntil([&] {
        return client->settings()
                   .value(QStringLiteral("clipboard"))
                   .toMap()
                   .value(QStringLiteral("macToPhone"))
                   .toBool() != before;
    }));
    EXPECT_EQ(toPhone->property("checked").toBool(), !before);
    // The rest of the section is kept.
    EXPECT_TRUE(
        client->settings().value(QStringLiteral("clipboard")).toMap().contains(QStringLiteral("phoneToMac")));
    EXPECT_EQ(warnings, QStringList());
}

TEST_F(NotificationPagesWithPhone, PhoneFolderIsMountedAndOpened) {
    {
        QFile fuse(QStringLiteral("/dev/fuse"));
        if (!fuse.open(QIODevice::ReadWrite)) GTEST_SKIP() << "/dev/fuse cannot be opened here";
        if (QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty())
            GTEST_SKIP() << "fusermount3 is not installed";
    }
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());

    pair();
    disconnectPhone();
    ASSERT_NE(window = showWindow(), nullptr);
    openSection("files");
    QQuickItem* note = item(QStringLiteral("filesNote"));
    QQuickItem* button = item(QStringLiteral("openFilesButton"));
    ASSERT_NE(note, nullptr);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(note->property("text"), QStringLiteral("Connect your phone to open its files."));
    EXPECT_FALSE(button->isVisible());
    keepPictures(QStringLiteral("files-not-connected"));

    client->setFilesBase(base.path());
    connectPhone();
    ASSERT_TRUE(processUntil([&] { return !client->filesFolder().isEmpty(); }))
        << "the phone's folder was not mounted";
    const QString folder = client->filesFolder();
    EXPECT_EQ(note->property("text"), folder);
    ASSERT_TRUE(button->isVisible());
    keepPictures(QStringLiteral("files"));

    QMetaObject::invokeMethod(button, "forceActiveFocus");
    QTest::keyClick(window, Qt::Key_Space);
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile(folder));
    EXPECT_EQ(opened.urls[0].toLocalFile(), folder);

    client->disconnectFromPhone();
    ASSERT_TRUE(processUntil([&] { return client->filesFolder().isEmpty() && client->status() == "idle"; }));
    // The unmounted folder is left for the next start to clear away.
    VelmoraClient::removeLeftOverFolders(base.path());
    EXPECT_EQ(note->property("text"), QStringLiteral("Connect your phone to open its files."));
    EXPECT_EQ(warnings, QStringList());
}

TEST_F(NotificationPagesWithPhone, PagesWithNoPhonePaired) {
    ASSERT_NE(window = showWindow(), nullptr);
    openSection("notifications");
    EXPECT_EQ(item(QStringLiteral("notificationsEmpty"))->property("text"),
              QStringLiteral("No notifications"));
    keepPictures(QStringLiteral("notifications-no-phone"));
    openSection("clipboard");
    EXPECT_TRUE(item(QStringLiteral("clipboardOfflineNote"))->isVisible());
    keepPictures(QStringLiteral("clipboard-no-phone"));
    openSection("files");
    keepPictures(QStringLiteral("files-no-phone"));
    EXPECT_EQ(warnings, QStringList());
}

} // namespace

#include "NotificationPagesPhoneTests.moc"
