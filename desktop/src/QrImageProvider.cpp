/*
 * Turns a percent-encoded image id into a QR picture sized by a whole-number scale.
 */
#include "QrImageProvider.h"

#include "VelmoraClient.h"

#include <QByteArray>

QrImageProvider::QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(id.toUtf8()));
    const QImage unit = VelmoraClient::qrImage(text, 1);
    if (unit.isNull()) return {};
    const int targetWidth = requestedSize.width() > 0 ? requestedSize.width() : 8 * unit.width();
    // Rounds down: a unit picture 29 wide and a requested width of 100 give scale 3; without a
    // requested width the scale is 8.
    int scale = targetWidth / unit.width();
    if (scale < 2) scale = 1;
    QImage image = scale == 1 ? unit : VelmoraClient::qrImage(text, scale);
    if (size) *size = image.size();
    return image;
}
