#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// A desktop notification server for tests: owns org.freedesktop.Notifications on the connection
// it is given (a private bus's), records every call, and answers as the test says. Each Notify is
// answered with a server id at once, or held until the test answers it, refused as "too many", or
// failed; GetCapabilities can be held too. The test emits the server's signals through it.
class FakeNotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    enum class Answer { Reply, Hold, Refuse, Fail };

    struct Notification {
        QString app;
        uint replacesId = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        uint serverId = 0; // the id it was (or will be) answered with
    };

    explicit FakeNotificationServer(const QDBusConnection& bus, QObject* parent = nullptr);
    ~FakeNotificationServer() override;

    // Owns the name and serves the object; false when either fails.
    bool start();

    // What GetCapabilities answers; whether it waits for answerCapabilities().
    void setCapabilities(const QStringList& capabilities) { capabilities_ = capabilities; }
    void setHoldCapabilities(bool hold) { holdCapabilities_ = hold; }
    void answerCapabilities();
    int capabilityRequests() const { return capabilityRequests_; }

    // How the next Notify calls are answered, one entry each; Reply once the list is used up.
    void setAnswers(const QList<Answer>& answers) { answers_ = answers; }
    // Answers the oldest held Notify call as given (Hold is not an answer here).
    void answerHeld(Answer answer);
    int heldCount() const { return held_.size(); }

    const QList<Notification>& notifications() const { return notifications_; }
    const QList<uint>& closed() const { return closed_; }

    // The server's signals, sent from its own connection.
    void emitActionInvoked(uint serverId, const QString& key);
    void emitReplied(uint serverId, const QString& text);
    void emitClosed(uint serverId, uint reason);

    // The same signals as another process on the bus would forge them, from the connection given.
    static void emitActionInvokedFrom(QDBusConnection& bus, uint serverId, const QString& key);
    static void emitRepliedFrom(QDBusConnection& bus, uint serverId, const QString& text);
    static void emitClosedFrom(QDBusConnection& bus, uint serverId, uint reason);

    static const QString refusal;
    static const QString failure;

public Q_SLOTS:
    QStringList GetCapabilities();
    uint Notify(const QString& app, uint replacesId, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

private:
    struct HeldCall {
        QDBusMessage call;
        uint serverId;
    };
    void answer(const QDBusMessage& call, uint serverId, Answer how);

    QDBusConnection bus_;
    bool started_ = false;
    QStringList capabilities_;
    bool holdCapabilities_ = false;
    int capabilityRequests_ = 0;
    QList<QDBusMessage> heldCapabilityCalls_;
    QList<Answer> answers_;
    QList<HeldCall> held_;
    QList<Notification> notifications_;
    QList<uint> closed_;
    uint nextId_ = 1;
};

// A round trip to the notification service over the connection given: once it returns, every call
// sent earlier on that connection has reached the server. False when the guard ran out.
bool syncWithServer(QDBusConnection& bus);

// Counts the NotificationClosed signals that reach a connection from any sender. Connected after
// the object under test, it tells when that object has had its chance to see a signal it must
// ignore.
class ClosedSignalProbe : public QObject {
    Q_OBJECT
public:
    explicit ClosedSignalProbe(QDBusConnection& bus);
    int count() const { return count_; }

private Q_SLOTS:
    void onClosed(uint serverId, uint reason);

private:
    int count_ = 0;
};
