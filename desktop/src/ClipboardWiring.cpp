#include "ClipboardWiring.h"

#include "WaylandClipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <QtDebug>

namespace {

// Qt's clipboard hands over a copy whole; one larger than the data-control route would read is
// dropped the same way, so every route sends the phone the same sizes.
bool withinLimit(qsizetype bytes, const char* what) {
    if (bytes <= WaylandClipboard::readLimit) {
        return true;
    }
    qWarning().noquote() << "velmora: dropped a clipboard" << what << "larger than the limit," << bytes
                         << "bytes";
    return false;
}

} // namespace

ClipboardWiring::ClipboardWiring(WaylandClipboard* bridge, QClipboard* clipboard, QObject* parent)
    : QObject(parent), bridge_(bridge), clipboard_(bridge != nullptr ? nullptr : clipboard) {
    if (bridge_ != nullptr) {
        connect(bridge_, &WaylandClipboard::changed, this, &ClipboardWiring::bridgeChanged);
        connect(bridge_, &WaylandClipboard::imageChanged, this, &ClipboardWiring::sendImage);
    } else if (clipboard_ != nullptr) {
        connect(clipboard_, &QClipboard::dataChanged, this, &ClipboardWiring::clipboardChanged);
    }
}

void ClipboardWiring::phoneClipboard(const QString& text, bool sensitive) {
    lastPhoneText_ = text;
    if (bridge_ != nullptr) {
        bridge_->setText(text, sensitive);
    } else if (clipboard_ != nullptr) {
        clipboard_->setMimeData(phoneTextData(text, sensitive), QClipboard::Clipboard);
    }
}

void ClipboardWiring::phoneClipboardImage(const QByteArray& bytes, const QString& mime) {
    if (bridge_ != nullptr) {
        bridge_->setImage(bytes, mime);
    } else if (clipboard_ != nullptr) {
        if (!withinLimit(bytes.size(), "picture from the phone")) {
            return;
        }
        const QImage image = QImage::fromData(bytes);
        if (image.isNull()) {
            qWarning() << "velmora: the phone's clipboard picture cannot be decoded," << bytes.size()
                       << "bytes of" << mime;
            return;
        }
        clipboard_->setImage(image, QClipboard::Clipboard);
    }
}

void ClipboardWiring::bridgeChanged(const QString& text) {
    if (!text.isEmpty() && text != lastPhoneText_) {
        Q_EMIT sendText(text);
    }
}

void ClipboardWiring::clipboardChanged() {
    const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
    if (data == nullptr || isConcealed(data->formats())) {
        return;
    }
    const QString text = clipboard_->text(QClipboard::Clipboard);
    if (!text.isEmpty()) {
        if (text != lastPhoneText_ && withinLimit(text.toUtf8().size(), "text")) {
            Q_EMIT sendText(text);
        }
        return;
    }
    if (!data->hasImage() || clipboard_->ownsClipboard()) {
        return;
    }
    for (const QString& mime : {QStringLiteral("image/png"), QStringLiteral("image/jpeg")}) {
        if (data->hasFormat(mime)) {
            const QByteArray bytes = data->data(mime);
            if (withinLimit(bytes.size(), "picture")) {
                Q_EMIT sendImage(bytes, mime);
            }
            return;
        }
    }
    const QImage image = qvariant_cast<QImage>(data->imageData());
    // A picture whose pixels alone pass the limit is not encoded at all.
    if (!withinLimit(image.sizeInBytes(), "picture")) {
        return;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        qWarning() << "velmora: the desktop's clipboard picture cannot be encoded as PNG";
        return;
    }
    if (withinLimit(png.size(), "picture")) {
        Q_EMIT sendImage(png, QStringLiteral("image/png"));
    }
}
