#pragma once

#include <QQuickImageProvider>

// QR pictures for QML: "image://qr/" followed by the percent-encoded text. Silent: the text may be a
// pairing link, which must never reach a log.
class QrImageProvider : public QQuickImageProvider {
public:
    QrImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};
