#pragma once

// VelmoraClient with its GUI-thread event handler, its library callbacks and its frame
// acknowledgements reachable from a test.

#include "VelmoraClient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>

#include <functional>
#include <ostream>
#include <utility>
#include <vector>

class ClientProbe : public VelmoraClient {
public:
    using VelmoraClient::VelmoraClient;

    struct Ack {
        quint32 frameId;
        quint64 captureUs;
    };

    void event(uint kind, const QString& text, uint code = 0) { handle(kind, text, code); }
    void frame(const velmora_frame& frame) { onFrame(this, &frame); }
    void cameraFrame(const velmora_frame& frame) { onCameraFrame(this, &frame); }
    // Called on the GUI thread at each acknowledgement, before the library hears of it.
    std::function<void(quint32)> onAcknowledge;

    std::vector<Ack> acks() const {
        QMutexLocker lock(&ackLock_);
        return acks_;
    }

protected:
    void acknowledgeFrame(quint32 frameId, quint64 captureUs) override {
        {
            QMutexLocker lock(&ackLock_);
            acks_.push_back({frameId, captureUs});
        }
        if (onAcknowledge) onAcknowledge(frameId);
        VelmoraClient::acknowledgeFrame(frameId, captureUs);
    }

private:
    mutable QMutex ackLock_;
    std::vector<Ack> acks_;
};

// Runs the GUI thread's events until `done` holds; false when the hang guard ran out first.
inline bool processUntil(const std::function<bool()>& done, int hangGuardMs = 20000) {
    QDeadlineTimer guard(hangGuardMs);
    while (!done()) {
        if (guard.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Failure messages show texts as text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE
