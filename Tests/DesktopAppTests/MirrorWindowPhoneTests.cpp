// The mirroring page and the mirror window over the real client object, paired with and connected to
// the simulated phone: the page's button opens the window, and the window shows the phone's decoded
// pictures (the number the phone drew into a picture is read back from a grab of the window), and the
// mouse, the wheel and the keys given to the window reach the phone. Pictures of the page and the window
// in a light and a dark palette are kept beside the test program for people to look at.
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
#include <QScreen>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace {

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
        // A window of its own, not a transient of the main window (which may be hidden in the tray).
        EXPECT_EQ(mirror->transientParent(), nullptr);
        EXPECT_TRUE(showAndDraw(mirror));
        return mirror;
    }

    // The phone says it can be controlled, and the window has the keyboard: the control area takes
    // clicks only while control is available, and keys go to the focused item of the active window.
    bool giveControl(QQuickWindow* mirror) {
        if (phone.command(QStringLiteral("control")) != QLatin1String("ok control")) return false;
        return giveKeyboard(mirror) && processUntil([&] {
                   return client->controlState() == QLatin1String("available") &&
                          item(mirror, "controlArea")->isEnabled();
               });
    }

    // Makes a window the one that gets the keys. QWindow::isActive also holds for a window while its
    // transient child has the keys, so the focus window itself is waited for.
    static bool giveKeyboard(QQuickWindow* window) {
        window->requestActivate();
        return processUntil([&] { return QGuiApplication::focusWindow() == window; });
    }

    // What the phone applied, each event as "<kind> <fields...>" without its time.
    QStringList applied(int count) {
        const QString answer = phone.command(QStringLiteral("applied %1").arg(count));
        EXPECT_EQ(answer, QStringLiteral("ok applied"));
        QStringList events;
        for (const QString& line : phone.linesBefore)
            events.append(line.section(QLatin1Char(' '), 2));
        return events;
    }
};

// Where a point of the window lands on the phone's screen (0 to 65535 across the picture), as the
// library maps it: the picture is letterboxed in the screen area.
QString phonePoint(QQuickWindow* mirror, QPointF at) {
    QQuickItem* video = mirror->findChild<QQuickItem*>(QStringLiteral("mirrorVideo"));
    const QRectF shown = video->mapRectToScene(video->property("contentRect").toRectF());
    const auto scale = [](double along, double start, double length) {
        return static_cast<int>(std::lround(std::clamp((along - start) / length, 0.0, 1.0) * 65535.0));
    };
    return QStringLiteral("%1 %2")
        .arg(scale(at.x(), shown.x(), shown.width()))
        .arg(scale(at.y(), shown.y(), shown.height()));
}

QPoint inPicture(QQuickWindow* mirror, double across, double down) {
    QQuickItem* video = mirror->findChild<QQuickItem*>(QStringLiteral("mirrorVideo"));
    const QRectF shown = video->mapRectToScene(video->property("contentRect").toRectF());
    return QPointF(shown.x() + shown.width() * across, shown.y() + shown.height() * down).toPoint();
}

void wheel(QQuickWindow* window, QPoint at, QPoint pixels, QPoint angle) {
    QWheelEvent event(at, window->mapToGlobal(at), pixels, angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &event);
}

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

// The window opens while the phone asks for consent and takes the picture's shape (320 x 640) with its
// first picture, within the screen's available area (this suite's X screen is 800 pixels high): the
// phone's buttons are on the screen.
TEST_F(MirrorWindowWithPhone, WindowTakesThePicturesShapeWithinTheScreen) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "no X server: the window's place on a screen is the test";
    QQuickWindow* mirror = startMirroring();
    ASSERT_NE(mirror, nullptr);
    const QRect available = mirror->screen()->availableGeometry();
    EXPECT_LE(available.height(), 800) << "the suite's screen is 800 pixels high";
    QQuickItem* toolbar = item(mirror, "backButton")->parentItem();
    ASSERT_NE(toolbar, nullptr);
    QQuickItem* screen = item(mirror, "phoneScreen");
    // The screen area has the picture's shape, to a pixel's rounding.
    ASSERT_TRUE(processUntil([&] {
        return screen->height() > 0 && std::abs(screen->width() * 2 - screen->height()) <= 2;
    })) << "phone screen "
        << screen->width() << " x " << screen->height();
    EXPECT_TRUE(available.contains(mirror->geometry()))
        << "window " << mirror->x() << "," << mirror->y() << " " << mirror->width() << " x "
        << mirror->height();
    for (const char* name : {"backButton", "homeButton", "recentsButton"}) {
        QQuickItem* button = item(mirror, name);
        const QRectF local(QPointF(0, 0), QSizeF(button->width(), button->height()));
        const QRect onScreen(mirror->mapToGlobal(button->mapRectToScene(local).topLeft().toPoint()),
                             button->size().toSize());
        EXPECT_TRUE(available.contains(onScreen)) << name << " at " << onScreen.x() << "," << onScreen.y();
    }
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

