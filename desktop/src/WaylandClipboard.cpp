#include "WaylandClipboard.h"

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QHash>
#include <QMimeData>
#include <QMutex>
#include <QMutexLocker>
#include <QSocketNotifier>
#include <QThread>
#include <QtDebug>

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Offered in this order, and looked for in this order before the picture formats.
const QList<QByteArray>& textFormats() {
    static const QList<QByteArray> formats{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                                           "TEXT"};
    return formats;
}
const QList<QByteArray>& imageFormats() {
    static const QList<QByteArray> formats{"image/png", "image/jpeg"};
    return formats;
}
constexpr char hintFormat[] = "x-kde-passwordManagerHint";
constexpr char hintData[] = "secret";
constexpr qsizetype readChunk = 65'536;

void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// The request and listener names of one protocol flavour, so that one implementation serves both.
#define VELMORA_DATA_CONTROL_FLAVOUR(Flavour, prefix)                                                        \
    struct Flavour {                                                                                         \
        using Manager = prefix##_manager_v1;                                                                 \
        using Device = prefix##_device_v1;                                                                   \
        using Source = prefix##_source_v1;                                                                   \
        using Offer = prefix##_offer_v1;                                                                     \
        using DeviceListener = prefix##_device_v1_listener;                                                  \
        using SourceListener = prefix##_source_v1_listener;                                                  \
        using OfferListener = prefix##_offer_v1_listener;                                                    \
        static const wl_interface* managerInterface() { return &prefix##_manager_v1_interface; }             \
        static Device* device(Manager* manager, wl_seat* seat) {                                             \
            return prefix##_manager_v1_get_data_device(manager, seat);                                       \
        }                                                                                                    \
        static Source* source(Manager* manager) { return prefix##_manager_v1_create_data_source(manager); }  \
        static void select(Device* device, Source* source) {                                                 \
            prefix##_device_v1_set_selection(device, source);                                                \
        }                                                                                                    \
        static void offer(Source* source, const char* mime) { prefix##_source_v1_offer(source, mime); }      \
        static void receive(Offer* offer, const char* mime, int fd) {                                        \
            prefix##_offer_v1_receive(offer, mime, fd);                                                      \
        }                                                                                                    \
        static void listen(Device* device, const DeviceListener* listener, void* data) {                     \
            prefix##_device_v1_add_listener(device, listener, data);                                         \
        }                                                                                                    \
        static void listen(Source* source, const SourceListener* listener, void* data) {                     \
            prefix##_source_v1_add_listener(source, listener, data);                                         \
        }                                                                                                    \
        static void listen(Offer* offer, const OfferListener* listener, void* data) {                        \
            prefix##_offer_v1_add_listener(offer, listener, data);                                           \
        }                                                                                                    \
        static void destroy(Manager* manager) { prefix##_manager_v1_destroy(manager); }                      \
        static void destroy(Device* device) { prefix##_device_v1_destroy(device); }                          \
        static void destroy(Source* source) { prefix##_source_v1_destroy(source); }                          \
        static void destroy(Offer* offer) { prefix##_offer_v1_destroy(offer); }                              \
    };

VELMORA_DATA_CONTROL_FLAVOUR(Ext, ext_data_control)
VELMORA_DATA_CONTROL_FLAVOUR(Wlr, zwlr_data_control)
#undef VELMORA_DATA_CONTROL_FLAVOUR

} // namespace

class WaylandClipboard::Impl {
public:
    virtual ~Impl() = default;
    virtual void attach(WaylandClipboard* owner, QObject* worker) = 0;
    virtual void setText(const QString& text, bool sensitive) = 0;
    virtual void setImage(const QByteArray& bytes, const QString& mime) = 0;

    void setLastText(const QString& text) {
        QMutexLocker lock(&mutex_);
        lastText_ = text;
    }
    QString lastText() const {
        QMutexLocker lock(&mutex_);
        return lastText_;
    }

private:
    mutable QMutex mutex_;
    QString lastText_;
};

namespace {

template <class F>
class DataControl final : public WaylandClipboard::Impl {
public:
    DataControl()
        : marker_(QByteArrayLiteral("application/x-velmora-clipboard-") + QByteArray::number(getpid()) + '-' +
                  QByteArray::number(reinterpret_cast<quintptr>(this), 16)) {}

    DataControl(const DataControl&) = delete;
    DataControl& operator=(const DataControl&) = delete;

    // Connects to the default display and binds the first seat and the flavour's manager after one
    // round trip; false when any of them is missing (the destructor then releases what was made).
    bool connect(const char* managerName) {
        managerName_ = managerName;
        display_ = wl_display_connect(nullptr);
        if (display_ == nullptr) {
            return false;
        }
        registry_ = wl_display_get_registry(display_);
        static constexpr wl_registry_listener registryListener{&DataControl::onGlobal,
                                                               &DataControl::onGlobalRemove};
        wl_registry_add_listener(registry_, &registryListener, this);
        if (wl_display_roundtrip(display_) < 0 || seat_ == nullptr || manager_ == nullptr) {
            return false;
        }
        device_ = F::device(manager_, seat_);
        static constexpr typename F::DeviceListener deviceListener{
            &DataControl::onDataOffer, &DataControl::onSelection, &DataControl::onFinished,
            &DataControl::onPrimarySelection};
        F::listen(device_, &deviceListener, this);
        wl_display_flush(display_);
        return true;
    }

    ~DataControl() override {
        abandonRead();
        for (PendingWrite& write : writes_) {
            delete write.notifier;
            ::close(write.fd);
        }
        writes_.clear();
        for (auto it = offers_.cbegin(); it != offers_.cend(); ++it) {
            F::destroy(it.key());
        }
        offers_.clear();
        if (source_ != nullptr) {
            F::destroy(source_);
        }
        if (device_ != nullptr) {
            F::destroy(device_);
        }
        if (manager_ != nullptr) {
            F::destroy(manager_);
        }
        if (seat_ != nullptr) {
            wl_seat_destroy(seat_);
        }
        if (registry_ != nullptr) {
            wl_registry_destroy(registry_);
        }
        delete displayNotifier_;
        if (display_ != nullptr) {
            wl_display_disconnect(display_);
        }
    }

    void attach(WaylandClipboard* owner, QObject* worker) override {
        owner_ = owner;
        worker_ = worker;
        displayNotifier_ = new QSocketNotifier(wl_display_get_fd(display_), QSocketNotifier::Read, worker_);
        QObject::connect(displayNotifier_, &QSocketNotifier::activated, worker_, [this] {
            if (wl_display_dispatch(display_) < 0) {
                qWarning() << "velmora: the Wayland clipboard connection ended:"
                           << wl_display_get_error(display_);
                displayNotifier_->setEnabled(false);
                return;
            }
            wl_display_flush(display_);
        });
        // Events read during the round trips at creation are already queued; the notifier would not
        // fire for them.
        wl_display_dispatch_pending(display_);
        wl_display_flush(display_);
    }

    void setText(const QString& text, bool sensitive) override {
        QList<QByteArray> formats = textFormats();
        QHash<QByteArray, QByteArray> overrides;
        if (sensitive) {
            formats.append(hintFormat);
            overrides.insert(hintFormat, QByteArray(hintData));
        }
        offer(formats, text.toUtf8(), std::move(overrides));
        setLastText(text);
    }

    void setImage(const QByteArray& bytes, const QString& mime) override {
        offer({mime.toUtf8()}, bytes, {});
        setLastText(QString());
    }

private:
    struct PendingWrite {
        int fd = -1;
        QByteArray bytes;
        qint64 written = 0;
        QSocketNotifier* notifier = nullptr;
    };

    static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto* self = static_cast<DataControl*>(data);
        if (self->seat_ == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (self->manager_ == nullptr && std::strcmp(interface, self->managerName_) == 0) {
            self->manager_ =
                static_cast<typename F::Manager*>(wl_registry_bind(registry, name, F::managerInterface(), 1));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, uint32_t) {}

    // Offering.

    void offer(const QList<QByteArray>& formats, QByteArray data, QHash<QByteArray, QByteArray> overrides) {
        if (device_ == nullptr) {
            return;
        }
        if (source_ != nullptr) {
            F::destroy(source_);
        }
        source_ = F::source(manager_);
        static constexpr
            typename F::SourceListener sourceListener{&DataControl::onSend, &DataControl::onCancelled};
        F::listen(source_, &sourceListener, this);
        for (const QByteArray& format : formats) {
            F::offer(source_, format.constData());
        }
        F::offer(source_, marker_.constData());
        F::select(device_, source_);
        data_ = std::move(data);
        overrides_ = std::move(overrides);
        wl_display_flush(display_);
    }

    static void onSend(void* data, typename F::Source* source, const char* mime, int32_t fd) {
        auto* self = static_cast<DataControl*>(data);
        if (source != self->source_) {
            ::close(fd);
            return;
        }
        const auto override = self->overrides_.constFind(QByteArray(mime));
        PendingWrite write;
        write.fd = fd;
        write.bytes = override != self->overrides_.cend() ? *override : self->data_;
        setNonBlocking(fd);
        write.notifier = new QSocketNotifier(fd, QSocketNotifier::Write, self->worker_);
        QObject::connect(write.notifier, &QSocketNotifier::activated, self->worker_,
                         [self, fd] { self->writeMore(fd); });
        self->writes_.push_back(std::move(write));
    }

    void writeMore(int fd) {
        auto it =
            std::find_if(writes_.begin(), writes_.end(), [fd](const PendingWrite& w) { return w.fd == fd; });
        if (it == writes_.end()) {
            return;
        }
        while (it->written < it->bytes.size()) {
            const ssize_t n =
                ::write(fd, it->bytes.constData() + it->written, size_t(it->bytes.size() - it->written));
            const int error = n < 0 ? errno : 0;
            if (error == EINTR || error == EAGAIN) {
                return;
            }
            if (n <= 0) {
                // A reader that went away early (EPIPE) is usual; anything else is worth a line.
                if (n < 0 && error != EPIPE) {
                    qWarning() << "velmora: a clipboard write failed, errno" << error;
                }
                break; // the transfer ends as if complete
            }
            it->written += n;
        }
        it->notifier->setEnabled(false);
        it->notifier->deleteLater();
        ::close(fd);
        writes_.erase(it);
    }

    static void onCancelled(void* data, typename F::Source* source) {
        auto* self = static_cast<DataControl*>(data);
        F::destroy(source);
        if (source == self->source_) {
            self->source_ = nullptr;
        }
    }

    // Reading.

    static void onDataOffer(void* data, typename F::Device*, typename F::Offer* offer) {
        auto* self = static_cast<DataControl*>(data);
        self->offers_.insert(offer, {});
        static constexpr typename F::OfferListener offerListener{&DataControl::onOfferFormat};
        F::listen(offer, &offerListener, self);
    }

    static void onOfferFormat(void* data, typename F::Offer* offer, const char* mime) {
        auto* self = static_cast<DataControl*>(data);
        const auto it = self->offers_.find(offer);
        if (it != self->offers_.end()) {
            it->append(QByteArray(mime));
        }
    }

    void dropOffer(typename F::Offer* offer) {
        if (offer != nullptr) {
            offers_.remove(offer);
            F::destroy(offer);
        }
    }

    static void onPrimarySelection(void* data, typename F::Device*, typename F::Offer* offer) {
        auto* self = static_cast<DataControl*>(data);
        if (self->primary_ != offer) {
            self->dropOffer(self->primary_);
        }
        self->primary_ = offer;
    }

    static void onSelection(void* data, typename F::Device*, typename F::Offer* offer) {
        auto* self = static_cast<DataControl*>(data);
        if (self->selection_ != nullptr && self->selection_ != offer) {
            self->dropOffer(self->selection_);
        }
        self->selection_ = offer;
        // What the clipboard held before we started is not the user's new copy.
        const bool silent = self->firstSelection_;
        self->firstSelection_ = false;
        self->abandonRead();
        if (offer == nullptr) {
            return;
        }
        const QList<QByteArray> formats = self->offers_.value(offer);
        QStringList names;
        for (const QByteArray& format : formats) {
            names.append(QString::fromUtf8(format));
        }
        if (formats.contains(self->marker_) || isConcealed(names)) {
            return;
        }
        for (const QByteArray& wanted : textFormats() + imageFormats()) {
            if (formats.contains(wanted)) {
                self->startRead(offer, wanted, silent);
                return;
            }
        }
    }

    void startRead(typename F::Offer* offer, const QByteArray& format, bool silent) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            const int error = errno;
            qWarning() << "velmora: no pipe for a clipboard read, errno" << error;
            return;
        }
        setNonBlocking(fds[0]);
        F::receive(offer, format.constData(), fds[1]);
        ::close(fds[1]);
        wl_display_flush(display_);
        readFd_ = fds[0];
        readFormat_ = QString::fromLatin1(format);
        readSilent_ = silent;
        readBuffer_.clear();
        readNotifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, worker_);
        QObject::connect(readNotifier_, &QSocketNotifier::activated, worker_, [this] { readMore(); });
    }

    void stopReading() {
        if (readNotifier_ != nullptr) {
            readNotifier_->setEnabled(false);
            readNotifier_->deleteLater();
            readNotifier_ = nullptr;
        }
        if (readFd_ >= 0) {
            ::close(readFd_);
            readFd_ = -1;
        }
    }

    void abandonRead() {
        stopReading();
        readBuffer_.clear();
    }

    void readMore() {
        char chunk[readChunk];
        for (;;) {
            const ssize_t n = ::read(readFd_, chunk, sizeof chunk);
            if (n > 0) {
                readBuffer_.append(chunk, n);
                if (readBuffer_.size() > WaylandClipboard::readLimit) {
                    qInfo() << "velmora: a desktop copy larger than" << WaylandClipboard::readLimit
                            << "bytes was dropped";
                    abandonRead();
                    return;
                }
                continue;
            }
            const int error = n < 0 ? errno : 0;
            if (error == EINTR || error == EAGAIN) {
                return;
            }
            if (n < 0) {
                qWarning() << "velmora: a clipboard read ended early, errno" << error;
            }
            break; // end of the data, or an error: what arrived is the copy
        }
        stopReading();
        const QByteArray bytes = std::exchange(readBuffer_, QByteArray());
        WaylandClipboard* owner = owner_;
        if (readFormat_.startsWith(QLatin1String("image/"))) {
            setLastText(QString());
            if (!readSilent_ && !bytes.isEmpty()) {
                QMetaObject::invokeMethod(
                    owner, [owner, bytes, mime = readFormat_] { Q_EMIT owner->imageChanged(bytes, mime); },
                    Qt::QueuedConnection);
            }
            return;
        }
        const QString text = QString::fromUtf8(bytes);
        setLastText(text);
        if (!readSilent_) {
            QMetaObject::invokeMethod(
                owner, [owner, text] { Q_EMIT owner->changed(text); }, Qt::QueuedConnection);
        }
    }

    static void onFinished(void* data, typename F::Device*) {
        auto* self = static_cast<DataControl*>(data);
        qWarning() << "velmora: the compositor ended clipboard access";
        F::destroy(self->device_);
        self->device_ = nullptr;
    }

    const char* managerName_ = nullptr;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    typename F::Manager* manager_ = nullptr;
    typename F::Device* device_ = nullptr;
    QSocketNotifier* displayNotifier_ = nullptr;

    QHash<typename F::Offer*, QList<QByteArray>> offers_;
    typename F::Offer* selection_ = nullptr;
    typename F::Offer* primary_ = nullptr;
    bool firstSelection_ = true;

    typename F::Source* source_ = nullptr;
    QByteArray data_;
    QHash<QByteArray, QByteArray> overrides_;
    std::vector<PendingWrite> writes_;

    int readFd_ = -1;
    QString readFormat_;
    bool readSilent_ = false;
    QByteArray readBuffer_;
    QSocketNotifier* readNotifier_ = nullptr;

    WaylandClipboard* owner_ = nullptr;
    QObject* worker_ = nullptr;
    const QByteArray marker_;
};

template <class F>
std::unique_ptr<WaylandClipboard::Impl> connectDataControl(const char* managerName) {
    auto bridge = std::make_unique<DataControl<F>>();
    if (!bridge->connect(managerName)) {
        return nullptr;
    }
    return bridge;
}

} // namespace

QStringList WaylandClipboard::globals() {
    QStringList names;
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return names;
    }
    wl_registry* registry = wl_display_get_registry(display);
    static constexpr wl_registry_listener listener{
        [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
            static_cast<QStringList*>(data)->append(QString::fromLatin1(interface));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, &names);
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return names;
}

std::unique_ptr<WaylandClipboard> WaylandClipboard::create(ClipboardRoute route, QObject* parent) {
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<Impl> impl;
    switch (route) {
    case ClipboardRoute::ExtDataControl:
        impl = connectDataControl<Ext>("ext_data_control_manager_v1");
        break;
    case ClipboardRoute::WlrDataControl:
        impl = connectDataControl<Wlr>("zwlr_data_control_manager_v1");
        break;
    case ClipboardRoute::X11:
    case ClipboardRoute::XWayland:
    case ClipboardRoute::FocusedOnly:
        break;
    }
    if (!impl) {
        return nullptr;
    }
    return std::unique_ptr<WaylandClipboard>(new WaylandClipboard(std::move(impl), parent));
}

WaylandClipboard::WaylandClipboard(std::unique_ptr<Impl> impl, QObject* parent)
    : QObject(parent), impl_(std::move(impl)), thread_(new QThread), worker_(new QObject) {
    thread_->setObjectName(QStringLiteral("velmora-clipboard"));
    thread_->start();
    worker_->moveToThread(thread_);
    QMetaObject::invokeMethod(
        worker_, [this] { impl_->attach(this, worker_); }, Qt::BlockingQueuedConnection);
}

WaylandClipboard::~WaylandClipboard() {
    // The worker cannot be deleted inside a call it is the context of; it goes with the thread's
    // deferred deletions when the thread ends, after every Wayland object is gone.
    QMetaObject::invokeMethod(
        worker_,
        [this] {
            impl_.reset();
            worker_->deleteLater();
        },
        Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete thread_;
}

void WaylandClipboard::setText(const QString& text, bool sensitive) {
    impl_->setLastText(text);
    QMetaObject::invokeMethod(
        worker_, [impl = impl_.get(), text, sensitive] { impl->setText(text, sensitive); },
        Qt::QueuedConnection);
}

void WaylandClipboard::setImage(const QByteArray& bytes, const QString& mime) {
    impl_->setLastText(QString());
    QMetaObject::invokeMethod(
        worker_, [impl = impl_.get(), bytes, mime] { impl->setImage(bytes, mime); }, Qt::QueuedConnection);
}

QString WaylandClipboard::text() const {
    return impl_->lastText();
}

bool isConcealed(const QStringList& formats) {
    static const QStringList markers{QStringLiteral("x-kde-passwordManagerHint"),
                                     QStringLiteral("ExcludeClipboardContentFromMonitorProcessing"),
                                     QStringLiteral("Clipboard Viewer Ignore")};
    for (const QString& format : formats) {
        for (const QString& marker : markers) {
            if (format == marker || format.contains(QLatin1Char('"') + marker + QLatin1Char('"'))) {
                return true;
            }
        }
    }
    return false;
}

QMimeData* phoneTextData(const QString& text, bool sensitive) {
    auto* data = new QMimeData;
    data->setText(text);
    if (sensitive) {
        data->setData(QString::fromLatin1(hintFormat), QByteArray(hintData));
    }
    return data;
}
