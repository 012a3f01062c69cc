#pragma once

// The one object through which the application talks to the phone: it owns the libvelmora-capi
// handle, offers the library's state to QML as properties and its operations as invokables, and
// moves the library's decoded pictures into video sinks.
//
// Threads: every property, signal and invokable belongs to the GUI thread. The library calls back on
// its own threads; those callbacks copy what they are given and re-post it to the GUI thread, and
// touch nothing else but the frame slots (under frameLock_). The library's blocking reads (the phone
// list, settings, panels, diagnostics) and its commands that may wait on the phone, the keyring or
// the disk (connecting, pairing, mounting, settings and shortcut writes, the phone address, clipboard
// pictures, mirroring start and stop, the camera's start, stop and commands, the webcam and the
// microphone) run one after another on a worker thread of this object, in the order they were asked
// for; their results come back to the GUI thread as queued calls, so the GUI thread never waits on
// the phone. What the library takes at once from any thread stays on the GUI thread: remote input,
// the shown-frame report, the pairing code's answer, clipboard text and notification replies (both
// sent in the background by the library). At destruction what is queued is finished, for a few
// seconds at most, and what is dropped then is logged.

#include "NotificationHistoryModel.h"
#include "velmora.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVideoFrame>
#include <QVideoSink>

#include <functional>
#include <memory>
#include <optional>

class QThreadPool;

class VelmoraClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(uint pairingCode READ pairingCode NOTIFY pairingCodeChanged)
    Q_PROPERTY(QStringList phoneNames READ phoneNames NOTIFY phonesChanged)
    // False until the phone list has been read once: until then nobody knows whether to pair.
    Q_PROPERTY(bool phonesKnown READ phonesKnown NOTIFY phonesKnownChanged)
    // Empty while the library runs; "waiting" while the keyring has not answered its start (the window
    // shows meanwhile); "unavailable" when the library could not start (no usable keyring).
    Q_PROPERTY(QString libraryState READ libraryState NOTIFY libraryStateChanged)
    Q_PROPERTY(QVariantMap settings READ settings NOTIFY settingsChanged)
    Q_PROPERTY(QVariantMap connection READ connection NOTIFY connectionChanged)
    Q_PROPERTY(QVariantMap systemStatus READ systemStatus NOTIFY systemStatusChanged)
    Q_PROPERTY(QVariantMap diagnostics READ diagnostics NOTIFY diagnosticsChanged)
    Q_PROPERTY(int notificationsRevision READ notificationsRevision NOTIFY notificationsChanged)
    // The history as the Notifications page shows it, read off the GUI thread only while shown.
    Q_PROPERTY(NotificationHistoryModel* notificationHistory READ notificationHistory CONSTANT)
    Q_PROPERTY(QString clipboardText READ clipboardText NOTIFY clipboardTextChanged)
    Q_PROPERTY(QString pairingState READ pairingState NOTIFY pairingStateChanged)
    Q_PROPERTY(QString pairingQR READ pairingQR NOTIFY pairingStateChanged)
    Q_PROPERTY(QString filesFolder READ filesFolder NOTIFY filesFolderChanged)
    Q_PROPERTY(QString mirrorState READ mirrorState NOTIFY mirrorStateChanged)
    Q_PROPERTY(QString controlState READ controlState NOTIFY controlStateChanged)
    Q_PROPERTY(QString cameraState READ cameraState NOTIFY cameraStateChanged)
    Q_PROPERTY(QString webcamState READ webcamState NOTIFY webcamStateChanged)
    Q_PROPERTY(QString microphoneState READ microphoneState NOTIFY microphoneStateChanged)
    Q_PROPERTY(QString micState READ micState NOTIFY micStateChanged)
    Q_PROPERTY(QVideoSink* videoSink READ videoSink WRITE setVideoSink)
    Q_PROPERTY(QVideoSink* cameraPreviewSink READ cameraPreviewSink WRITE setCameraPreviewSink)
    Q_PROPERTY(QVariantMap cameraPanel READ cameraPanel NOTIFY cameraPanelChanged)
    Q_PROPERTY(QVariantMap micPanel READ micPanel NOTIFY micPanelChanged)

