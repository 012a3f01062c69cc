// The data-control clipboard bridge against a real compositor: a headless sway of its own
// (Tests/Support/with-sway.sh), with wl-copy and wl-paste and a second data-control client
// (DataControlOfferer) as the other side.
#include "ClipboardWiring.h"
#include "DataControlOfferer.h"
#include "WaylandClipboard.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Hang guard for every wait; the waits end as soon as what they wait for has happened.
constexpr int hangGuardMs = 20'000;

QByteArray run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(hangGuardMs)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << program.toStdString() << " did not finish";
        return {};
    }
    return process.readAllStandardOutput();
}

QByteArray paste(const QString& type) {
    return run("wl-paste", {"--no-newline", "--type", type});
}

QList<QByteArray> pastedTypes() {
    QList<QByteArray> types = run("wl-paste", {"--list-types"}).split('\n');
    types.removeAll(QByteArray());
    return types;
}

const QList<QByteArray> textFormats{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                                    "TEXT"};

// Bytes that are nobody's text, so that a picture is told apart from a text read.
QByteArray pictureBytes(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = char((i * 7 + 3) & 0xff);
    }
    return bytes;
}

class WaylandClipboardTest : public testing::Test {
protected:
    void SetUp() override {
        if (const QByteArray why = qgetenv("VELMORA_SWAY_UNAVAILABLE"); !why.isEmpty()) {
            GTEST_SKIP() << "no Wayland compositor: " << why.toStdString();
        }
        if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
            GTEST_SKIP() << "no Wayland compositor: run through Tests/Support/with-sway.sh";
        }
        clearClipboard();
    }

    void TearDown() override {
        bridge.reset();
        for (auto& copier : copiers) {
            copier->kill();
            copier->waitForFinished();
        }
    }

    // Empties the seat's clipboard and waits until wl-paste sees it empty, so that no copy of an
    // earlier test is around when a bridge starts.
    void clearClipboard() {
        run("wl-copy", {"--clear"});
        ASSERT_TRUE(QTest::qWaitFor([] { return pastedTypes().isEmpty(); }, hangGuardMs));
    }

    void startBridge() {
        bridge = WaylandClipboard::create(ClipboardRoute::WlrDataControl);
        ASSERT_NE(bridge, nullptr);
        texts = std::make_unique<QSignalSpy>(bridge.get(), &WaylandClipboard::changed);
        images = std::make_unique<QSignalSpy>(bridge.get(), &WaylandClipboard::imageChanged);
    }

    // A desktop copy through wl-copy, which serves it until another copy replaces it.
    void copy(const QByteArray& text) {
        auto copier = std::make_unique<QProcess>();
        copier->start("wl-copy", {"--foreground"});
        ASSERT_TRUE(copier->waitForStarted(hangGuardMs));
        copier->write(text);
        copier->closeWriteChannel();
        copiers.push_back(std::move(copier));
    }

    // Waits for the next text the bridge passes on and checks that nothing else came before it: the
    // way to show that an earlier copy was not passed on.
    void expectNextText(const QString& text) {
        const qsizetype before = texts->size();
        const qsizetype imagesBefore = images->size();
        ASSERT_TRUE(QTest::qWaitFor([&] { return texts->size() > before; }, hangGuardMs))
            << text.toStdString();
        EXPECT_EQ(texts->size(), before + 1);
        EXPECT_EQ(texts->at(before).at(0).toString(), text);
        EXPECT_EQ(images->size(), imagesBefore);
    }

    // A fresh desktop copy that must be the first thing passed on since `since` texts (by default:
    // since now) and `imagesSince` pictures.
    void expectNothingBefore(const QByteArray& sentinel, qsizetype since = -1, qsizetype imagesSince = -1) {
        const qsizetype before = since < 0 ? texts->size() : since;
        const qsizetype imagesBefore = imagesSince < 0 ? images->size() : imagesSince;
        copy(sentinel);
        ASSERT_TRUE(QTest::qWaitFor([&] { return texts->size() > before; }, hangGuardMs));
        ASSERT_EQ(texts->size(), before + 1);
        EXPECT_EQ(texts->at(before).at(0).toString(), QString::fromUtf8(sentinel));
        EXPECT_EQ(images->size(), imagesBefore);
    }

    std::unique_ptr<WaylandClipboard> bridge;
    std::unique_ptr<QSignalSpy> texts;
    std::unique_ptr<QSignalSpy> images;
    std::vector<std::unique_ptr<QProcess>> copiers;
};

TEST_F(WaylandClipboardTest, BridgeIsMadeOnlyForTheFlavourTheCompositorOffers) {
    const QStringList globals = WaylandClipboard::globals();
    EXPECT_TRUE(globals.contains("wl_seat"));
    EXPECT_TRUE(globals.contains("zwlr_data_control_manager_v1"));
    EXPECT_EQ(chooseClipboard({.wayland = true, .x11 = false, .globals = globals}),
              ClipboardRoute::WlrDataControl);

    // sway has no ext manager; the other routes never make a bridge.
    for (ClipboardRoute route : {ClipboardRoute::ExtDataControl, ClipboardRoute::X11,
                                 ClipboardRoute::XWayland, ClipboardRoute::FocusedOnly}) {
        EXPECT_EQ(WaylandClipboard::create(route), nullptr) << int(route);
    }
    EXPECT_NE(WaylandClipboard::create(ClipboardRoute::WlrDataControl), nullptr);
}

