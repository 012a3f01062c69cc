#pragma once

// VelmoraClient with its GUI-thread event handler, its library callbacks and its frame
// acknowledgements reachable from a test.

#include "VelmoraClient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>

#include <functional>
#include <memory>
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

    // Holds the client's worker until releaseWorker(): what is asked for meanwhile waits behind it.
    // A test that fails while holding it lets it go at destruction.
    void holdWorker() {
        ++held_;
        background([gate = gate_] { gate->acquire(); });
    }
    void releaseWorker() {
        --held_;
        gate_->release();
    }
    ~ClientProbe() override {
        if (held_ > 0) gate_->release(held_);
    }
    // Whether everything queued on the worker before this call has run.
    std::function<bool()> drained() {
        auto done = std::make_shared<QAtomicInt>(0);
        background([done] { done->storeRelease(1); });
        return [done] { return done->loadAcquire() == 1; };
    }

    // How many notifications the library's history holds, read on the calling thread (for a
    // benchmark's set-up, which is not measured).
    int storedNotifications() const {
        char* json = velmora_notifications(libraryHandle(), nullptr);
        if (!json) return 0;
        const auto document = QJsonDocument::fromJson(QByteArray(json));
        velmora_free(json);
        return static_cast<int>(document.object().value(QStringLiteral("entries")).toArray().size());
    }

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
    std::shared_ptr<QSemaphore> gate_ = std::make_shared<QSemaphore>();
    int held_ = 0;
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