public:
    VelmoraClient(const QString& name, const QString& dataDir, QObject* parent = nullptr);
    ~VelmoraClient() override;

    bool hasHandle() const { return handle_ != nullptr; }

    QString status() const { return status_; }
    QString statusText() const;
    uint pairingCode() const { return pairingCode_; }
    // The paired phones' names as last read on the worker (refreshed at start, on pairing, on
    // forgetting and on every connection state); reading it never calls the library.
    QStringList phoneNames() const { return phoneNames_; }
    bool phonesKnown() const { return phonesKnown_; }
    QString libraryState() const { return libraryState_; }
    // Runs the event loop until the phone list is known, for at most `ms`: start-up loads the window
    // only then, so that a paired phone never shows the pairing view. False when the time ran out.
    bool waitForPhoneList(int ms);
    QVariantMap settings() const { return settings_; }
    QVariantMap connection() const { return connection_; }
    QVariantMap systemStatus() const { return systemStatus_; }
    QVariantMap diagnostics() const { return diagnostics_; }
    int notificationsRevision() const { return notificationsRevision_; }
    NotificationHistoryModel* notificationHistory() const { return history_; }
    QString clipboardText() const { return clipboardText_; }
    QString pairingState() const { return pairingState_; }
    QString pairingQR() const { return pairingQR_; }
    QString filesFolder() const { return filesFolder_; }
    QString mirrorState() const { return mirrorState_; }
    QString controlState() const { return controlState_; }
    QString cameraState() const { return cameraState_; }
    QString webcamState() const { return webcamState_; }
    QString microphoneState() const { return microphoneState_; }
    QString micState() const { return micState_; }
    QVideoSink* videoSink() const { return videoSink_; }
    void setVideoSink(QVideoSink* sink) { videoSink_ = sink; }
    QVideoSink* cameraPreviewSink() const { return cameraPreviewSink_; }
    void setCameraPreviewSink(QVideoSink* sink) { cameraPreviewSink_ = sink; }
    QVariantMap cameraPanel() const { return cameraPanel_; }
    QVariantMap micPanel() const { return micPanel_; }

    Q_INVOKABLE int startCamera(int facing, bool takeOver, const QString& device = QString());
    Q_INVOKABLE int enableWebcam(int facing);
    Q_INVOKABLE void setWebcamFacing(int facing);
    Q_INVOKABLE void takeOverWebcam();
    Q_INVOKABLE int enableMicrophone();
    Q_INVOKABLE void takeOverMicrophone();
    Q_INVOKABLE void refreshMicPanel();
    Q_INVOKABLE void stopCamera();
    Q_INVOKABLE void switchCamera(int facing);
    Q_INVOKABLE void setControlView(double width, double height);
    Q_INVOKABLE void pointer(int action, double x, double y, int button);
    Q_INVOKABLE void scroll(double x, double y, double dx, double dy, bool precise);
    Q_INVOKABLE void keyPressed(int key, int modifiers, const QString& text, bool down);
    Q_INVOKABLE void action(int action);
    Q_INVOKABLE void cameraPreview(bool open);
    Q_INVOKABLE void cameraSelect(const QString& lensId, double zoom);
    Q_INVOKABLE void cameraZoom(double zoom);
    Q_INVOKABLE void cameraTorch(bool on);
    Q_INVOKABLE void cameraStabilization(bool on);
    Q_INVOKABLE void cameraFocus(double x, double y);
    Q_INVOKABLE void cameraAutoFocus();
    Q_INVOKABLE void cameraRotate();
    Q_INVOKABLE void cameraMirror(bool on);
    Q_INVOKABLE bool startMirror(bool takeOver);
    Q_INVOKABLE void stopMirror();
    Q_INVOKABLE bool pairWithCode(const QString& address);
    Q_INVOKABLE void startQRPairing();
    Q_INVOKABLE void cancelPairing();
    Q_INVOKABLE void answerCode(bool match);
    Q_INVOKABLE bool connectToPhone();
    Q_INVOKABLE void disconnectFromPhone();
    Q_INVOKABLE void forgetPhone();
    // The history panel for a search, read on the calling thread (a read of the history file); the
    // window reads it through `notificationHistory` instead, off the GUI thread.
    Q_INVOKABLE QVariantMap notifications(const QString& search) const;
    Q_INVOKABLE void replyToNotification(const QString& key, const QString& text);
    Q_INVOKABLE bool setPhoneAddress(const QString& address);
    Q_INVOKABLE void watchSystemStatus(bool on);
    Q_INVOKABLE bool setSettings(const QString& section, const QVariantMap& value);
    Q_INVOKABLE bool setShortcut(int action, int qtKey, int qtModifiers);
    Q_INVOKABLE void restoreDefaultShortcuts();
    Q_INVOKABLE QString shortcutText(int key, int modifiers) const;
    Q_INVOKABLE void setClipboard(const QString& text);
    Q_INVOKABLE bool setClipboardImage(const QByteArray& bytes, const QString& mime);
    Q_INVOKABLE void actOnNotification(const QString& id, int index, const QString& replyText = QString());
    Q_INVOKABLE void openNotification(const QString& id);
    Q_INVOKABLE void dismissNotification(const QString& id);

    // Start-up's connection: connects to the first paired phone when there is one (on the worker,
    // where the phone list is read).
    void connectIfPaired();
    // Start-up's set-up of the devices, on the worker in this order: the folders an earlier run left
    // under `filesBase` removed (then the phone's files are mounted there once it connects), the
    // camera (front facing) and the microphone enabled; "no_device" and "no_pipewire" come back as
    // the states say. The virtual camera's two placeholder pictures, saying `starting` and
    // `connectPhone`, are drawn and given on the worker once a webcam has opened: two 1920 x 1080
    // pictures (16 MiB) are neither drawn before the window's first frame nor kept where no camera
    // device exists.
    void startDevices(const QString& filesBase, const QString& starting, const QString& connectPhone);
    static int removeLeftOverFolders(const QString& base);
    void setFilesBase(const QString& base);
    void setWebcamPlaceholder(int which, const QImage& picture);
    static QImage qrImage(const QString& text, int scale);
    static QString describeStatus(const QString& status, bool hasPhone);
    // The folder name the phone's files are shown under, from a "connected <name>" status: the name
    // made safe as one path component.
    static QString filesFolderName(const QString& status);
    // The library's frame copied into a mapped video frame; invalid when it cannot be mapped.
    static QVideoFrame copyFrame(const velmora_frame& frame);