// A tap, a right click, a wheel notch, a touchpad scroll and keys given to the mirror window reach the
// phone as the phone's events, at the places of the picture they were given at; the phone's shortcuts
// (the default ones and one recorded on the mirroring page) become its actions, and a click on a
// toolbar button leaves the keyboard with the phone.
TEST_F(MirrorWindowWithPhone, ClicksScrollingAndKeysReachThePhone) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "no X server: the window gets no input on Qt's offscreen platform";
    QQuickWindow* mirror = startMirroring();
    ASSERT_NE(mirror, nullptr);
    ASSERT_TRUE(giveControl(mirror)) << "control state: " << client->controlState().toStdString();

    const QPoint tap = inPicture(mirror, 0.25, 0.75), right = inPicture(mirror, 0.75, 0.25);
    QTest::mousePress(mirror, Qt::LeftButton, Qt::NoModifier, tap);
    QTest::mouseRelease(mirror, Qt::LeftButton, Qt::NoModifier, tap);
    QTest::mouseClick(mirror, Qt::RightButton, Qt::NoModifier, right);
    wheel(mirror, tap, {}, {0, -120});         // one notch of a wheel
    wheel(mirror, right, {3, -17}, {0, -120}); // a touchpad's pixels
    QTest::keyClick(mirror, Qt::Key_B);
    QTest::keyClick(mirror, Qt::Key_Tab);
    QTest::keyClick(mirror, Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier); // Home
    QTest::keyClick(mirror, Qt::Key_Escape);                                     // Back
    QTest::keyClick(mirror, Qt::Key_V, Qt::ControlModifier);                     // paste
    click(mirror, item(mirror, "recentsButton"));
    QTest::keyClick(mirror, Qt::Key_C);

    // A shortcut recorded on the mirroring page acts in the window.
    auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    QQuickItem* page = item(window, "mirroringPage");
    ASSERT_TRUE(giveKeyboard(window));
    QMetaObject::invokeMethod(page, "record", Q_ARG(QVariant, 4)); // Notifications
    QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(page->property("recording").toInt(), 0) << page->property("refused").toString().toStdString();
    ASSERT_TRUE(giveKeyboard(mirror));
    QTest::keyClick(mirror, Qt::Key_N, Qt::ControlModifier | Qt::AltModifier);

    const QString at = phonePoint(mirror, tap), rightAt = phonePoint(mirror, right);
    EXPECT_EQ(applied(15), (QStringList{
                               QStringLiteral("down ") + at + QStringLiteral(" 1"),
                               QStringLiteral("up ") + at,
                               QStringLiteral("down ") + rightAt + QStringLiteral(" 2"),
                               QStringLiteral("up ") + rightAt,
                               QStringLiteral("scroll ") + at + QStringLiteral(" 0 -80"),
                               QStringLiteral("scroll ") + rightAt + QStringLiteral(" 24 -136"),
                               QStringLiteral("text b"),
                               QStringLiteral("key 4 0 1"),
                               QStringLiteral("key 4 0 2"),
                               QStringLiteral("global 2"),
                               QStringLiteral("global 1"),
                               QStringLiteral("key 14 2 1"),
                               QStringLiteral("global 3"),
                               QStringLiteral("text c"),
                               QStringLiteral("global 4"),
                           }));
    EXPECT_TRUE(item(mirror, "phoneScreen")->hasActiveFocus());
    EXPECT_EQ(warnings, QStringList());
}

} // namespace
