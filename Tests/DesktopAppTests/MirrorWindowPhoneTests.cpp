// The mirroring page and the mirror window over the real client object, paired with and connected to
// the simulated phone: the page's button opens the window, and the window shows the phone's decoded
// pictures (the number the phone drew into a picture is read back from a grab of the window). Pictures of the
// page and the window in a light and a dark palette are kept beside the test program for people to look at.
#include "PairedPhoneTest.h"

#include "Support/TestVideoEncoder.h"

#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QKeySequence>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

QPalette darkPalette() {
    QPalette p;
    const QColor window(0x2a, 0x2e, 0x32), base(0x1b, 0x1e, 0x20), text(0xfc, 0xfc, 0xfc);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x31, 0x36, 0x3b));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    p.setColor(QPalette::HighlightedText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa0));
    p.setColor(QPalette::Light, QColor(0x40, 0x45, 0x4a));
    p.setColor(QPalette::Mid, QColor(0x25, 0x28, 0x2b));
    p.setColor(QPalette::Dark, QColor(0x18, 0x1a, 0x1c));
    return p;
}

class MirrorWindowWithPhone : public PairedPhoneTest {
protected:
    void TearDown() override {
        QGuiApplication::setPalette(QPalette());
        PairedPhoneTest::TearDown();
    }

    // Shows a window, gives it the keyboard and waits until it has drawn.
    static bool showAndDraw(QQuickWindow* window) {
        window->show();
        window->requestActivate();
        return nextFrame(window);
    }

    static QQuickItem* item(QQuickWindow* window, const char* name) {
        return window->findChild<QQuickItem*>(QString::fromLatin1(name));
    }

    // Clicks the middle of an item of a window with the left button.
    static void click(QQuickWindow* window, QQuickItem* target) {
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // The mirroring page of the main window, in the palette given, kept as a picture.
    void keepPicture(QQuickWindow* window, const QString& name) {
        EXPECT_TRUE(nextFrame(window)); // drawn after the state change
        const QString picture = QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
        EXPECT_TRUE(window->grabWindow().save(picture)) << picture.toStdString();
    }

    // The number the phone drew into the picture the mirror window shows, read from a grab.
    static std::optional<std::uint32_t> numberShown(QQuickWindow* mirror) {
        QQuickItem* video = item(mirror, "mirrorVideo");
        if (!video) return std::nullopt;
        const QRectF shown = video->mapRectToScene(video->property("contentRect").toRectF());
        if (shown.width() < 16 || shown.height() < 16) return std::nullopt;
        const QImage luma = mirror->grabWindow()
                                .copy(shown.toAlignedRect().adjusted(1, 1, -1, -1))
                                .convertToFormat(QImage::Format_Grayscale8);
        return velmora::test::TestVideoEncoder::readNumber(
            luma.constBits(), static_cast<int>(luma.bytesPerLine()), luma.width(), luma.height());
    }

    // Pairs, connects, shows the main window on the mirroring page, presses its button, and returns
    // the mirror window once it shows a live stream; null (with the failure recorded) otherwise.
    QQuickWindow* startMirroring() {
        pair();
        connectPhone();
        if (HasFatalFailure()) return nullptr;
        QQuickWindow* window = loadWindow();
        if (!window) {
            ADD_FAILURE() << "no main window";
            return nullptr;
        }
        window->setProperty("section", QStringLiteral("mirroring"));
        EXPECT_TRUE(showAndDraw(window));
        keepPicture(window, QStringLiteral("mirroring-connected-light.png"));
        auto* mirror = window->findChild<QQuickWindow*>(QStringLiteral("mirrorWindow"));
        QQuickItem* start = item(window, "mirrorButton");
        if (!mirror || !start || !start->isVisible()) {
            ADD_FAILURE() << "no mirror window, or no visible mirror button";
            return nullptr;
        }
        EXPECT_FALSE(mirror->isVisible());
        // The features take the session up shortly after the connected status: until the mirroring
        // has, a start stops as unavailable, and the page offers the button again.
        click(window, start);
        const bool live = processUntil([&] {
            if (client->mirrorState().startsWith(QLatin1String("stopped")) && start->isVisible())
                click(window, start);
            return client->mirrorState().startsWith(QLatin1String("live ")) && mirror->isVisible() &&
                   client->acks().size() >= 2;
        });
        if (!live) {
            ADD_FAILURE() << "mirror state: " << client->mirrorState().toStdString();
            return nullptr;
        }
        EXPECT_EQ(mirror->title(), QStringLiteral("Simulated Phone"));
        EXPECT_TRUE(showAndDraw(mirror));
        return mirror;
    }
};

TEST_F(MirrorWindowWithPhone, WindowShowsThePhonesPictures) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "no X server: video outputs draw nothing on Qt's offscreen platform";
    QQuickWindow* mirror = startMirroring();
    ASSERT_NE(mirror, nullptr);

    // The pictures shown are the phone's: a grab reads the number of a picture the phone sent.
    std::optional<std::uint32_t> number;
    ASSERT_TRUE(processUntil([&] { return (number = numberShown(mirror)).has_value(); }))
        << "no number read from the window";
    // ... one the client showed and acknowledged to the library.
    EXPECT_TRUE(processUntil([&] { return client->acks().back().frameId - phone.firstFrame >= *number; }))
        << "number read: " << *number;
    const QString picture = QCoreApplication::applicationDirPath() + QStringLiteral("/mirror-window.png");
    EXPECT_TRUE(mirror->grabWindow().save(picture)) << picture.toStdString();

    // Closing the window stops mirroring.
    mirror->close();
    ASSERT_TRUE(processUntil([&] { return client->mirrorState() == QLatin1String("idle"); }))
        << "mirror state: " << client->mirrorState().toStdString();
    EXPECT_FALSE(mirror->isVisible());
    EXPECT_EQ(warnings, QStringList());
}

// The page without a phone, and with a connected one, in a light and a dark palette.
TEST_F(MirrorWindowWithPhone, PicturesOfThePage) {
    // The palette is set once the window shows: a window loads with its style's palette and follows
    // the application's palette only when that changes.
    for (const bool dark : {false, true}) {
        QQuickWindow* window = loadWindow();
        ASSERT_NE(window, nullptr);
        window->setProperty("section", QStringLiteral("mirroring"));
        ASSERT_TRUE(showAndDraw(window));
        QGuiApplication::setPalette(dark ? darkPalette() : QPalette());
        keepPicture(window, dark ? QStringLiteral("mirroring-unpaired-dark.png")
                                 : QStringLiteral("mirroring-unpaired-light.png"));
        engine.reset();
    }
    // Back to the default, so that setting the dark palette again is a change the next window sees.
    QGuiApplication::setPalette(QPalette());
    pair();
    connectPhone();
    QQuickWindow* window = loadWindow();
    ASSERT_NE(window, nullptr);
    window->setProperty("section", QStringLiteral("mirroring"));
    ASSERT_TRUE(showAndDraw(window));
    QGuiApplication::setPalette(darkPalette());
    keepPicture(window, QStringLiteral("mirroring-connected-dark.png"));
    EXPECT_EQ(warnings, QStringList());
}

} // namespace