Q_SIGNALS:
    void statusChanged();
    void statusTextChanged();
    void pairingCodeChanged();
    void phonesChanged();
    void phonesKnownChanged();
    void libraryStateChanged();
    void settingsChanged();
    void connectionChanged();
    void systemStatusChanged();
    void diagnosticsChanged();
    void cameraPanelChanged();
    void micPanelChanged();
    void notificationsChanged();
    void clipboardTextChanged();
    void phoneClipboard(const QString& text, bool sensitive);
    void phoneClipboardImage(const QByteArray& bytes, const QString& mime);
    void pairingFailed(const QString& why);
    void pairingStateChanged();
    void filesFolderChanged();
    void mirrorStateChanged();
    void controlStateChanged();
    void cameraStateChanged();
    void webcamStateChanged();
    void microphoneStateChanged();
    void micStateChanged();
    void notificationPosted(const QVariantMap& notification);
    void notificationRemoved(const QString& id);
    // The answer to setPhoneAddress, once the library has taken or refused the address.
    void phoneAddressAnswered(bool accepted);

protected:
    // One event on the GUI thread (what the library's event callback queues).
    void handle(uint kind, const QString& text, uint code);
    // Tells the library a mirrored picture was handed on; a seam for tests that count them.
    virtual void acknowledgeFrame(quint32 frameId, quint64 captureUs);
    // The library's callbacks, as the host record names them.
    static void onEvent(void* context, const velmora_event* event);
    static void onFrame(void* context, const velmora_frame* frame);
    static void onCameraFrame(void* context, const velmora_frame* frame);
    static void onLog(void* context, char level, const char* line);
    void showLatestFrame();
    void showLatestPreview();
    // Runs work on the worker thread, in the order given; `then` (optional) runs its result on the
    // GUI thread unless this object is gone by then.
    void background(std::function<void()> work);
    velmora_client* libraryHandle() const { return handle_; }

