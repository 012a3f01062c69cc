#include "CameraPlaceholder.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>

QImage cameraPlaceholder(const QString& text) {
    constexpr int width = 1920;
    constexpr int height = 1080;
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(QColor(32, 34, 38));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // A QImage, not a QIcon: the picture is drawn on a worker thread, where only images may be used.
    const QImage icon(QStringLiteral(":/Velmora/icons/velmora.png"));
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(width / 2 - 96, height / 2 - 160, 192, 192), icon);
    QFont font = painter.font();
    font.setPixelSize(44);
    painter.setFont(font);
    painter.setPen(QColor(QStringLiteral("#e8eaed")));
    painter.drawText(QRect(QPoint(0, height / 2 + 60), QPoint(width - 1, height / 2 + 179)), Qt::AlignCenter,
                     text);
    painter.end();
    return image;
}
