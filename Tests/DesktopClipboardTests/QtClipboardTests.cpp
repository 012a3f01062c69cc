// The clipboard wiring on Qt's clipboard, the route used on X11, against a real X server: an Xvfb of
// its own (Tests/Support/with-xvfb.sh). The other X client is this program started again as a
// clipboard peer: it owns the clipboard with any formats, or prints what the clipboard holds.
#include "ClipboardWiring.h"
#include "WaylandClipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr int hangGuardMs = 20'000;

// Peer mode, in a process of its own:
//   --clipboard-peer own FORMAT HEX [FORMAT HEX...]  owns the clipboard with these formats and data,
//                                                    writes "owned" and serves until stdin closes;
//   --clipboard-peer own-file FORMAT PATH            the same with the data of a file (large copies);
//   --clipboard-peer formats                          prints the clipboard's formats, one a line;
//   --clipboard-peer paste FORMAT                     prints the clipboard's data in FORMAT.
int runPeer(const QStringList& arguments) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString mode = arguments.value(0);
    if (mode == "own" || mode == "own-file") {
        auto* data = new QMimeData;
        for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
            if (mode == "own") {
                data->setData(arguments[i], QByteArray::fromHex(arguments[i + 1].toLatin1()));
                continue;
            }
            QFile file(arguments[i + 1]);
            if (!file.open(QIODevice::ReadOnly)) {
                return 1;
            }
            data->setData(arguments[i], file.readAll());
        }
        clipboard->setMimeData(data, QClipboard::Clipboard);
        std::fputs("owned\n", stdout);
        std::fflush(stdout);
        QSocketNotifier input(0, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [] {
            char byte;
            if (::read(0, &byte, 1) <= 0) {
                QCoreApplication::quit();
            }
        });
        return QCoreApplication::exec();
    }
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (data == nullptr) {
        return 1;
    }
    QByteArray out;
    if (mode == "formats") {
        out = data->formats().join('\n').toUtf8();
    } else if (mode == "paste") {
        out = data->data(arguments.value(1));
    }
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    return 0;
}

QByteArray png(const QImage& image, const char* format = "PNG") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage testImage() {
    QImage image(40, 30, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            image.setPixel(x, y, qRgb(x * 6, y * 8, 200));
        }
    }
    return image;
}

class QtClipboardTest : public testing::Test {
protected:
    void SetUp() override {
        if (const QByteArray why = qgetenv("VELMORA_XVFB_UNAVAILABLE"); !why.isEmpty()) {
            GTEST_SKIP() << "no X server: " << why.toStdString();
        }
        if (QGuiApplication::platformName() != "xcb") {
            GTEST_SKIP() << "not on X11 (platform " << QGuiApplication::platformName().toStdString()
                         << "): run through Tests/Support/with-xvfb.sh";
        }
        wiring = std::make_unique<ClipboardWiring>(nullptr, QGuiApplication::clipboard());
        sentTexts = std::make_unique<QSignalSpy>(wiring.get(), &ClipboardWiring::sendText);
        sentImages = std::make_unique<QSignalSpy>(wiring.get(), &ClipboardWiring::sendImage);
    }

    void TearDown() override {
        wiring.reset();
        for (auto& peer : peers) {
            peer->closeWriteChannel();
            if (!peer->waitForFinished(hangGuardMs)) {
                peer->kill();
                peer->waitForFinished();
            }
        }
    }

    QProcess* startPeer(const QStringList& arguments) {
        auto peer = std::make_unique<QProcess>();
        peer->start(QCoreApplication::applicationFilePath(), QStringList{"--clipboard-peer"} + arguments);
        peers.push_back(std::move(peer));
        return peers.back().get();
    }

    // Another X client takes the clipboard with these formats; returns once it owns it.
    void own(const QList<std::pair<QString, QByteArray>>& formats) {
        QStringList arguments{"own"};
        for (const auto& [format, data] : formats) {
            arguments << format << QString::fromLatin1(data.toHex());
        }
        QProcess* peer = startPeer(arguments);
        ASSERT_TRUE(QTest::qWaitFor([peer] { return peer->canReadLine(); }, hangGuardMs));
        ASSERT_EQ(peer->readLine(), "owned\n");
    }

    QByteArray ask(const QStringList& arguments) {
        QProcess* peer = startPeer(arguments);
        // The event loop keeps running while the peer asks, so that this process can answer.
        EXPECT_TRUE(QTest::qWaitFor([peer] { return peer->state() == QProcess::NotRunning; }, hangGuardMs));
        return peer->readAllStandardOutput();
    }

    // The next desktop text sent to the phone is this one, and nothing was sent since `since` texts
    // and `imagesSince` pictures.
    void expectNothingBefore(const QString& sentinel, qsizetype since, qsizetype imagesSince) {
        const qsizetype before = since;
        const qsizetype imagesBefore = imagesSince;
        own({{"text/plain", sentinel.toUtf8()}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return sentTexts->size() > before; }, hangGuardMs));
        ASSERT_EQ(sentTexts->size(), before + 1);
        EXPECT_EQ(sentTexts->at(before).at(0).toString(), sentinel);
        EXPECT_EQ(sentImages->size(), imagesBefore);
    }

    std::unique_ptr<ClipboardWiring> wiring;
    std::unique_ptr<QSignalSpy> sentTexts;
    std::unique_ptr<QSignalSpy> sentImages;
    std::vector<std::unique_ptr<QProcess>> peers;
};

