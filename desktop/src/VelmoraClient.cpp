#include "VelmoraClient.h"

#include "CameraPlaceholder.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThreadPool>
#include <QTimer>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace {

// The settings sections, in the order they are read.
const char* const settingsSections[] = {"clipboard", "mirroring",     "shortcuts",
                                        "desktop",   "notifications", "microphone"};

// A picture larger than this in either direction is dropped rather than copied: the decoder's size
// comes from the phone's stream.
constexpr int maxFrameSide = 8192;
// A folder name is one path component of at most this many bytes.
constexpr int maxFolderNameBytes = 255;
// At quit, how long what was queued for the library may take before it is dropped.
constexpr int shutDownWaitMs = 5000;
// How long the constructor waits for the library (the keyring) before the window may show.
constexpr int keyringWaitMs = 3000;

QByteArray utf8(const QString& text) {
    return text.toUtf8();
}

// A string the library returned, taken over and released.
QString taken(char* text) {
    if (!text) return {};
    QString copy = QString::fromUtf8(text);
    velmora_free(text);
    return copy;
}

QVariantMap objectOf(const QString& json) {
    const auto document = QJsonDocument::fromJson(json.toUtf8());
    return document.isObject() ? document.object().toVariantMap() : QVariantMap{};
}

// A JSON text the library returned, as a map; nullopt when it returned nothing.
std::optional<QVariantMap> takenObject(char* text) {
    if (!text) return std::nullopt;
    return objectOf(taken(text));
}

// Removes the phone's folder once its files are no longer shown there, so that no empty folder of a
// phone is left under the base; a folder someone put something into stays. Blocks on the disk.
void removeEmptyFolder(const QString& path) {
    if (::rmdir(QFile::encodeName(path).constData()) == 0 || errno == ENOENT || errno == ENOTEMPTY ||
        errno == EEXIST)
        return;
    qWarning().noquote() << "velmora: couldn't remove the phone's empty folder, errno" << errno;
}

// The library's named keys and the Qt keys they stand for (library code = index + 1).
const Qt::Key namedKeys[] = {Qt::Key_Backspace, Qt::Key_Delete, Qt::Key_Return,  Qt::Key_Tab,  Qt::Key_Escape,
                             Qt::Key_Left,      Qt::Key_Right,  Qt::Key_Up,      Qt::Key_Down, Qt::Key_Home,
                             Qt::Key_End,       Qt::Key_PageUp, Qt::Key_PageDown};

// The library's code for a named Qt key, 0 for any other key.
uint32_t libraryKey(int qtKey) {
    if (qtKey == Qt::Key_Enter) return 3;
    for (std::size_t i = 0; i < std::size(namedKeys); ++i)
        if (namedKeys[i] == qtKey) return static_cast<uint32_t>(i + 1);
    return 0;
}

bool isLetter(int qtKey) {
    return qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z;
}

uint32_t libraryMask(int qtModifiers) {
    return (static_cast<uint32_t>(qtModifiers) >> 25) & 0xf;
}

// Copies rows x bytes of the library's plane into the mapped frame's plane. `needed` of the rows
// must fit; the rest are copied as far as the frame holds them: Qt 6.4 gives a frame of odd height
// one chroma row less than the picture has, and shows its last luma row with the chroma row before.
bool copyRows(QVideoFrame& out, int plane, const uint8_t* from, int fromStride, int rows, int bytes,
              int needed) {
    uchar* to = out.bits(plane);
    const int toStride = out.bytesPerLine(plane);
    const qsizetype size = out.mappedBytes(plane);
    if (!to || !from || toStride <= 0 || bytes > toStride || bytes > fromStride || size < bytes) return false;
    rows = static_cast<int>(std::min<qsizetype>(rows, (size - bytes) / toStride + 1));
    if (rows < needed) return false;
    for (int row = 0; row < rows; ++row)
        std::memcpy(to + static_cast<qsizetype>(row) * toStride,
                    from + static_cast<qsizetype>(row) * fromStride, static_cast<std::size_t>(bytes));
    return true;
}

} // namespace

// The library's handle as the worker made it: the constructor takes it if it comes in time, else a
// queued call does once it has come.
struct VelmoraClient::Creation {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool gaveUp = false; // the constructor stopped waiting
    bool adopted = false;
    velmora_client* handle = nullptr;
};

VelmoraClient::VelmoraClient(const QString& name, const QString& dataDir, QObject* parent)
    : QObject(parent), creation_(std::make_shared<Creation>()) {
    worker_ = new QThreadPool(this);
    worker_->setMaxThreadCount(1);
    worker_->setExpiryTimeout(-1);

    history_ = new NotificationHistoryModel(this);
    connect(history_, &NotificationHistoryModel::readWanted, this, &VelmoraClient::readHistory);
    connect(this, &VelmoraClient::statusChanged, this, &VelmoraClient::statusTextChanged);
    connect(this, &VelmoraClient::phonesChanged, this, &VelmoraClient::statusTextChanged);

    // Creating the library reads this computer's key from the keyring, which may take long (a
    // keyring that starts but never answers holds each call for a minute): on the worker, waited for
    // a few seconds at most.
    worker_->start([this, creation = creation_, nameBytes = utf8(name), dataBytes = utf8(dataDir)] {
        velmora_host host{};
        host.context = this;
        host.event = &VelmoraClient::onEvent;
        host.frame = &VelmoraClient::onFrame;
        host.camera_frame = &VelmoraClient::onCameraFrame;
        host.log = &VelmoraClient::onLog;
        velmora_client* handle = velmora_client_create(
            nameBytes.constData(), dataBytes.isEmpty() ? nullptr : dataBytes.constData(), &host);
        bool late = false;
        {
            std::lock_guard guard(creation->lock);
            creation->handle = handle;
            creation->done = true;
            late = creation->gaveUp;
        }
        creation->finished.notify_all();
        // The destructor waits for this thread, so this object is alive here.
        if (late) QMetaObject::invokeMethod(this, &VelmoraClient::adoptHandle, Qt::QueuedConnection);
    });
    bool created = false;
    {
        std::unique_lock guard(creation_->lock);
        created = creation_->finished.wait_for(guard, std::chrono::milliseconds(keyringWaitMs),
                                               [&] { return creation_->done; });
        if (!created) creation_->gaveUp = true;
    }
    if (created) {
        adoptHandle();
    } else {
        qWarning().noquote()
            << "velmora: the keyring has not answered yet; starting without the phone library";
        setWord(libraryState_, QStringLiteral("waiting"), &VelmoraClient::libraryStateChanged);
    }
    // Another phone may bring other settings.
    connect(this, &VelmoraClient::phonesChanged, this, [this] {
        readSettings();
        readMicPanel();
        history_->invalidate();
    });
}

