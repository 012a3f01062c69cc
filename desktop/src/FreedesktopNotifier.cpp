#include "FreedesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUrl>
#include <QtDebug>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");
const QString refusal = QStringLiteral("org.freedesktop.Notifications.Error.ExcessNotificationGeneration");

QString idOf(const QVariantMap& notification) {
    return notification.value(QStringLiteral("id")).toString();
}

// Keeps one map per id in a list: an older one of the same id is replaced by appending the newer.
void appendNewest(QList<QVariantMap>& list, const QVariantMap& notification) {
    const QString id = idOf(notification);
    list.removeIf([&](const QVariantMap& other) { return idOf(other) == id; });
    list.append(notification);
}

void removeId(QList<QVariantMap>& list, const QString& id) {
    list.removeIf([&](const QVariantMap& other) { return idOf(other) == id; });
}

} // namespace

FreedesktopNotifier::FreedesktopNotifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {
    holdTimer_.setSingleShot(true);
    holdTimer_.setInterval(1000);
    connect(&holdTimer_, &QTimer::timeout, this, &FreedesktopNotifier::endHold);

    // Subscribed with the service name, not for any sender: QtDBus then delivers only the signals
    // sent by the name's current owner, and follows the name to a new owner when the server
    // restarts.
    bus_.connect(service, objectPath, interfaceName, QStringLiteral("ActionInvoked"), QStringLiteral("us"),
                 this, SLOT(onActionInvoked(uint, QString)));
    bus_.connect(service, objectPath, interfaceName, QStringLiteral("NotificationReplied"),
                 QStringLiteral("us"), this, SLOT(onReplied(uint, QString)));
    bus_.connect(service, objectPath, interfaceName, QStringLiteral("NotificationClosed"),
                 QStringLiteral("uu"), this, SLOT(onClosed(uint, uint)));

    const QDBusMessage request =
        QDBusMessage::createMethodCall(service, objectPath, interfaceName, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(request), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &FreedesktopNotifier::onCapabilities);
}

FreedesktopNotifier::~FreedesktopNotifier() = default;

void FreedesktopNotifier::onCapabilities(QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<QStringList> reply = *call;
    if (reply.isError()) {
        qWarning().noquote() << "velmora: no desktop notification service:" << reply.error().name();
        capabilities_.clear();
    } else {
        capabilities_ = reply.value();
    }
    ready_ = true;
    const QList<QVariantMap> pending = std::exchange(waiting_, {});
    for (const QVariantMap& notification : pending)
        notify(notification);
}

void FreedesktopNotifier::show(const QVariantMap& notification) {
    const QString id = idOf(notification);
    if (id.isEmpty()) return;
    closeWhenDone_.remove(id); // a new post cancels a pending close
    if (!ready_) {
        appendNewest(waiting_, notification);
        return;
    }
    if (inFlight_.contains(id)) {
        queued_.insert(id, notification);
        return;
    }
    if (holding_)
        hold(notification);
    else
        notify(notification);
}

void FreedesktopNotifier::hold(const QVariantMap& notification) {
    appendNewest(held_, notification);
    if (!holding_) {
        holding_ = true;
        holdTimer_.start();
    }
}

void FreedesktopNotifier::endHold() {
    holding_ = false;
    const QList<QVariantMap> pending = std::exchange(held_, {});
    for (const QVariantMap& notification : pending)
        show(notification);
}

void FreedesktopNotifier::notify(const QVariantMap& notification) {
    const QString id = idOf(notification);
    const bool silent = notification.value(QStringLiteral("silent")).toBool();
    QString body = notification.value(QStringLiteral("body")).toString();
    if (capabilities_.contains(QStringLiteral("body-markup"))) body = body.toHtmlEscaped();

    QStringList actions{QStringLiteral("default"), tr("Open")};
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(silent ? 0 : 1)));
    if (silent) hints.insert(QStringLiteral("suppress-sound"), true);

    inlineReplyIndex_.remove(id);
    replyLabels_.remove(id);
    acted_.remove(id);
    const bool canReplyInline = capabilities_.contains(QStringLiteral("inline-reply"));
    for (const QVariant& entry : notification.value(QStringLiteral("actions")).toList()) {
        const QVariantMap action = entry.toMap();
        const int index = action.value(QStringLiteral("index")).toInt();
        const QString title = action.value(QStringLiteral("title")).toString();
        const QString reply = action.value(QStringLiteral("reply")).toString();
        // Servers offer one inline reply field per notification: the first reply action gets it,
        // further ones become buttons that ask the window for the text.
        if (!reply.isEmpty() && canReplyInline && !inlineReplyIndex_.contains(id)) {
            actions << QStringLiteral("inline-reply") << title;
            hints.insert(QStringLiteral("x-kde-reply-placeholder-text"), reply);
            hints.insert(QStringLiteral("x-kde-reply-submit-button-text"), tr("Send"));
            inlineReplyIndex_.insert(id, index);
        } else {
            actions << QStringLiteral("a:%1").arg(index) << title;
            if (!reply.isEmpty()) replyLabels_[id].insert(index, reply);
        }
    }

    inFlight_.insert(id);
    const QString iconPath = notification.value(QStringLiteral("icon")).toString();
    const QString icon = iconPath.isEmpty() ? QStringLiteral("phone")
                                            : QUrl::fromLocalFile(iconPath).toString(QUrl::FullyEncoded);

    QDBusMessage call =
        QDBusMessage::createMethodCall(service, objectPath, interfaceName, QStringLiteral("Notify"));
    call << notification.value(QStringLiteral("app")).toString() << idToServer_.value(id, 0u) << icon
         << notification.value(QStringLiteral("title")).toString() << body << actions << hints << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, id, notification](QDBusPendingCallWatcher* done) { onNotifyReply(done, id, notification); });
}

