// QR pictures: the library's modules drawn with a four-module quiet zone, the provider's scaling,
// and a picture a real reader decodes.

#include "QrImageProvider.h"
#include "VelmoraClient.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <vector>

namespace {

const QString link = QStringLiteral("velmora://pair?h=127.0.0.1:47390&s=c2VjcmV0IHBhaXJpbmcga2V5");

// Copies the library's array into a vector and frees it at once, so a failed assertion in a test
// leaks nothing. `n` receives the modules per side and the vector holds n * n of them row by row;
// when the library reports no code it stays empty.
std::vector<uint8_t> modulesOf(const QString& text, int* n) {
    uint8_t* modules = nullptr;
    *n = velmora_qr(text.toUtf8().constData(), &modules);
    std::vector<uint8_t> copy;
    if (*n > 0) copy.assign(modules, modules + *n * *n);
    velmora_free(modules);
    return copy;
}

TEST(QrImage, ModulesAreSquaresInsideAFourModuleQuietZone) {
    int n = 0;
    const auto modules = modulesOf(link, &n);
    ASSERT_GT(n, 0);
    for (int scale : {1, 3}) {
        SCOPED_TRACE(scale);
        const QImage image = VelmoraClient::qrImage(link, scale);
        // Each side is n modules plus four of margin at both ends: n = 29 at scale 3 gives 3 * 37
        // = 111 pixels.
        ASSERT_EQ(image.size(), QSize(scale * (n + 8), scale * (n + 8)));
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                // The division comes before the subtraction, so it truncates only non-negative
                // numbers. At scale 3, pixels 9 to 11 give -1 (margin) and 12 to 14 give 0, the
                // first module.
                const int r = y / scale - 4, c = x / scale - 4;
                const bool dark =
                    r >= 0 && r < n && c >= 0 && c < n && modules[static_cast<std::size_t>(r * n + c)];
                ASSERT_EQ(image.pixel(x, y), dark ? 0xff000000u : 0xffffffffu) << x << "," << y;
            }
    }
}

TEST(QrImage, TextTooLongForACodeGivesNoPicture) {
    // A QR code holds at most 2953 bytes of such text, so 8000 fit no size of code.
    const QString tooLong(8000, QLatin1Char('x'));
    EXPECT_TRUE(VelmoraClient::qrImage(tooLong, 4).isNull());
    QrImageProvider provider;
    QSize size(-1, -1);
    EXPECT_TRUE(
        provider.requestImage(QString::fromLatin1(QUrl::toPercentEncoding(tooLong)), &size, {}).isNull());
}

TEST(QrImage, ProviderScalesToTheRequestedWidth) {
    const QImage unit = VelmoraClient::qrImage(link, 1);
    ASSERT_FALSE(unit.isNull());
    const int w = unit.width();
    QrImageProvider provider;
    const QString id = QString::fromLatin1(QUrl::toPercentEncoding(link));
    const struct {
        int requested;
        int width;
    } cases[] = {
        {0, 8 * w},                             // nothing asked: eight times the unit picture
        {-5, 8 * w},    {2 * w - 1, w},         // below two modules a pixel: the unit picture
        {2 * w, 2 * w}, {5 * w + w / 2, 5 * w}, // whole pixels per module, never larger than asked
    };
    for (const auto& c : cases) {
        // The provider reports through `size` what it delivered, not what was asked: a request of
        // 5 * w + w / 2 has to report 5 * w.
        QSize size;
        const QImage image = provider.requestImage(id, &size, QSize(c.requested, c.requested));
        EXPECT_EQ(image.width(), c.width) << c.requested;
        EXPECT_EQ(size, image.size());
    }
    // The text is read back from its percent-encoding: the same picture as the text itself gives.
    QSize size;
    // A request of w is below 2 * w, hence one pixel per module, which is what `unit` holds.
    EXPECT_EQ(provider.requestImage(id, &size, QSize(w, w)), unit);
}

TEST(QrImage, AReaderDecodesTheText) {
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbar.isEmpty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("code.png"));
    ASSERT_TRUE(VelmoraClient::qrImage(link, 4).save(file));
    QProcess reader;
    // With --raw zbarimg prints the bare text without the code type in front; the newline it adds
    // is trimmed before comparing.
    reader.start(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    ASSERT_TRUE(reader.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(reader.readAllStandardOutput()).trimmed(), link);
}

} // namespace
