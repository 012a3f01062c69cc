#include "CameraPlaceholder.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPainter>

QImage cameraPlaceholder(const QString& text) {
    constexpr int width = 1920;
    constexpr int height = 1080;
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(QColor(32, 34, 38));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QIcon icon(QStringLiteral(":/Velmora/icons/velmora.png"));
    icon.paint(&painter, QRect(width / 2 - 96, height / 2 - 160, 192, 192), Qt::AlignCenter, QIcon::Normal,
               QIcon::Off);
    QFont font = painter.font();
    font.setPixelSize(44);
    painter.setFont(font);
    painter.setPen(QColor(QStringLiteral("#e8eaed")));
    painter.drawText(QRect(QPoint(0, height / 2 + 60), QPoint(width - 1, height / 2 + 179)), Qt::AlignCenter,
                     text);
    painter.end();
    return image;
}
