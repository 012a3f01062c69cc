// The camera, microphone, diagnostics and settings pages of the real window over the real client
// object and the simulated phone, driven by their controls as a person would: the preview starts the
// phone's camera, the lens and zoom controls reach the phone, and Unpair on the settings page makes
// the two forget each other. Pictures of each page in a light and a dark palette are kept beside the
// test program (pages/*.png) for people to look at.
#include "PairedPhoneTest.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A dark palette as a desktop in dark mode gives it.
QPalette darkPalette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x33));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    dark.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    dark.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x55));
    dark.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
    dark.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    return dark;
}

class DevicePagesWithPhone : public PairedPhoneTest {
protected:
    void TearDown() override {
        QGuiApplication::setPalette(QPalette());
        PairedPhoneTest::TearDown();
    }

    void openSection(const char* key) {
        QMetaObject::invokeMethod(window, "openSection", Q_ARG(QVariant, QString::fromLatin1(key)));
    }

    // By the visual tree: the items a repeater makes have no object parent.
    static QQuickItem* find(QQuickItem* from, const QString& name) {
        if (from->objectName() == name) return from;
        for (QQuickItem* child : from->childItems())
            if (QQuickItem* found = find(child, name)) return found;
        return nullptr;
    }
    QQuickItem* item(const char* name) { return find(window->contentItem(), QString::fromLatin1(name)); }

    // Asks the phone about its camera until it answers as wanted.
    bool phoneCameraIs(const QString& wanted) {
        QString last;
        const bool seen = processUntil([&] {
            last = phone.command(QStringLiteral("camera"));
            return last == wanted;
        });
        if (!seen) ADD_FAILURE() << "the phone's camera: " << last.toStdString();
        return seen;
    }

    // Saves each of the four pages in a light and a dark palette under the given state's name.
    void savePages(const QString& state) {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/pages");
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const bool dark : {false, true}) {
            QGuiApplication::setPalette(dark ? darkPalette() : QPalette());
            for (const char* key : {"camera", "microphone", "diagnostics", "settings"}) {
                openSection(key);
                bool drawn = false;
                auto connection =
                    QObject::connect(window, &QQuickWindow::frameSwapped, [&drawn] { drawn = true; });
                window->update();
                ASSERT_TRUE(processUntil([&] { return drawn; }));
                QObject::disconnect(connection);
                const QString picture = QStringLiteral("%1/%2-%3-%4.png")
                                            .arg(folder, QString::fromLatin1(key), state,
                                                 dark ? QStringLiteral("dark") : QStringLiteral("light"));
                EXPECT_TRUE(window->grabWindow().save(picture)) << picture.toStdString();
            }
        }
        QGuiApplication::setPalette(QPalette());
    }

    QQuickWindow* window = nullptr;
};

TEST_F(DevicePagesWithPhone, PreviewStartsThePhoneCameraAndItsLensAndZoomReachThePhone) {
    pair();
    connectPhone();
    ASSERT_NE(window = showWindow(), nullptr);
    openSection("camera");
    auto* preview = item("cameraPreviewSwitch");
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(processUntil([&] { return preview->isEnabled(); }));
    QMetaObject::invokeMethod(preview, "toggle");
    QMetaObject::invokeMethod(preview, "toggled");
    ASSERT_TRUE(processUntil([&] { return client->cameraPanel().value(QStringLiteral("live")).toBool(); }))
        << "camera: " << client->cameraState().toStdString();
    EXPECT_TRUE(item("cameraPreviewBox")->isVisible());
    ASSERT_TRUE(phoneCameraIs(QStringLiteral("ok camera 1 0 1000")));

    // The back lens's second stop, then the zoom slider.
    ASSERT_TRUE(processUntil([&] { return item("lensStop1") && item("lensStop1")->isVisible(); }))
        << QJsonDocument::fromVariant(client->cameraPanel()).toJson().toStdString();
    auto* stop = item("lensStop1");
    EXPECT_EQ(stop->property("text").toString(), QStringLiteral("2×"));
    QMetaObject::invokeMethod(stop, "clicked");
    ASSERT_TRUE(phoneCameraIs(QStringLiteral("ok camera 1 0 2000")));
    ASSERT_TRUE(processUntil([&] { return item("lensStop1")->property("checked").toBool(); }));

    auto* zoom = item("cameraZoom");
    ASSERT_NE(zoom, nullptr);
    ASSERT_TRUE(zoom->isVisible());
    zoom->setProperty("value", 3.5);
    QMetaObject::invokeMethod(zoom, "moved");
    ASSERT_TRUE(phoneCameraIs(QStringLiteral("ok camera 1 0 3500")));

    savePages(QStringLiteral("live"));

    // Another section ends the preview, and with it the phone's camera.
    openSection("settings");
    ASSERT_TRUE(phoneCameraIs(QStringLiteral("ok camera 0 0 3500")));
    EXPECT_EQ(warnings, QStringList());
}

TEST_F(DevicePagesWithPhone, PagesWithNoPhonePaired) {
    ASSERT_NE(window = showWindow(), nullptr);
    savePages(QStringLiteral("unpaired"));
    openSection("camera");
    EXPECT_FALSE(item("cameraPreviewSwitch")->isEnabled());
    openSection("settings");
    EXPECT_FALSE(item("unpairPhone")->isVisible());
    EXPECT_EQ(warnings, QStringList());
}

TEST_F(DevicePagesWithPhone, UnpairFromTheSettingsPage) {
    pair();
    ASSERT_NE(window = showWindow(), nullptr);
    savePages(QStringLiteral("disconnected"));
    connectPhone();
    openSection("settings");
    auto* unpair = item("unpairPhone");
    ASSERT_NE(unpair, nullptr);
    ASSERT_TRUE(processUntil([&] { return unpair->isVisible(); }));
    EXPECT_EQ(item("pairedPhones")->property("text").toString(), QStringLiteral("Simulated Phone"));
    QMetaObject::invokeMethod(unpair, "clicked");
    auto* dialog = window->findChild<QObject*>(QStringLiteral("forgetDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(processUntil([&] { return dialog->property("opened").toBool(); }));
    auto* confirm = window->findChild<QObject*>(QStringLiteral("unpairButton"));
    ASSERT_NE(confirm, nullptr);
    QMetaObject::invokeMethod(confirm, "clicked");
    ASSERT_TRUE(processUntil([&] { return client->phoneNames().isEmpty(); }));
    EXPECT_FALSE(unpair->isVisible());
    EXPECT_EQ(warnings, QStringList());
}

} // namespace