void FreedesktopNotifier::onNotifyReply(QDBusPendingCallWatcher* call, const QString& id,
                                        const QVariantMap& sent) {
    call->deleteLater();
    const QDBusPendingReply<uint> reply = *call;
    inFlight_.remove(id);
    // A refusal holds the newest post of the id for the pause; otherwise the newest waiting post
    // is sent now. A close asked for while the call was out wins over both.
    const bool refused = reply.isError() && reply.error().name() == refusal;
    if (reply.isError() && !refused) {
        qWarning().noquote() << "velmora: notification not shown:" << reply.error().name();
    } else if (!refused) {
        const uint serverId = reply.value();
        const uint previous = idToServer_.value(id, 0u);
        if (previous != 0 && previous != serverId) serverToId_.remove(previous);
        idToServer_.insert(id, serverId);
        serverToId_.insert(serverId, id);
    }
    if (closeWhenDone_.remove(id)) {
        close(id);
        return;
    }
    const auto newer = queued_.find(id);
    if (newer != queued_.end()) {
        const QVariantMap notification = newer.value();
        queued_.erase(newer);
        refused ? hold(notification) : show(notification);
    } else if (refused) {
        hold(sent);
    }
}

void FreedesktopNotifier::close(const QString& id) {
    removeId(waiting_, id);
    removeId(held_, id);
    queued_.remove(id);
    if (inFlight_.contains(id)) {
        closeWhenDone_.insert(id);
        return;
    }
    const uint serverId = dropMapping(id);
    if (serverId != 0) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, interfaceName,
                                                           QStringLiteral("CloseNotification"));
        call << serverId;
        bus_.asyncCall(call); // the answer is not awaited
    }
}

void FreedesktopNotifier::forget(const QString& id) {
    dropMapping(id);
}

uint FreedesktopNotifier::dropMapping(const QString& id) {
    const uint serverId = idToServer_.take(id);
    serverToId_.remove(serverId);
    inlineReplyIndex_.remove(id);
    replyLabels_.remove(id);
    acted_.remove(id);
    return serverId;
}

void FreedesktopNotifier::reply(QString id, int index, QString text) {
    Q_EMIT replied(id, index, text);
}

void FreedesktopNotifier::onActionInvoked(uint serverId, const QString& key) {
    const auto known = serverToId_.constFind(serverId);
    if (known == serverToId_.constEnd()) return;
    const QString id = known.value();
    acted_.insert(id);
    if (key == QStringLiteral("default")) {
        Q_EMIT clicked(id);
    } else if (key.startsWith(QStringLiteral("a:"))) {
        const int index = key.mid(2).toInt(); // 0 when it does not read
        const QHash<int, QString> labels = replyLabels_.value(id);
        const auto label = labels.constFind(index);
        if (label != labels.constEnd())
            Q_EMIT replyWanted(id, index, label.value());
        else
            Q_EMIT actionChosen(id, index);
    }
}

void FreedesktopNotifier::onReplied(uint serverId, const QString& text) {
    const auto known = serverToId_.constFind(serverId);
    if (known == serverToId_.constEnd()) return;
    const QString id = known.value();
    const auto index = inlineReplyIndex_.constFind(id);
    if (index == inlineReplyIndex_.constEnd()) return;
    acted_.insert(id);
    Q_EMIT replied(id, index.value(), text);
}

void FreedesktopNotifier::onClosed(uint serverId, uint reason) {
    const auto known = serverToId_.constFind(serverId);
    if (known == serverToId_.constEnd()) return;
    const QString id = known.value();
    const bool hadActed = acted_.contains(id);
    dropMapping(id);
    constexpr uint dismissedByUser = 2;
    if (reason == dismissedByUser && !hadActed) Q_EMIT dismissed(id);
}
