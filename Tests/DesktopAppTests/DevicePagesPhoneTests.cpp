// The camera, microphone, diagnostics and settings pages of the real window over the real client
// object and the simulated phone, driven by their controls as a person would: the preview starts the
// phone's camera and shows its pictures, the lens and zoom controls reach the phone, the microphone's
// level follows the phone's microphone while an app records from the virtual microphone, a feature
// the phone refuses says why, and Unpair on the settings page makes the two forget each other.
// Pictures of each page in a light and a dark palette are kept beside the test program
// (pages/*.png) for people to look at. On the X server the test command starts, so that the preview's
// video output draws the phone's pictures.
#include "PairedPhoneTest.h"

#include "Support/PipeWireSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <span>

namespace {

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

    // Asks the phone about its microphone until it answers as wanted.
    bool phoneMicrophoneStreams() {
        QString last;
        const bool seen = processUntil([&] {
            last = phone.command(QStringLiteral("microphone"));
            return last.startsWith(QLatin1String("ok microphone 1 ")) &&
                   last.section(QLatin1Char(' '), 3).toULongLong() > 0;
        });
        if (!seen) ADD_FAILURE() << "the phone's microphone: " << last.toStdString();
        return seen;
    }

    static constexpr std::array<const char*, 4> devicePages{"camera", "microphone", "diagnostics",
                                                            "settings"};
    // Every section, for the states every page has to say something about: no phone paired, and a
    // phone paired but not connected.
    static constexpr std::array<const char*, 9> everyPage{"overview",   "notifications", "clipboard",
                                                          "files",      "mirroring",     "camera",
                                                          "microphone", "diagnostics",   "settings"};

    // Saves each of the pages in a light and a dark palette under the given state's name.
    void savePages(const QString& state, std::span<const char* const> pages = devicePages) {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/pages");
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const bool dark : {false, true}) {
            QGuiApplication::setPalette(dark ? darkPalette() : QPalette());
            for (const char* key : pages) {
                openSection(key);
                // A pairing view shown again starts a new round: its code comes a moment later.
                if (auto* pairing = item("pairingView"); pairing && pairing->isVisible()) {
                    ASSERT_TRUE(processUntil([&] { return !client->pairingQR().isEmpty(); }));
                }
                ASSERT_TRUE(nextFrame(window));
                const QString picture = QStringLiteral("%1/%2-%3-%4.png")
                                            .arg(folder, QString::fromLatin1(key), state,
                                                 dark ? QStringLiteral("dark") : QStringLiteral("light"));
                EXPECT_TRUE(window->grabWindow().save(picture)) << picture.toStdString();
            }
        }
        QGuiApplication::setPalette(QPalette());
    }

    // The share of an item's pixels in a grab of the window that are not black.
    double litShare(QQuickItem* area) {
        if (!nextFrame(window)) return 0;
        const QRect rect = area->mapRectToScene(QRectF(0, 0, area->width(), area->height())).toAlignedRect();
        const QImage luma =
            window->grabWindow().copy(rect.adjusted(2, 2, -2, -2)).convertToFormat(QImage::Format_Grayscale8);
        if (luma.isNull() || luma.width() * luma.height() == 0) return 0;
        qint64 lit = 0;
        for (int y = 0; y < luma.height(); ++y) {
            const uchar* row = luma.constScanLine(y);
            for (int x = 0; x < luma.width(); ++x)
                lit += row[x] > 32;
        }
        return static_cast<double>(lit) / (luma.width() * luma.height());
    }

    QQuickWindow* window = nullptr;
};

// With a PipeWire session of its own on the keyring's bus, started before the client's threads.
class MicrophonePageWithPhone : public DevicePagesWithPhone {
protected:
    void SetUp() override {
        if (!pipeWire.unavailable().empty()) GTEST_SKIP() << "no PipeWire: " << pipeWire.unavailable();
        DevicePagesWithPhone::SetUp();
    }

    // A recorder of the virtual microphone, as any app that records from it.
    pid_t record() {
        return pipeWire.start({"pw-record", "--target", "velmora_microphone", "--rate", "48000", "--channels",
                               "1", "--format", "f32", (pipeWire.folder() / "recording.wav").string()});
    }