void VelmoraClient::adoptHandle() {
    {
        std::lock_guard guard(creation_->lock);
        if (creation_->adopted || !creation_->done) return;
        creation_->adopted = true;
        handle_ = creation_->handle;
    }
    if (!handle_) {
        qWarning().noquote() << "velmora: couldn't start the phone library; running without it";
        setWord(libraryState_, QStringLiteral("unavailable"), &VelmoraClient::libraryStateChanged);
    } else {
        setWord(libraryState_, QString(), &VelmoraClient::libraryStateChanged);
    }
    readSettings();
    Q_EMIT settingsChanged();
    readDiagnostics();
    readCameraPanel();
    readMicPanel();
    readPhoneNames();
    if (handle_) {
        // What was asked for before the library was there.
        mountFiles();
        history_->invalidate();
    }
    StartRequests wanted = std::exchange(startRequests_, StartRequests{});
    if (wanted.devices) startDevices(wanted.filesBase, wanted.starting, wanted.connectPhone);
    if (wanted.connect) connectIfPaired();
}

VelmoraClient::~VelmoraClient() {
    // What the person asked for before quitting (a reply, a stop) is finished first, for a few seconds
    // at most; what is then still queued is dropped and said so. Results posted are dropped with this
    // object.
    if (!worker_->waitForDone(shutDownWaitMs)) {
        const int dropped = queued_.loadRelaxed();
        worker_->clear();
        qWarning().noquote() << "velmora: quitting before" << dropped
                             << "queued requests reached the library";
        worker_->waitForDone();
    }
    // A handle made after the constructor stopped waiting, whose hand-over never ran.
    if (!handle_ && creation_->done && !creation_->adopted) handle_ = creation_->handle;
    velmora_client_destroy(handle_);
    handle_ = nullptr;
    // Ending the library took the phone's files off their folder.
    if (!filesFolder_.isEmpty()) removeEmptyFolder(filesFolder_);
}

void VelmoraClient::background(std::function<void()> work) {
    queued_.ref();
    worker_->start([this, work = std::move(work)] {
        queued_.deref();
        work();
    });
}

template <typename T>
void VelmoraClient::background(std::function<T()> work, std::function<void(T)> then) {
    queued_.ref();
    worker_->start([this, work = std::move(work), then = std::move(then)]() mutable {
        queued_.deref();
        T result = work();
        // The destructor waits for this thread, so this object is alive here; the queued call is
        // dropped if it is destroyed before the call runs.
        QMetaObject::invokeMethod(
            this, [then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); },
            Qt::QueuedConnection);
    });
}

// ---- reading the library's state (on the worker) ----------------------------------------------

void VelmoraClient::readSettings() {
    if (!handle_) {
        settings_.clear();
        return;
    }
    auto* handle = handle_;
    background<QVariantMap>(
        [handle] {
            QVariantMap settings;
            for (const char* section : settingsSections)
                if (auto value = takenObject(velmora_settings(handle, section)))
                    settings.insert(QString::fromLatin1(section), *value);
            return settings;
        },
        [this](QVariantMap settings) { applySettings(settings); });
}

void VelmoraClient::applySettings(const QVariantMap& settings) {
    settings_ = settings;
    Q_EMIT settingsChanged();
}

void VelmoraClient::readDiagnostics() {
    if (!handle_) return;
    auto* handle = handle_;
    background<std::optional<QVariantMap>>([handle] { return takenObject(velmora_diagnostics(handle)); },
                                           [this](std::optional<QVariantMap> value) {
                                               if (!value) return;
                                               diagnostics_ = *value;
                                               Q_EMIT diagnosticsChanged();
                                           });
}

void VelmoraClient::readCameraPanel() {
    if (!handle_) return;
    auto* handle = handle_;
    background<std::optional<QVariantMap>>([handle] { return takenObject(velmora_camera_panel(handle)); },
                                           [this](std::optional<QVariantMap> value) {
                                               if (!value) return;
                                               cameraPanel_ = *value;
                                               Q_EMIT cameraPanelChanged();
                                           });
}

void VelmoraClient::readMicPanel() {
    if (!handle_) return;
    auto* handle = handle_;
    background<std::optional<QVariantMap>>([handle] { return takenObject(velmora_mic_panel(handle)); },
                                           [this](std::optional<QVariantMap> value) {
                                               if (!value || *value == micPanel_) return;
                                               micPanel_ = *value;
                                               Q_EMIT micPanelChanged();
                                           });
}