TEST_F(WaylandClipboardTest, WhatTheClipboardHeldAtStartIsNotPassedOn) {
    copy("held before the start");
    ASSERT_TRUE(QTest::qWaitFor([] { return paste("text/plain") == "held before the start"; }, hangGuardMs));
    startBridge();
    // It is read, though: the bridge knows the clipboard's text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge->text() == "held before the start"; }, hangGuardMs));
    expectNothingBefore("the first copy after the start", 0, 0);
}

TEST_F(WaylandClipboardTest, DesktopCopyIsReadInThePreferredFormat) {
    startBridge();
    DataControlOfferer offerer;
    ASSERT_TRUE(offerer.ok());
    struct Case {
        QList<QByteArray> offered;
        QByteArray read; // the format asked for
        bool picture;
    };
    const Case cases[] = {
        {{"STRING"}, "STRING", false},
        {{"TEXT", "text/plain", "UTF8_STRING"}, "UTF8_STRING", false},
        {{"text/plain", "text/plain;charset=utf-8"}, "text/plain;charset=utf-8", false},
        {{"image/png", "TEXT"}, "TEXT", false},
        {{"image/jpeg", "image/png"}, "image/png", true},
        {{"text/html", "image/jpeg"}, "image/jpeg", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read.toStdString());
        const qsizetype asked = offerer.requested().size();
        if (c.picture) {
            const QByteArray bytes = pictureBytes(100'000);
            const qsizetype before = images->size();
            offerer.offer(c.offered, bytes);
            ASSERT_TRUE(QTest::qWaitFor([&] { return images->size() > before; }, hangGuardMs));
            EXPECT_EQ(images->at(before).at(0).toByteArray(), bytes);
            EXPECT_EQ(images->at(before).at(1).toString(), QString::fromLatin1(c.read));
            EXPECT_EQ(bridge->text(), QString());
        } else {
            const QString text = QStringLiteral("grüße ✓ as ") + QString::fromLatin1(c.read);
            offerer.offer(c.offered, text.toUtf8());
            expectNextText(text);
            EXPECT_EQ(bridge->text(), text);
        }
        ASSERT_EQ(offerer.requested().size(), asked + 1);
        EXPECT_EQ(offerer.requested().at(asked), c.read);
    }

    // Nothing the bridge knows: not read at all.
    const qsizetype asked = offerer.requested().size();
    offerer.offer({"text/html", "application/octet-stream", "image/gif"}, "<b>no</b>");
    expectNothingBefore("after a copy in unknown formats");
    EXPECT_EQ(offerer.requested().size(), asked);

    // The usual desktop copy, from wl-copy.
    copy("from wl-copy");
    expectNextText("from wl-copy");
}

TEST_F(WaylandClipboardTest, ConcealedCopiesAreNeverRead) {
    startBridge();
    DataControlOfferer offerer;
    ASSERT_TRUE(offerer.ok());
    const QByteArray markers[] = {
        "x-kde-passwordManagerHint",
        "ExcludeClipboardContentFromMonitorProcessing",
        "Clipboard Viewer Ignore",
        "application/x-qt-windows-mime;value=\"Clipboard Viewer Ignore\"",
        "application/x-qt-windows-mime;value=\"ExcludeClipboardContentFromMonitorProcessing\"",
    };
    for (const QByteArray& marker : markers) {
        SCOPED_TRACE(marker.toStdString());
        offerer.offer({"text/plain", marker}, "a password");
        expectNothingBefore("after a concealed copy");
        EXPECT_TRUE(offerer.requested().isEmpty());
    }

    // Markers are compared exactly: these are ordinary copies.
    for (const QByteArray& lookalike :
         {QByteArray("x-kde-passwordmanagerhint"), QByteArray("Clipboard Viewer Ignore2"),
          QByteArray("value=Clipboard Viewer Ignore")}) {
        SCOPED_TRACE(lookalike.toStdString());
        offerer.offer({"text/plain", lookalike}, "not concealed");
        expectNextText("not concealed");
    }
}

TEST_F(WaylandClipboardTest, PhoneTextIsOfferedOnTheDesktopAndNotReadBack) {
    startBridge();
    for (const bool sensitive : {false, true}) {
        SCOPED_TRACE(sensitive);
        const QString text = sensitive ? QStringLiteral("phone pässword") : QStringLiteral("phone text ✓");
        bridge->setText(text, sensitive);
        EXPECT_EQ(bridge->text(), text);
        ASSERT_TRUE(QTest::qWaitFor([&] { return paste("text/plain") == text.toUtf8(); }, hangGuardMs));

        const QList<QByteArray> types = pastedTypes();
        QList<QByteArray> expected = textFormats;
        if (sensitive) {
            expected.append("x-kde-passwordManagerHint");
        }
        ASSERT_EQ(types.size(), expected.size() + 1);
        EXPECT_EQ(types.mid(0, expected.size()), expected);
        EXPECT_TRUE(types.last().startsWith("application/x-velmora-clipboard-" +
                                            QByteArray::number(QCoreApplication::applicationPid()) + "-"))
            << types.last().toStdString();
        for (const QByteArray& format : textFormats) {
            EXPECT_EQ(paste(QString::fromLatin1(format)), text.toUtf8()) << format.toStdString();
        }
        if (sensitive) {
            EXPECT_EQ(paste("x-kde-passwordManagerHint"), "secret");
        }
    }
    // The bridge's own offers came back as selections and were not read.
    expectNothingBefore("after the phone's copies", 0, 0);

    // Another bridge's offer carries another marker, so it is read like any desktop copy.
    auto other = WaylandClipboard::create(ClipboardRoute::WlrDataControl);
    ASSERT_NE(other, nullptr);
    other->setText("from another bridge", false);
    expectNextText("from another bridge");
}

TEST_F(WaylandClipboardTest, PhonePictureIsOfferedOnTheDesktop) {
    startBridge();
    bridge->setText("a text first", false);
    const QByteArray bytes = pictureBytes(300'000);
    bridge->setImage(bytes, "image/png");
    EXPECT_EQ(bridge->text(), QString());
    ASSERT_TRUE(QTest::qWaitFor([] { return pastedTypes().contains("image/png"); }, hangGuardMs));
    const QList<QByteArray> types = pastedTypes();
    ASSERT_EQ(types.size(), 2);
    EXPECT_EQ(types.at(0), "image/png");
    EXPECT_EQ(paste("image/png"), bytes);
    expectNothingBefore("after the phone's picture", 0, 0);
}

TEST_F(WaylandClipboardTest, CopiesAboveTheReadLimitAreDropped) {
    startBridge();
    DataControlOfferer offerer;
    ASSERT_TRUE(offerer.ok());

    const QByteArray atLimit = pictureBytes(WaylandClipboard::readLimit);
    offerer.offer({"image/png"}, atLimit);
    ASSERT_TRUE(QTest::qWaitFor([&] { return images->size() == 1; }, hangGuardMs));
    EXPECT_EQ(images->at(0).at(0).toByteArray(), atLimit);

    offerer.offer({"image/png"}, pictureBytes(WaylandClipboard::readLimit + 1));
    expectNothingBefore("after a copy above the limit");
    EXPECT_EQ(images->size(), 1);
    EXPECT_EQ(offerer.requested().size(), 2);
}

TEST_F(WaylandClipboardTest, NewCopyAbandonsTheReadInProgress) {
    startBridge();
    DataControlOfferer offerer;
    ASSERT_TRUE(offerer.ok());
    offerer.offer({"text/plain"}, "slow copy", /*hold=*/true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return offerer.requested().size() == 1; }, hangGuardMs));

    copy("the newer copy");
    expectNextText("the newer copy");
    // The first copy's data now arrives, on a read the bridge has given up.
    offerer.release();
    expectNothingBefore("after the abandoned read");
}