    velmora::test::PipeWireSession pipeWire{velmora::test::PipeWireSession::Bus::inherited};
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

    // The phone's pictures reach the preview's sink, at the size the phone's camera streams ...
    QVideoSink* sink = client->cameraPreviewSink();
    ASSERT_NE(sink, nullptr);
    ASSERT_TRUE(processUntil([&] { return sink->videoFrame().isValid(); }));
    EXPECT_EQ(sink->videoFrame().size(), QSize(320, 180));
    // ... and where video outputs draw, the preview shows them: the phone's picture is no black box.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        QQuickItem* picture = item("cameraPicture");
        ASSERT_NE(picture, nullptr);
        EXPECT_TRUE(processUntil([&] { return litShare(picture) > 0.2; }))
            << "share of lit pixels in the preview: " << litShare(picture);
    }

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

    savePages(QStringLiteral("live"), everyPage);

    // Another section ends the preview, and with it the phone's camera.
    openSection("settings");
    ASSERT_TRUE(phoneCameraIs(QStringLiteral("ok camera 0 0 3500")));
    EXPECT_EQ(warnings, QStringList());
}

// While an app records from the virtual microphone, the page shows the phone microphone's level, read
// again every 100 ms: the phone's sine sweep fills the bar, and muting it from the page empties it.
TEST_F(MicrophonePageWithPhone, LevelFollowsThePhonesMicrophoneWhileAnAppRecords) {
    pair();
    connectPhone();
    ASSERT_EQ(client->enableMicrophone(), 0);
    ASSERT_NE(window = showWindow(), nullptr);
    openSection("microphone");
    auto* level = item("micLevel");
    ASSERT_NE(level, nullptr);
    EXPECT_FALSE(level->isVisible());
    EXPECT_EQ(
        item("microphoneStatus")->property("text").toString(),
        QStringLiteral("Velmora Microphone is ready: choose it in any app to use your phone's microphone."));

    const pid_t recorder = record();
    ASSERT_GT(recorder, 0);
    ASSERT_TRUE(phoneMicrophoneStreams());
    ASSERT_TRUE(processUntil([&] { return level->isVisible(); }))
        << "microphone: " << client->micState().toStdString();
    // A sine of amplitude a half has an RMS level of about -9 dB: most of the bar.
    ASSERT_TRUE(processUntil([&] { return level->property("value").toDouble() > 0.6; }))
        << "level shown: " << level->property("value").toDouble();
    EXPECT_LE(level->property("value").toDouble(), 1.0);
    EXPECT_EQ(item("microphoneStatus")->property("text").toString(),
              QStringLiteral("Velmora Microphone is in use: your phone's microphone is on."));
    EXPECT_TRUE(item("micInput")->isVisible()); // the phone offers two inputs
    savePages(QStringLiteral("recording"), std::array{"microphone"});
    openSection("microphone");

    // Muted on the phone, the frames carry silence and the bar falls to nothing, and back.
    auto* mute = item("micMute");
    ASSERT_NE(mute, nullptr);
    QMetaObject::invokeMethod(mute, "toggle");
    QMetaObject::invokeMethod(mute, "toggled");
    ASSERT_TRUE(processUntil([&] { return level->property("value").toDouble() == 0.0; }))
        << "level shown: " << level->property("value").toDouble();
    QMetaObject::invokeMethod(mute, "toggle");
    QMetaObject::invokeMethod(mute, "toggled");
    ASSERT_TRUE(processUntil([&] { return level->property("value").toDouble() > 0.6; }))
        << "level shown: " << level->property("value").toDouble();

    EXPECT_GE(pipeWire.stop(recorder, SIGINT), 0);
    EXPECT_EQ(warnings, QStringList());
}