void VelmoraClient::readPhoneNames() {
    if (!handle_) {
        // Without the library nothing is paired, and that is known at once.
        if (!phonesKnown_) {
            phonesKnown_ = true;
            Q_EMIT phonesKnownChanged();
        }
        return;
    }
    auto* handle = handle_;
    background<QStringList>(
        [handle] {
            QStringList names;
            const int64_t count = velmora_paired_count(handle);
            for (int64_t i = 0; i < count; ++i)
                names << taken(velmora_paired_name(handle, i));
            return names;
        },
        [this](QStringList names) {
            const bool known = std::exchange(phonesKnown_, true);
            if (names != phoneNames_) {
                phoneNames_ = names;
                Q_EMIT phonesChanged();
            }
            if (!known) Q_EMIT phonesKnownChanged();
        });
}

bool VelmoraClient::waitForPhoneList(int ms) {
    if (phonesKnown_ || libraryState_ == QLatin1String("unavailable")) return phonesKnown_;
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    connect(this, &VelmoraClient::phonesKnownChanged, &loop, &QEventLoop::quit);
    loop.exec();
    return phonesKnown_;
}

void VelmoraClient::readHistory(const QString& search) {
    if (!handle_) {
        history_->readFailed();
        return;
    }
    auto* handle = handle_;
    // Read, parsed and laid out as rows on the worker; the GUI thread only merges them into the model.
    background<std::optional<NotificationHistoryModel::Panel>>(
        [handle, bytes = utf8(search)]() -> std::optional<NotificationHistoryModel::Panel> {
            auto panel = takenObject(velmora_notifications(handle, bytes.constData()));
            if (!panel) return std::nullopt;
            return NotificationHistoryModel::parse(*panel);
        },
        [this, search](std::optional<NotificationHistoryModel::Panel> panel) {
            if (panel)
                history_->apply(search, std::move(*panel));
            else
                history_->readFailed();
        });
}

// ---- small state helpers -------------------------------------------------------------------------

void VelmoraClient::setWord(QString& member, const QString& value, void (VelmoraClient::*signal)()) {
    if (member == value) return;
    member = value;
    Q_EMIT(this->*signal)();
}

void VelmoraClient::setPairingState(const QString& state) {
    setWord(pairingState_, state, &VelmoraClient::pairingStateChanged);
}

QString VelmoraClient::statusText() const {
    return describeStatus(status_, !phoneNames_.isEmpty());
}

QString VelmoraClient::describeStatus(const QString& status, bool hasPhone) {
    if (status.startsWith(QLatin1String("connected "))) return tr("Connected to %1").arg(status.mid(10));
    if (status == QLatin1String("waiting")) return tr("Looking for your phone…");
    if (status == QLatin1String("revoked")) return tr("The phone forgot this computer.");
    if (status == QLatin1String("connecting")) return tr("Connecting…");
    return hasPhone ? tr("Not connected") : tr("No phone paired yet");
}

// ---- events (GUI thread) -------------------------------------------------------------------------

