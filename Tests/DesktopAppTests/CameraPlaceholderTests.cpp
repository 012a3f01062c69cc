#include "CameraPlaceholder.h"

#include <QColor>

#include <gtest/gtest.h>

namespace {

TEST(CameraPlaceholder, IconAboveTextOnTheDarkBackground) {
    const QImage picture = cameraPlaceholder(QStringLiteral("Starting your phone's camera…"));
    ASSERT_EQ(picture.size(), QSize(1920, 1080));
    EXPECT_EQ(picture.format(), QImage::Format_RGBA8888);
    const QColor background(32, 34, 38);
    for (const QPoint corner : {QPoint(0, 0), QPoint(1919, 0), QPoint(0, 1079), QPoint(1919, 1079)})
        EXPECT_EQ(picture.pixelColor(corner), background);
    // The icon fills the 192-pixel square from (864, 380): its blue face at the square's left middle,
    // nothing of it just outside the square.
    EXPECT_EQ(picture.pixelColor(864 + 20, 380 + 96), QColor(0x1a, 0x73, 0xe8));
    EXPECT_EQ(picture.pixelColor(860, 380 + 96), background);
    EXPECT_EQ(picture.pixelColor(864 + 96, 376), background);
}

} // namespace