// A microphone the phone refuses says why, once an app records and the stream is asked for.
TEST_F(MicrophonePageWithPhone, RefusedMicrophoneSaysWhy) {
    pair();
    connectPhone();
    ASSERT_EQ(phone.command(QStringLiteral("refuse microphone permission")), QStringLiteral("ok refuse"));
    ASSERT_EQ(client->enableMicrophone(), 0);
    ASSERT_NE(window = showWindow(), nullptr);
    openSection("microphone");
    const pid_t recorder = record();
    ASSERT_GT(recorder, 0);
    ASSERT_TRUE(processUntil([&] {
        return client->micState() == QLatin1String("stopped permission_denied");
    })) << "microphone: "
        << client->micState().toStdString();
    ASSERT_TRUE(processUntil([&] {
        return item("microphoneStatus")->property("text").toString() ==
               QStringLiteral("Velmora can't use the phone's microphone: allow it in the phone's settings.");
    })) << item("microphoneStatus")->property("text").toString().toStdString();
    EXPECT_FALSE(item("micLevel")->isVisible());
    savePages(QStringLiteral("refused"), std::array{"microphone"});
    EXPECT_GE(pipeWire.stop(recorder, SIGINT), 0);
    EXPECT_EQ(warnings, QStringList());
}

// Mirroring the phone refuses says why on the mirroring page and offers the button again.
TEST_F(DevicePagesWithPhone, RefusedMirroringSaysWhy) {
    pair();
    connectPhone();
    ASSERT_EQ(phone.command(QStringLiteral("refuse mirroring permission")), QStringLiteral("ok refuse"));
    ASSERT_NE(window = showWindow(), nullptr);
    openSection("mirroring");
    auto* start = item("mirrorButton");
    ASSERT_NE(start, nullptr);
    // Until the mirroring feature has taken the session up, a start stops as unavailable.
    QMetaObject::invokeMethod(start, "clicked");
    ASSERT_TRUE(processUntil([&] {
        if (client->mirrorState() == QLatin1String("stopped unavailable") && start->isVisible())
            QMetaObject::invokeMethod(start, "clicked");
        return client->mirrorState() == QLatin1String("stopped consent_denied");
    })) << "mirror state: "
        << client->mirrorState().toStdString();
    ASSERT_TRUE(processUntil([&] {
        return item("mirrorNote")->property("text").toString() ==
               QStringLiteral("The phone didn't allow screen sharing.");
    })) << item("mirrorNote")->property("text").toString().toStdString();
    EXPECT_TRUE(start->isVisible());
    savePages(QStringLiteral("refused"), std::array{"mirroring"});
    EXPECT_EQ(warnings, QStringList());
}

// A camera the phone refuses says why on its page.
TEST_F(DevicePagesWithPhone, RefusedCameraSaysWhy) {
    pair();
    connectPhone();
    ASSERT_EQ(phone.command(QStringLiteral("refuse camera permission")), QStringLiteral("ok refuse"));
    ASSERT_NE(window = showWindow(), nullptr);
    openSection("camera");
    auto* preview = item("cameraPreviewSwitch");
    ASSERT_TRUE(processUntil([&] { return preview->isEnabled(); }));
    QMetaObject::invokeMethod(preview, "toggle");
    QMetaObject::invokeMethod(preview, "toggled");
    ASSERT_TRUE(processUntil([&] {
        return client->cameraState() == QLatin1String("stopped permission_denied");
    })) << "camera: "
        << client->cameraState().toStdString();
    ASSERT_TRUE(processUntil([&] {
        return item("webcamStatus")->property("text").toString() ==
               QStringLiteral("Velmora can't use the phone's camera: allow it in the phone's settings.");
    })) << item("webcamStatus")->property("text").toString().toStdString();
    EXPECT_TRUE(item("webcamStatus")->isVisible());
    savePages(QStringLiteral("refused"), std::array{"camera"});
    EXPECT_EQ(warnings, QStringList());
}

TEST_F(DevicePagesWithPhone, PagesWithNoPhonePaired) {
    ASSERT_NE(window = showWindow(), nullptr);
    savePages(QStringLiteral("unpaired"), everyPage);
    openSection("camera");
    EXPECT_FALSE(item("cameraPreviewSwitch")->isEnabled());
    openSection("settings");
    EXPECT_FALSE(item("unpairPhone")->isVisible());
    EXPECT_EQ(warnings, QStringList());
}

TEST_F(DevicePagesWithPhone, UnpairFromTheSettingsPage) {
    pair();
    disconnectPhone();
    ASSERT_NE(window = showWindow(), nullptr);
    savePages(QStringLiteral("disconnected"), everyPage);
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