void VelmoraClient::handle(uint kind, const QString& text, uint code) {
    // Never the pairing code or link (they let anyone who reads the log pair within the window), nor
    // clipboard or notification contents.
    switch (kind) {
    case VELMORA_EVENT_PAIRING_CODE:
        qInfo().noquote() << "velmora: event" << kind;
        break;
    case VELMORA_EVENT_CLIPBOARD_TEXT:
    case VELMORA_EVENT_NOTIFICATION_POSTED:
        qInfo().noquote() << "velmora: event" << kind << QStringLiteral("%1 chars").arg(text.size());
        break;
    case VELMORA_EVENT_QR_PAIRING:
        if (text.startsWith(QLatin1String("qr ")))
            qInfo().noquote() << "velmora: event" << kind
                              << QStringLiteral("qr %1 chars").arg(text.size() - 3);
        else
            qInfo().noquote() << "velmora: event" << kind << text;
        break;
    default:
        qInfo().noquote() << "velmora: event" << kind << text;
    }

    switch (kind) {
    case VELMORA_EVENT_STATUS:
        setWord(status_, text, &VelmoraClient::statusChanged);
        if (text.startsWith(QLatin1String("connected "))) {
            readPhoneNames(); // the phone may have told us a new name
            mountFiles();
        } else if (text == QLatin1String("revoked") || text == QLatin1String("idle")) {
            filesGone();
        }
        break;
    case VELMORA_EVENT_PAIRING_CODE:
        pairingCode_ = code;
        Q_EMIT pairingCodeChanged();
        setPairingState(QStringLiteral("code"));
        break;
    case VELMORA_EVENT_PAIRED:
        pairingCode_ = 0;
        pairingQR_.clear();
        Q_EMIT pairingCodeChanged();
        setPairingState(QString());
        readPhoneNames();
        Q_EMIT phonesChanged();
        // A phone just paired is used at once, as at start-up.
        connectIfPaired();
        break;
    case VELMORA_EVENT_PAIRING_FAILED:
        pairingCode_ = 0;
        Q_EMIT pairingCodeChanged();
        setPairingState((pairingQR_.isEmpty() ? QStringLiteral("failed ") : QStringLiteral("qrFailed ")) +
                        text);
        pairingQR_.clear();
        Q_EMIT pairingFailed(text);
        break;
    case VELMORA_EVENT_CLIPBOARD_TEXT:
        clipboardText_ = text;
        Q_EMIT clipboardTextChanged();
        Q_EMIT phoneClipboard(text, code == 1);
        break;
    case VELMORA_EVENT_NOTIFICATION_POSTED: {
        const QVariantMap notification = objectOf(text);
        if (!notification.value(QStringLiteral("id")).toString().isEmpty())
            Q_EMIT notificationPosted(notification);
        break;
    }
    case VELMORA_EVENT_NOTIFICATION_REMOVED:
        Q_EMIT notificationRemoved(text);
        break;
    case VELMORA_EVENT_MIRROR:
        setWord(mirrorState_, text, &VelmoraClient::mirrorStateChanged);
        break;
    case VELMORA_EVENT_CONTROL:
        setWord(controlState_, text, &VelmoraClient::controlStateChanged);
        break;
    case VELMORA_EVENT_CAMERA:
        setWord(cameraState_, text, &VelmoraClient::cameraStateChanged);
        readCameraPanel();
        readMicPanel();
        break;
    case VELMORA_EVENT_WEBCAM:
        setWord(webcamState_, text, &VelmoraClient::webcamStateChanged);
        break;
    case VELMORA_EVENT_MICROPHONE:
        setWord(microphoneState_, text, &VelmoraClient::microphoneStateChanged);
        break;
    case VELMORA_EVENT_MIC_STREAM:
        setWord(micState_, text, &VelmoraClient::micStateChanged);
        readMicPanel();
        break;
    case VELMORA_EVENT_CONNECTION:
        connection_ = objectOf(text);
        Q_EMIT connectionChanged();
        break;
    case VELMORA_EVENT_SYSTEM_STATUS:
        systemStatus_ = objectOf(text);
        Q_EMIT systemStatusChanged();
        break;
    case VELMORA_EVENT_DIAGNOSTICS:
        readDiagnostics();
        break;
    case VELMORA_EVENT_NOTIFICATION_HISTORY:
        ++notificationsRevision_;
        Q_EMIT notificationsChanged();
        history_->invalidate();
        break;
    case VELMORA_EVENT_CAMERA_PANEL:
        readCameraPanel();
        break;
    case VELMORA_EVENT_CLIPBOARD_IMAGE: {
        if (!handle_) break;
        auto* client = handle_;
        background<std::optional<QByteArray>>(
            [client]() -> std::optional<QByteArray> {
                int64_t length = 0;
                uint8_t* bytes = velmora_clipboard_image(client, &length);
                if (!bytes) return std::nullopt;
                QByteArray copy(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(length));
                velmora_free(bytes);
                return copy;
            },
            [this, mime = text](std::optional<QByteArray> bytes) {
                if (bytes) Q_EMIT phoneClipboardImage(*bytes, mime);
            });
        break;
    }
    case VELMORA_EVENT_QR_PAIRING:
        if (text.startsWith(QLatin1String("qr "))) {
            pairingQR_ = text.mid(3);
            // Through empty, so that a new code is announced even when the state already was "qr".
            setPairingState(QString());
            setPairingState(QStringLiteral("qr"));
        } else if (text == QLatin1String("confirming")) {
            setPairingState(QStringLiteral("confirming"));
        } else {
            setPairingState(QStringLiteral("localNetworkBlocked"));
        }
        break;
    default:
        break;
    }
}

// ---- library callbacks (library threads) ---------------------------------------------------------

void VelmoraClient::onEvent(void* context, const velmora_event* event) {
    auto* self = static_cast<VelmoraClient*>(context);
    const uint kind = event->kind;
    const QString text = event->text ? QString::fromUtf8(event->text) : QString();
    const uint code = event->code;
    QMetaObject::invokeMethod(
        self, [self, kind, text, code] { self->handle(kind, text, code); }, Qt::QueuedConnection);
}

void VelmoraClient::onFrame(void* context, const velmora_frame* frame) {
    auto* self = static_cast<VelmoraClient*>(context);
    QVideoFrame copy = copyFrame(*frame);
    if (!copy.isValid()) return;
    bool wasPending = false;
    {
        QMutexLocker lock(&self->frameLock_);
        wasPending = self->framePending_;
        self->latestFrame_ = std::move(copy);
        self->latestFrameId_ = frame->frame_id;
        self->latestCaptureTime_ = frame->capture_us;
        self->framePending_ = true;
    }
    if (!wasPending) QMetaObject::invokeMethod(self, &VelmoraClient::showLatestFrame, Qt::QueuedConnection);
}

void VelmoraClient::onCameraFrame(void* context, const velmora_frame* frame) {
    auto* self = static_cast<VelmoraClient*>(context);
    QVideoFrame copy = copyFrame(*frame);
    if (!copy.isValid()) return;
    bool wasPending = false;
    {
        QMutexLocker lock(&self->frameLock_);
        wasPending = self->previewPending_;
        self->latestPreview_ = std::move(copy);
        self->previewPending_ = true;
    }
    if (!wasPending) QMetaObject::invokeMethod(self, &VelmoraClient::showLatestPreview, Qt::QueuedConnection);
}

void VelmoraClient::onLog(void*, char level, const char* line) {
    const QString text = QString::fromUtf8(line ? line : "");
    if (level == 'W' || level == 'E')
        qWarning().noquote() << "core:" << text;
    else
        qInfo().noquote() << "core:" << text;
}