private:
    template <typename T>
    void background(std::function<T()> work, std::function<void(T)> then);
    // A library call on the worker, in order with the others; nothing without a handle.
    void queue(std::function<void(velmora_client*)> call);

    void readSettings();
    void readDiagnostics();
    void readCameraPanel();
    void readMicPanel();
    void readPhoneNames();
    void readHistory(const QString& search);
    // Takes the library's handle once made; the first reads follow.
    void adoptHandle();
    void applySettings(const QVariantMap& settings);
    void mountFiles();
    void filesGone();
    /// The user ended the connection (disconnect or forget): the status and the card say idle.
    void connectionEnded();
    void setWord(QString& member, const QString& value, void (VelmoraClient::*signal)());
    void setPairingState(const QString& state);

    velmora_client* handle_ = nullptr;
    QThreadPool* worker_ = nullptr; // one thread; ends before the handle does
    QAtomicInt queued_;             // work handed to the worker and not begun
    QString status_ = QStringLiteral("idle");
    uint pairingCode_ = 0;
    QStringList phoneNames_;
    bool phonesKnown_ = false;
    QString libraryState_;
    // Start-up's requests made while the library was still starting, for when it has.
    struct StartRequests {
        bool devices = false;
        QString filesBase;
        QString starting;
        QString connectPhone;
        bool connect = false;
    } startRequests_;
    // The placeholder pictures' texts, and whether the library has them; both read and written on
    // the worker only, once set.
    struct Placeholders {
        QString starting;
        QString connectPhone;
        bool given = false;
    };
    std::shared_ptr<Placeholders> placeholders_ = std::make_shared<Placeholders>();
    // On the worker, after a webcam enable answered `result`: gives the placeholders once a webcam
    // has opened.
    static void givePlaceholders(velmora_client* handle, Placeholders& placeholders, int result);
    struct Creation;
    std::shared_ptr<Creation> creation_;
    QString clipboardText_;
    QString pairingState_;
    QString pairingQR_;
    QString filesFolder_;
    bool mounting_ = false;
    bool mirrorStartQueued_ = false;
    QString mirrorState_ = QStringLiteral("idle");
    QString controlState_ = QStringLiteral("unknown");
    QString cameraState_ = QStringLiteral("idle");
    QString webcamState_ = QStringLiteral("off");
    QString microphoneState_ = QStringLiteral("off");
    QVariantMap settings_;
    QVariantMap connection_;
    QVariantMap systemStatus_;
    QVariantMap diagnostics_;
    int notificationsRevision_ = 0;
    NotificationHistoryModel* history_ = nullptr; // a child of this object
    QString micState_ = QStringLiteral("idle");
    QPointer<QVideoSink> videoSink_;
    QPointer<QVideoSink> cameraPreviewSink_;
    QVariantMap cameraPanel_;
    QVariantMap micPanel_;
    QString filesBase_;

    QMutex frameLock_; // guards the six frame members below; held only to move a frame in or out
    QVideoFrame latestPreview_;
    bool previewPending_ = false;
    QVideoFrame latestFrame_;
    quint32 latestFrameId_ = 0;
    quint64 latestCaptureTime_ = 0;
    bool framePending_ = false;
};