TEST_F(WaylandClipboardTest, WiringSendsDesktopCopiesButNotEchoesOfThePhone) {
    startBridge();
    ClipboardWiring wiring(bridge.get(), nullptr);
    QSignalSpy sentTexts(&wiring, &ClipboardWiring::sendText);
    QSignalSpy sentImages(&wiring, &ClipboardWiring::sendImage);
    DataControlOfferer offerer;
    ASSERT_TRUE(offerer.ok());

    wiring.phoneClipboard("from the phone", false);
    ASSERT_TRUE(QTest::qWaitFor([] { return paste("text/plain") == "from the phone"; }, hangGuardMs));
    // The same text copied on the desktop, and an empty copy: the bridge passes both on, the wiring
    // sends neither.
    copy("from the phone");
    expectNextText("from the phone");
    offerer.offer({"text/plain"}, "");
    expectNextText("");
    copy("from the desktop");
    expectNextText("from the desktop");
    ASSERT_EQ(sentTexts.size(), 1);
    EXPECT_EQ(sentTexts.at(0).at(0).toString(), "from the desktop");

    const QByteArray bytes = pictureBytes(1000);
    offerer.offer({"image/jpeg"}, bytes);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentImages.size() == 1; }, hangGuardMs));
    EXPECT_EQ(sentImages.at(0).at(0).toByteArray(), bytes);
    EXPECT_EQ(sentImages.at(0).at(1).toString(), "image/jpeg");

    wiring.phoneClipboardImage(bytes, "image/png");
    ASSERT_TRUE(QTest::qWaitFor([&] { return paste("image/png") == bytes; }, hangGuardMs));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