QVideoFrame VelmoraClient::copyFrame(const velmora_frame& frame) {
    const bool nv12 = frame.format == VELMORA_FRAME_NV12;
    const int width = frame.width;
    const int height = frame.height;
    if (width <= 0 || height <= 0 || width > maxFrameSide || height > maxFrameSide) return {};
    QVideoFrame out(QVideoFrameFormat(QSize(width, height), nv12 ? QVideoFrameFormat::Format_NV12
                                                                 : QVideoFrameFormat::Format_YUV420P));
    if (!out.map(QVideoFrame::WriteOnly)) return {};
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    bool copied = copyRows(out, 0, frame.planes[0], frame.strides[0], height, width, height);
    if (nv12) {
        // An interleaved chroma row holds a Cb and a Cr byte for every two pixels: for an odd width that
        // is one byte more than the width.
        copied = copied && copyRows(out, 1, frame.planes[1], frame.strides[1], chromaHeight, 2 * chromaWidth,
                                    height / 2);
    } else {
        copied = copied &&
                 copyRows(out, 1, frame.planes[1], frame.strides[1], chromaHeight, chromaWidth, height / 2) &&
                 copyRows(out, 2, frame.planes[2], frame.strides[2], chromaHeight, chromaWidth, height / 2);
    }
    out.unmap();
    return copied ? out : QVideoFrame();
}

// ---- showing frames (GUI thread) -----------------------------------------------------------------

void VelmoraClient::showLatestFrame() {
    QVideoFrame frame;
    quint32 frameId = 0;
    quint64 captureTime = 0;
    {
        QMutexLocker lock(&frameLock_);
        frame = std::exchange(latestFrame_, QVideoFrame());
        frameId = latestFrameId_;
        captureTime = latestCaptureTime_;
        framePending_ = false;
    }
    if (videoSink_) videoSink_->setVideoFrame(frame);
    if (handle_) acknowledgeFrame(frameId, captureTime);
}

void VelmoraClient::acknowledgeFrame(quint32 frameId, quint64 captureUs) {
    velmora_mirror_presented(handle_, frameId, captureUs);
}

void VelmoraClient::showLatestPreview() {
    QVideoFrame frame;
    {
        QMutexLocker lock(&frameLock_);
        frame = std::exchange(latestPreview_, QVideoFrame());
        previewPending_ = false;
    }
    if (cameraPreviewSink_) cameraPreviewSink_->setVideoFrame(frame);
}

// ---- phone files folder --------------------------------------------------------------------------

QString VelmoraClient::filesFolderName(const QString& status) {
    QString name = status.mid(10);
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    // The name is the phone's: no control characters (NUL among them) in a path.
    name.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    name = name.trimmed();
    // At most one path component's length, without cutting a character in two.
    while (name.toUtf8().size() > maxFolderNameBytes) {
        name.chop(1);
        if (!name.isEmpty() && name.back().isHighSurrogate()) name.chop(1);
    }
    name = name.trimmed();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("Phone");
    return name;
}

void VelmoraClient::mountFiles() {
    if (!handle_ || filesBase_.isEmpty() || !filesFolder_.isEmpty() || mounting_ ||
        !status_.startsWith(QLatin1String("connected ")))
        return;
    const QString path = filesBase_ + QLatin1Char('/') + filesFolderName(status_);
    mounting_ = true;
    auto* handle = handle_;
    background<int>(
        [handle, path] {
            if (!QDir().mkpath(path)) return -1;
            const int result = static_cast<int>(velmora_mount_files(handle, utf8(path).constData()));
            if (result != 0) removeEmptyFolder(path);
            return result;
        },
        [this, path](int result) {
            mounting_ = false;
            if (result != 0) {
                qWarning().noquote() << "velmora: couldn't show the phone's files as a folder";
                return;
            }
            if (!status_.startsWith(QLatin1String("connected "))) {
                // The phone went away while the folder was being mounted.
                auto* client = handle_;
                background([client, path] {
                    velmora_unmount_files(client);
                    removeEmptyFolder(path);
                });
                return;
            }
            filesFolder_ = path;
            Q_EMIT filesFolderChanged();
        });
}

void VelmoraClient::filesGone() {
    if (filesFolder_.isEmpty()) return;
    if (handle_) {
        auto* handle = handle_;
        background([handle, path = filesFolder_] {
            velmora_unmount_files(handle);
            removeEmptyFolder(path);
        });
    }
    filesFolder_.clear();
    Q_EMIT filesFolderChanged();
}

int VelmoraClient::removeLeftOverFolders(const QString& base) {
    return velmora_remove_left_over_folders(utf8(base).constData());
}

void VelmoraClient::setFilesBase(const QString& base) {
    filesBase_ = base;
    mountFiles();
}

void VelmoraClient::givePlaceholders(velmora_client* handle, Placeholders& placeholders, int result) {
    if (result != VELMORA_OK || placeholders.given || placeholders.starting.isEmpty()) return;
    placeholders.given = true;
    const std::pair<int, QString> pictures[] = {
        {VELMORA_PLACEHOLDER_STARTING, placeholders.starting},
        {VELMORA_PLACEHOLDER_CONNECT_PHONE, placeholders.connectPhone}};
    for (const auto& [kind, text] : pictures) {
        const QImage picture = cameraPlaceholder(text);
        if (velmora_webcam_placeholder(handle, kind, picture.constBits(), picture.width(), picture.height(),
                                       static_cast<int32_t>(picture.bytesPerLine())) != VELMORA_OK)
            qWarning().noquote() << "velmora: the webcam refused its placeholder picture" << kind;
    }
}

void VelmoraClient::setWebcamPlaceholder(int which, const QImage& picture) {
    if (!handle_) return;
    const QImage rgba = picture.convertToFormat(QImage::Format_RGBA8888);
    velmora_webcam_placeholder(handle_, which, rgba.constBits(), rgba.width(), rgba.height(),
                               static_cast<int32_t>(rgba.bytesPerLine()));
}

