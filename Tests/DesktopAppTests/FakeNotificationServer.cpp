/*
 * Plays the desktop's notification service on a D-Bus connection, under the control of a test.
 * After start() has claimed the name and exported the slots, Notify records each call and takes
 * the next scripted answer: reply, error or hold. Held calls wait with their message and id until
 * the test answers them, and the emit methods send the signals a user's action would cause. The
 * helpers at the end let a test wait for a round trip to the server and count closing signals.
 */
#include "FakeNotificationServer.h"

#include "PrivateBus.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

void sendSignal(QDBusConnection& bus, const QString& name, const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal(path, service, name);
    signal.setArguments(arguments);
    bus.send(signal);
}
} // namespace

// D-Bus error names, sent for Answer::Refuse and Answer::Fail, so a client can tell the two apart
// by name.
const QString FakeNotificationServer::refusal =
    QStringLiteral("org.freedesktop.Notifications.Error.ExcessNotificationGeneration");
const QString FakeNotificationServer::failure = QStringLiteral("org.freedesktop.DBus.Error.Failed");

FakeNotificationServer::FakeNotificationServer(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {}

// Only a server whose start() succeeded has a path and name to give back.
FakeNotificationServer::~FakeNotificationServer() {
    if (!started_) return;
    bus_.unregisterObject(path);
    bus_.unregisterService(service);
}

bool FakeNotificationServer::start() {
    // Without queueing: with the name already owned elsewhere the start fails at once.
    const auto reply = bus_.interface()->registerService(service, QDBusConnectionInterface::DontQueueService,
                                                         QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) return false;
    started_ = bus_.registerObject(path, this, QDBusConnection::ExportAllSlots);
    return started_;
}

QStringList FakeNotificationServer::GetCapabilities() {
    ++capabilityRequests_;
    if (holdCapabilities_) {
        // With a delayed reply Qt sends nothing when the slot returns, so the empty list below
        // never reaches the caller. The stored message is what the later reply is made from.
        setDelayedReply(true);
        heldCapabilityCalls_.append(message());
        return {};
    }
    return capabilities_;
}

void FakeNotificationServer::answerCapabilities() {
    // The exchange empties the list before anything is sent, so each held call is answered once.
    // Later calls get their answer at once, as holding ends here.
    for (const QDBusMessage& call : std::exchange(heldCapabilityCalls_, {}))
        bus_.send(call.createReply(QVariant(capabilities_)));
    holdCapabilities_ = false;
}

uint FakeNotificationServer::Notify(const QString& app, uint replacesId, const QString& icon,
                                    const QString& summary, const QString& body, const QStringList& actions,
                                    const QVariantMap& hints, int expireTimeout) {
    // A replacement keeps its id and uses up no new one: with nextId_ at 7, replacing 3 returns 3,
    // and the next new notification gets 7.
    const uint serverId = replacesId != 0 ? replacesId : nextId_++;
    // Recorded before the answer is chosen, so refused, failed and held calls are listed too.
    notifications_.append({app, replacesId, icon, summary, body, actions, hints, expireTimeout, serverId});
    // Scripted answers are used up in order, one per call; once they run out, calls succeed.
    const Answer how = answers_.isEmpty() ? Answer::Reply : answers_.takeFirst();
    if (how == Answer::Reply) return serverId;
    setDelayedReply(true);
    if (how == Answer::Hold)
        held_.append({message(), serverId});
    else
        answer(message(), serverId, how);
    return 0;
}

// Answers the oldest held call first and does nothing when none is held.
void FakeNotificationServer::answerHeld(Answer how) {
    if (held_.isEmpty()) return;
    const HeldCall call = held_.takeFirst();
    answer(call.call, call.serverId, how);
}

void FakeNotificationServer::answer(const QDBusMessage& call, uint serverId, Answer how) {
    switch (how) {
    case Answer::Reply:
    // A held call is already being answered here, so Hold counts as success and does not hold it
    // again.
    case Answer::Hold:
        bus_.send(call.createReply(QVariant::fromValue(serverId)));
        break;
    case Answer::Refuse:
        bus_.send(call.createErrorReply(refusal, QStringLiteral("too many notifications")));
        break;
    case Answer::Fail:
        bus_.send(call.createErrorReply(failure, QStringLiteral("failed")));
        break;
    }
}

// Only records the id. No NotificationClosed signal follows until the test sends one with
// emitClosed.
void FakeNotificationServer::CloseNotification(uint id) {
    closed_.append(id);
}

QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version,
                                                     QString& specVersion) {
    vendor = QStringLiteral("Velmora tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake");
}

void FakeNotificationServer::emitActionInvoked(uint serverId, const QString& key) {
    emitActionInvokedFrom(bus_, serverId, key);
}
void FakeNotificationServer::emitReplied(uint serverId, const QString& text) {
    emitRepliedFrom(bus_, serverId, text);
}
void FakeNotificationServer::emitClosed(uint serverId, uint reason) {
    emitClosedFrom(bus_, serverId, reason);
}

// The From variants send on the connection they are given, so the signal carries that connection's
// bus name as its sender, which need not be the server's.
void FakeNotificationServer::emitActionInvokedFrom(QDBusConnection& bus, uint serverId, const QString& key) {
    sendSignal(bus, QStringLiteral("ActionInvoked"), {QVariant::fromValue(serverId), key});
}
void FakeNotificationServer::emitRepliedFrom(QDBusConnection& bus, uint serverId, const QString& text) {
    sendSignal(bus, QStringLiteral("NotificationReplied"), {QVariant::fromValue(serverId), text});
}
void FakeNotificationServer::emitClosedFrom(QDBusConnection& bus, uint serverId, uint reason) {
    // Both values stay unsigned, giving the signature that the probe's onClosed(uint, uint) slot
    // matches.
    sendSignal(bus, QStringLiteral("NotificationClosed"),
               {QVariant::fromValue(serverId), QVariant::fromValue(reason)});
}

// D-Bus keeps the order of messages between two connections, so calls sent earlier on this bus
// reach the server before this one. The reply's contents are not looked at, and an error reply
// also ends the wait.
bool syncWithServer(QDBusConnection& bus) {
    // The watcher's signal is what wakes the waiting loop.
    QDBusPendingCallWatcher call(bus.asyncCall(
        QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetServerInformation"))));
    bool finished = false;
    QObject::connect(&call, &QDBusPendingCallWatcher::finished, [&finished] { finished = true; });
    return waitUntil([&] { return finished; });
}

// The empty service name matches any sender, so signals sent from other connections are counted
// too.
ClosedSignalProbe::ClosedSignalProbe(QDBusConnection& bus) {
    bus.connect(QString(), path, service, QStringLiteral("NotificationClosed"), this,
                SLOT(onClosed(uint, uint)));
}

void ClosedSignalProbe::onClosed(uint, uint) {
    ++count_;
}
