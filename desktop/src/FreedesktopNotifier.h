#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

class QDBusPendingCallWatcher;

// Shows the phone's notifications as the desktop's own through the freedesktop notification service
// and maps what the user does there (click, action, inline reply, dismissal) back to the phone's
// notification id.
//
// GUI thread only. Every D-Bus call is asynchronous; replies and the server's signals arrive through
// the event loop. Per phone id there is at most one Notify call in flight: a newer post while it is
// in flight is queued (only the newest is kept) and sent as an update once the server's id is known;
// a removal while in flight closes the notification as soon as that id arrives.
//
// When the server refuses for sending too many, notifications are held for a pause (one second)
// and then shown together, one per id, the newest.
//
// The server's signals are accepted only from the current owner of the service name: any other
// process on the session bus could otherwise forge a reply or an action that the phone would carry
// out.
class FreedesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit FreedesktopNotifier(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                                 QObject* parent = nullptr);
    ~FreedesktopNotifier() override;

    // Shows or updates one notification: a map with "id", "app", "title", "body", "icon", "silent"
    // and "actions" (maps of "index", "title", "reply"). An empty id is ignored.
    void show(const QVariantMap& notification);
    // Withdraws one notification.
    void close(const QString& id);
    // Drops an id's server mapping and its reply and action records, without any D-Bus call.
    void forget(const QString& id);

    // A reply typed in the window's own dialog.
    Q_INVOKABLE void reply(QString id, int index, QString text);

    // The pause after a refusal, 1000 ms. Changing it while a pause runs restarts that pause with
    // the new length.
    int holdInterval() const { return holdTimer_.interval(); }
    void setHoldInterval(int ms) { holdTimer_.setInterval(ms); }

Q_SIGNALS:
    void actionChosen(QString id, int index);
    void replied(QString id, int index, QString text);
    void replyWanted(QString id, int index, QString label);
    void clicked(QString id);
    void dismissed(QString id);

private Q_SLOTS:
    void onActionInvoked(uint serverId, const QString& key);
    void onReplied(uint serverId, const QString& text);
    void onClosed(uint serverId, uint reason);

private:
    void onCapabilities(QDBusPendingCallWatcher* call);
    void hold(const QVariantMap& notification);
    void endHold();
    void notify(const QVariantMap& notification);
    void onNotifyReply(QDBusPendingCallWatcher* call, const QString& id, const QVariantMap& sent);
    // Drops the server mapping and the per-notification records of id; the server id it had, or 0.
    uint dropMapping(const QString& id);

    QDBusConnection bus_;
    bool ready_ = false;
    QStringList capabilities_;
    QList<QVariantMap> waiting_;
    QHash<QString, uint> idToServer_;
    QHash<uint, QString> serverToId_;
    QSet<QString> inFlight_;
    QHash<QString, QVariantMap> queued_;
    QSet<QString> closeWhenDone_;
    QHash<QString, int> inlineReplyIndex_;
    QHash<QString, QHash<int, QString>> replyLabels_;
    QSet<QString> acted_;
    bool holding_ = false;
    QList<QVariantMap> held_;
    QTimer holdTimer_;
};