QImage VelmoraClient::qrImage(const QString& text, int scale) {
    uint8_t* modules = nullptr;
    const int n = velmora_qr(utf8(text).constData(), &modules);
    if (n < 1) {
        velmora_free(modules);
        return {};
    }
    scale = std::max(scale, 1);
    const int side = scale * (n + 8);
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            if (!modules[r * n + c]) continue;
            for (int y = 0; y < scale; ++y) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(scale * (r + 4) + y));
                std::fill_n(line + scale * (c + 4), scale, 0xff000000u);
            }
        }
    velmora_free(modules);
    return image;
}

// ---- invokables ----------------------------------------------------------------------------------

// The camera, webcam and microphone calls all go through the worker: the starts and enables wait
// for a device and for the desktop client's turn, and the commands that would not block (lens, zoom,
// torch, facing, take-overs) must still follow a start or a stop asked before them. A start's
// result is known only on the worker, so these return 0 once queued and report a missing device
// by the state they already set.

int VelmoraClient::startCamera(int facing, bool takeOver, const QString& device) {
    if (!handle_) return -1;
    auto* handle = handle_;
    background<int>(
        [handle, facing, takeOver, path = utf8(device), none = device.isEmpty()] {
            return static_cast<int>(
                velmora_camera_start(handle, facing, takeOver, none ? nullptr : path.constData()));
        },
        [this](int result) {
            if (result == -2)
                setWord(cameraState_, QStringLiteral("no_device"), &VelmoraClient::cameraStateChanged);
            else if (result != 0)
                qWarning().noquote() << "velmora: couldn't start the phone camera, code" << result;
        });
    return 0;
}

int VelmoraClient::enableWebcam(int facing) {
    if (!handle_) return -1;
    auto* handle = handle_;
    background<int>(
        [handle, facing, placeholders = placeholders_] {
            const int result = velmora_webcam_enable(handle, nullptr, facing);
            givePlaceholders(handle, *placeholders, result);
            return result;
        },
        [this](int result) {
            if (result == -2)
                setWord(webcamState_, QStringLiteral("no_device"), &VelmoraClient::webcamStateChanged);
            else if (result != 0)
                qWarning().noquote() << "velmora: couldn't enable the webcam, code" << result;
        });
    return 0;
}

void VelmoraClient::queue(std::function<void(velmora_client*)> call) {
    if (!handle_) return;
    background([handle = handle_, call = std::move(call)] { call(handle); });
}

void VelmoraClient::setWebcamFacing(int facing) {
    queue([facing](velmora_client* handle) { velmora_webcam_facing(handle, facing); });
}

void VelmoraClient::takeOverWebcam() {
    queue([](velmora_client* handle) { velmora_webcam_take_over(handle); });
}

int VelmoraClient::enableMicrophone() {
    if (!handle_) return -1;
    auto* handle = handle_;
    background<int>([handle] { return static_cast<int>(velmora_mic_enable(handle)); },
                    [this](int result) {
                        if (result == -2)
                            setWord(microphoneState_, QStringLiteral("no_pipewire"),
                                    &VelmoraClient::microphoneStateChanged);
                        else if (result != 0)
                            qWarning().noquote() << "velmora: couldn't enable the microphone, code" << result;
                    });
    return 0;
}

void VelmoraClient::takeOverMicrophone() {
    queue([](velmora_client* handle) { velmora_mic_take_over(handle); });
}

void VelmoraClient::refreshMicPanel() {
    readMicPanel();
}

void VelmoraClient::stopCamera() {
    queue([](velmora_client* handle) { velmora_camera_stop(handle); });
}

void VelmoraClient::switchCamera(int facing) {
    queue([facing](velmora_client* handle) { velmora_camera_switch(handle, facing); });
}

// Remote input stays on the GUI thread: the library takes it at once from any thread (and drops it
// while no remote control is available), and it must not wait behind a slow start or stop.

void VelmoraClient::setControlView(double width, double height) {
    if (handle_) velmora_control_view(handle_, width, height);
}

void VelmoraClient::pointer(int action, double x, double y, int button) {
    if (handle_) velmora_control_pointer(handle_, static_cast<velmora_pointer_action>(action), x, y, button);
}

void VelmoraClient::scroll(double x, double y, double dx, double dy, bool precise) {
    if (handle_) velmora_control_scroll(handle_, x, y, dx, dy, precise);
}

void VelmoraClient::keyPressed(int key, int modifiers, const QString& text, bool down) {
    if (!handle_) return;
    const uint32_t mask = libraryMask(modifiers);
    if (const uint32_t code = libraryKey(key)) {
        velmora_control_key(handle_, code, mask, down);
    } else if (isLetter(key) && mask >= 2) {
        velmora_control_key(handle_, static_cast<uint32_t>(key), mask, down);
    } else if (down && !text.isEmpty() && text.front().isPrint()) {
        velmora_control_text(handle_, utf8(text).constData());
    }
}

void VelmoraClient::action(int action) {
    if (handle_) velmora_control_action(handle_, static_cast<velmora_action>(action));
}

void VelmoraClient::cameraPreview(bool open) {
    queue([open](velmora_client* handle) { velmora_camera_preview(handle, open); });
}

void VelmoraClient::cameraSelect(const QString& lensId, double zoom) {
    queue([lens = utf8(lensId), zoom](velmora_client* handle) {
        velmora_camera_select(handle, lens.constData(), zoom);
    });
}

void VelmoraClient::cameraZoom(double zoom) {
    queue([zoom](velmora_client* handle) { velmora_camera_zoom(handle, zoom); });
}