TEST_F(QtClipboardTest, DesktopTextIsSentInTheBackground) {
    own({{"text/plain;charset=utf-8", "grüße ✓"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentTexts->size() == 1; }, hangGuardMs));
    EXPECT_EQ(sentTexts->at(0).at(0).toString(), QStringLiteral("grüße ✓"));
}

TEST_F(QtClipboardTest, PhoneTextIsOnTheDesktopAndItsEchoIsNotSentBack) {
    for (const bool sensitive : {false, true}) {
        SCOPED_TRACE(sensitive);
        const QString text = sensitive ? QStringLiteral("phone pässword") : QStringLiteral("phone text");
        wiring->phoneClipboard(text, sensitive);
        EXPECT_EQ(ask({"paste", "text/plain"}), text.toUtf8());
        EXPECT_EQ(ask({"formats"}).split('\n').contains("x-kde-passwordManagerHint"), sensitive);
        if (sensitive) {
            EXPECT_EQ(ask({"paste", "x-kde-passwordManagerHint"}), "secret");
        }
    }
    // The phone's text copied back on the desktop, and an empty copy: neither is sent.
    own({{"text/plain", "phone pässword"}});
    own({{"text/plain", ""}});
    expectNothingBefore("a desktop copy", 0, 0);
}

TEST_F(QtClipboardTest, ConcealedCopiesAreNotSent) {
    for (const char* marker :
         {"x-kde-passwordManagerHint", "ExcludeClipboardContentFromMonitorProcessing",
          "Clipboard Viewer Ignore", "application/x-qt-windows-mime;value=\"Clipboard Viewer Ignore\""}) {
        SCOPED_TRACE(marker);
        const qsizetype before = sentTexts->size();
        own({{"text/plain", "a password"}, {marker, "secret"}});
        expectNothingBefore("after a concealed copy", before, 0);
    }
}

TEST_F(QtClipboardTest, DesktopPictureIsSentInItsOwnFormatOrAsPng) {
    const QImage image = testImage();
    struct Case {
        QString offered;
        QByteArray bytes;
        QString sent; // empty: the picture is sent re-encoded as PNG
    };
    const Case cases[] = {
        {"image/png", png(image), "image/png"},
        {"image/jpeg", png(image, "JPEG"), "image/jpeg"},
        {"image/bmp", png(image, "BMP"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered.toStdString());
        const qsizetype before = sentImages->size();
        own({{c.offered, c.bytes}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return sentImages->size() > before; }, hangGuardMs));
        ASSERT_EQ(sentImages->size(), before + 1);
        const QByteArray sent = sentImages->at(before).at(0).toByteArray();
        if (c.sent.isEmpty()) {
            EXPECT_EQ(sentImages->at(before).at(1).toString(), "image/png");
            EXPECT_EQ(QImage::fromData(sent, "PNG").convertToFormat(QImage::Format_RGB32), image);
        } else {
            EXPECT_EQ(sentImages->at(before).at(1).toString(), c.sent);
            EXPECT_EQ(sent, c.bytes);
        }
    }
    EXPECT_TRUE(sentTexts->isEmpty());
}

TEST_F(QtClipboardTest, CopiesLargerThanTheDataControlRoutesLimitAreNotSent) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const qsizetype over = WaylandClipboard::readLimit + 1;
    QByteArray picture = png(testImage());
    picture.append(over - picture.size(), '\0'); // a PNG reader stops at its end chunk
    const struct {
        const char* format;
        QByteArray bytes;
    } cases[] = {{"text/plain", QByteArray(over, 'a')}, {"image/png", picture}};
    qsizetype texts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const QString path = folder.filePath(QStringLiteral("copy"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(c.bytes), c.bytes.size());
        file.close();
        QProcess* peer = startPeer({"own-file", c.format, path});
        ASSERT_TRUE(QTest::qWaitFor([peer] { return peer->canReadLine(); }, hangGuardMs));
        ASSERT_EQ(peer->readLine(), "owned\n");
        expectNothingBefore(QStringLiteral("after a large copy"), texts, 0);
        texts = sentTexts->size();
    }
}

TEST_F(QtClipboardTest, PhonePictureIsOnTheDesktopUnlessItCannotBeDecoded) {
    const QImage image = testImage();
    wiring->phoneClipboardImage(png(image), "image/png");
    const QImage pasted = QImage::fromData(ask({"paste", "image/png"}), "PNG");
    EXPECT_EQ(pasted.convertToFormat(QImage::Format_RGB32), image);

    wiring->phoneClipboardImage("not a picture", "image/png");
    EXPECT_EQ(QImage::fromData(ask({"paste", "image/png"}), "PNG").convertToFormat(QImage::Format_RGB32),
              image);
    EXPECT_TRUE(sentImages->isEmpty());
    EXPECT_TRUE(sentTexts->isEmpty());
}

} // namespace

int main(int argc, char** argv) {
    // Without an X server (the test listing, or a machine where Xvfb could not start) Qt must still
    // start, so that every test can skip with the reason.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.value(1) == "--clipboard-peer") {
        return runPeer(arguments.mid(2));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
