#pragma once

#include "ClipboardRoute.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QMimeData;
class QThread;

// The desktop's clipboard on Wayland without window focus: an own connection to the compositor
// through a data-control protocol (ext or wlr flavour), served on a thread of its own
// ("velmora-clipboard") so that neither thread ever blocks on a reader or a writer.
//
// Threads: the object lives on the GUI thread; setText/setImage queue work on the clipboard
// thread, and changed/imageChanged are emitted on the GUI thread. Every descriptor is non-blocking;
// a copy larger than readLimit is dropped without a signal. The first selection seen after start,
// the bridge's own offers and offers marked as concealed (password managers) are never passed on.
class WaylandClipboard : public QObject {
    Q_OBJECT

public:
    class Impl;

    // A copy is abandoned once more than this many bytes have been read.
    static constexpr qsizetype readLimit = 25'165'824;

    // The interface names the default Wayland display announces; empty when it cannot be reached.
    static QStringList globals();

    // A bridge for the data-control routes when the compositor gives a seat and the flavour's
    // manager; nothing otherwise (the caller then uses Qt's clipboard). Makes the process ignore
    // SIGPIPE whatever the route: a reader closing its end early must not kill the process.
    static std::unique_ptr<WaylandClipboard> create(ClipboardRoute route, QObject* parent = nullptr);

    ~WaylandClipboard() override;

    // Offers a phone text (with the password-manager hint when sensitive) or picture on the desktop.
    void setText(const QString& text, bool sensitive);
    void setImage(const QByteArray& bytes, const QString& mime);

    // The last text the bridge set or read; empty after a picture.
    QString text() const;

Q_SIGNALS:
    void changed(const QString& text);
    void imageChanged(const QByteArray& bytes, const QString& mime);

private:
    WaylandClipboard(std::unique_ptr<Impl> impl, QObject* parent);

    std::unique_ptr<Impl> impl_;
    QThread* thread_ = nullptr;
    QObject* worker_ = nullptr;
};

// True when a copy is marked as not for clipboard monitors: a format equals one of the markers, or
// holds one enclosed in double quotes. Case-sensitive.
bool isConcealed(const QStringList& formats);

// Mime data holding a phone text; a sensitive one also carries the password-manager hint.
QMimeData* phoneTextData(const QString& text, bool sensitive);