void VelmoraClient::cameraTorch(bool on) {
    queue([on](velmora_client* handle) { velmora_camera_torch(handle, on); });
}

void VelmoraClient::cameraStabilization(bool on) {
    queue([on](velmora_client* handle) { velmora_camera_stabilization(handle, on); });
}

void VelmoraClient::cameraFocus(double x, double y) {
    queue([x, y](velmora_client* handle) { velmora_camera_focus(handle, x, y); });
}

void VelmoraClient::cameraAutoFocus() {
    queue([](velmora_client* handle) { velmora_camera_auto_focus(handle); });
}

void VelmoraClient::cameraRotate() {
    queue([](velmora_client* handle) { velmora_camera_rotate(handle); });
}

void VelmoraClient::cameraMirror(bool on) {
    queue([on](velmora_client* handle) { velmora_camera_mirror(handle, on); });
}

bool VelmoraClient::startMirror(bool takeOver) {
    if (!handle_) return false;
    // Queued behind any earlier stop, so that a late stop never ends this newer session. Asking again
    // before the library has taken the first request adds nothing.
    if (mirrorStartQueued_) return true;
    mirrorStartQueued_ = true;
    auto* handle = handle_;
    background<bool>([handle, takeOver] { return velmora_mirror_start(handle, takeOver) == 0; },
                     [this](bool started) {
                         mirrorStartQueued_ = false;
                         if (!started) qWarning().noquote() << "velmora: couldn't start mirroring";
                     });
    return true;
}

void VelmoraClient::stopMirror() {
    if (!handle_) return;
    // A start asked for after this stop is a new one, queued behind it.
    mirrorStartQueued_ = false;
    auto* handle = handle_;
    background([handle] { velmora_mirror_stop(handle); });
}

bool VelmoraClient::pairWithCode(const QString& address) {
    if (!handle_) {
        setPairingState(QStringLiteral("badAddress"));
        return false;
    }
    // Behind a QR pairing's start or cancel asked before it, which would otherwise end this pairing.
    // Whether the address parses is known on the worker: "contacting" now, "badAddress" then.
    setPairingState(QStringLiteral("contacting"));
    auto* handle = handle_;
    background<bool>(
        [handle, bytes = utf8(address.trimmed())] {
            return velmora_pair_with_code(handle, bytes.constData()) == 0;
        },
        [this](bool started) {
            if (!started) setPairingState(QStringLiteral("badAddress"));
        });
    return true;
}

void VelmoraClient::startQRPairing() {
    if (!handle_) return;
    pairingQR_.clear();
    setPairingState(QStringLiteral("starting"));
    auto* handle = handle_;
    background([handle] { velmora_pair_with_qr(handle); });
}

void VelmoraClient::cancelPairing() {
    if (handle_) {
        auto* handle = handle_;
        background([handle] { velmora_pair_cancel(handle); });
    }
    pairingQR_.clear();
    setPairingState(QString());
}

void VelmoraClient::answerCode(bool match) {
    if (handle_) velmora_answer_code(handle_, match);
}

bool VelmoraClient::connectToPhone() {
    // The library refuses only when no phone is paired, which the phone list already says.
    if (!handle_ || phoneNames_.isEmpty()) return false;
    auto* handle = handle_;
    background([handle] {
        if (velmora_connect(handle, nullptr) != 0)
            qWarning().noquote() << "velmora: couldn't connect to the phone";
    });
    return true;
}

void VelmoraClient::connectIfPaired() {
    if (!handle_) {
        if (libraryState_ == QLatin1String("waiting")) startRequests_.connect = true;
        return;
    }
    auto* handle = handle_;
    background([handle] {
        if (velmora_paired_count(handle) > 0 && velmora_connect(handle, nullptr) != 0)
            qWarning().noquote() << "velmora: couldn't connect to the phone";
    });
}

void VelmoraClient::startDevices(const QString& filesBase, const QString& starting,
                                 const QString& connectPhone) {
    if (!handle_ && libraryState_ == QLatin1String("waiting")) {
        startRequests_.devices = true;
        startRequests_.filesBase = filesBase;
        startRequests_.starting = starting;
        startRequests_.connectPhone = connectPhone;
        return;
    }
    background<int>([base = utf8(filesBase)] { return velmora_remove_left_over_folders(base.constData()); },
                    [this, filesBase](int) { setFilesBase(filesBase); });
    if (!handle_) return;
    auto* handle = handle_;
    background([placeholders = placeholders_, starting, connectPhone] {
        placeholders->starting = starting;
        placeholders->connectPhone = connectPhone;
    });
    background<int>(
        [handle, placeholders = placeholders_] {
            const int result = velmora_webcam_enable(handle, nullptr, VELMORA_FACING_FRONT);
            givePlaceholders(handle, *placeholders, result);
            return result;
        },
        [this](int result) {
            if (result == -2)
                setWord(webcamState_, QStringLiteral("no_device"), &VelmoraClient::webcamStateChanged);
        });
    background<int>([handle] { return static_cast<int>(velmora_mic_enable(handle)); },
                    [this](int result) {
                        if (result == -2)
                            setWord(microphoneState_, QStringLiteral("no_pipewire"),
                                    &VelmoraClient::microphoneStateChanged);
                    });
}

void VelmoraClient::disconnectFromPhone() {
    if (!handle_) return;
    auto* handle = handle_;
    // The library stops its status watcher before it disconnects, so no last "idle" status or
    // connection event comes: the client says so itself once the disconnect is through.
    background<bool>(
        [handle] {
            velmora_disconnect(handle);
            return true;
        },
        [this](bool) { connectionEnded(); });
    filesGone();
}

void VelmoraClient::connectionEnded() {
    // The library records the idle state without an event (it reports it with the next address
    // change); the card shows it now.
    setWord(status_, QStringLiteral("idle"), &VelmoraClient::statusChanged);
    connection_.insert(QStringLiteral("state"), QStringLiteral("idle"));
    connection_.remove(QStringLiteral("android"));
    connection_.remove(QStringLiteral("link"));
    Q_EMIT connectionChanged();
}

void VelmoraClient::forgetPhone() {
    if (!handle_) return;
    auto* handle = handle_;
    background<bool>(
        [handle] {
            if (velmora_paired_count(handle) <= 0) return false;
            const QString id = taken(velmora_paired_id(handle, 0));
            velmora_forget(handle, utf8(id).constData());
            return true;
        },
        [this](bool forgot) {
            if (!forgot) return;
            filesGone();
            connectionEnded();
            readPhoneNames();
            Q_EMIT phonesChanged();
        });
}

QVariantMap VelmoraClient::notifications(const QString& search) const {
    if (!handle_) return {};
    return takenObject(velmora_notifications(handle_, utf8(search).constData())).value_or(QVariantMap{});
}

void VelmoraClient::replyToNotification(const QString& key, const QString& text) {
    if (handle_) velmora_notification_reply(handle_, utf8(key).constData(), utf8(text).constData());
}

bool VelmoraClient::setPhoneAddress(const QString& address) {
    if (!handle_) {
        Q_EMIT phoneAddressAnswered(false);
        return false;
    }
    auto* handle = handle_;
    background<bool>(
        [handle, bytes = utf8(address)] { return velmora_set_phone_address(handle, bytes.constData()) == 0; },
        [this](bool accepted) { Q_EMIT phoneAddressAnswered(accepted); });
    return true;
}

void VelmoraClient::watchSystemStatus(bool on) {
    if (!handle_) return;
    auto* handle = handle_;
    background([handle, on] { velmora_status_watch(handle, on); });
}

bool VelmoraClient::setSettings(const QString& section, const QVariantMap& value) {
    if (!handle_) return false;
    const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(value)).toJson(QJsonDocument::Compact);
    auto* handle = handle_;
    background([handle, name = utf8(section), json] {
        if (velmora_set_settings(handle, name.constData(), json.constData()) != 0)
            qWarning().noquote() << "velmora: the" << name << "settings were refused";
    });
    // Read back after the write either way: a refused write shows the stored values again.
    readSettings();
    if (section == QLatin1String("microphone")) readMicPanel();
    return true;
}

bool VelmoraClient::setShortcut(int action, int qtKey, int qtModifiers) {
    if (!handle_) return false;
    uint32_t key = libraryKey(qtKey);
    if (!key && isLetter(qtKey)) key = static_cast<uint32_t>(qtKey);
    if (!key) return false;
    // In order with a reset asked for earlier, so that a late reset never undoes this key.
    auto* handle = handle_;
    const uint32_t mask = libraryMask(qtModifiers);
    background([handle, action, key, mask] {
        if (velmora_shortcut_set(handle, static_cast<velmora_action>(action), key, mask) != 0)
            qWarning().noquote() << "velmora: the shortcut was refused";
    });
    readSettings();
    return true;
}

void VelmoraClient::restoreDefaultShortcuts() {
    if (!handle_) return;
    auto* handle = handle_;
    background([handle] { velmora_shortcuts_reset(handle); });
    readSettings(); // queued behind the reset
}

QString VelmoraClient::shortcutText(int key, int modifiers) const {
    const int qtKey = key >= 1 && key <= 13 ? namedKeys[key - 1] : key;
    const auto chord =
        QKeyCombination(Qt::KeyboardModifiers(static_cast<int>(static_cast<uint32_t>(modifiers) << 25)),
                        static_cast<Qt::Key>(qtKey));
    return QKeySequence(chord).toString(QKeySequence::NativeText);
}

void VelmoraClient::setClipboard(const QString& text) {
    if (!handle_) return;
    velmora_set_clipboard(handle_, utf8(text).constData());
    if (clipboardText_ != text) {
        clipboardText_ = text;
        Q_EMIT clipboardTextChanged();
    }
}

bool VelmoraClient::setClipboardImage(const QByteArray& bytes, const QString& mime) {
    if (!handle_) return false;
    auto* handle = handle_;
    background([handle, bytes, type = utf8(mime)] {
        if (velmora_set_clipboard_image(handle, reinterpret_cast<const uint8_t*>(bytes.constData()),
                                        bytes.size(), type.constData()) != 0)
            qWarning().noquote() << "velmora: the clipboard picture was refused";
    });
    return true;
}

void VelmoraClient::actOnNotification(const QString& id, int index, const QString& replyText) {
    if (!handle_ || index < 0) return;
    auto* handle = handle_;
    const bool withReply = !replyText.isNull();
    background([handle, id = utf8(id), index, reply = utf8(replyText), withReply] {
        velmora_notification_action(handle, id.constData(), static_cast<uint32_t>(index),
                                    withReply ? reply.constData() : nullptr);
    });
}

void VelmoraClient::openNotification(const QString& id) {
    if (!handle_) return;
    auto* handle = handle_;
    background([handle, id = utf8(id)] { velmora_notification_open(handle, id.constData()); });
}

void VelmoraClient::dismissNotification(const QString& id) {
    if (!handle_) return;
    auto* handle = handle_;
    background([handle, id = utf8(id)] { velmora_notification_dismiss(handle, id.constData()); });
}
