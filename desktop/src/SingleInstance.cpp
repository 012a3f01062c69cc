/*
 * Decides whether this process may run by trying to take a name on the session bus. claim() either
 * takes the name and exports this object, or calls Activate on the present holder, which emits
 * activated() there. The flags it sets tell the destructor what to give back.
 */
#include "SingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QtDebug>

namespace {
// Must match the D-Bus interface declared in the header's class info, or the Activate call would
// not find the holder's slot.
const QString interfaceName = QStringLiteral("app.velmora.Desktop");
constexpr int activateTimeoutMs = 2000;
} // namespace

SingleInstance::SingleInstance(const QDBusConnection& bus, const QString& name, QObject* parent)
    : QObject(parent), bus_(bus), name_(name) {}

SingleInstance::~SingleInstance() {
    if (registered_) bus_.unregisterObject(QStringLiteral("/"));
    if (ownsName_ && bus_.interface() != nullptr) bus_.interface()->unregisterService(name_);
}

bool SingleInstance::claim() {
    if (ownsName_) return true;
    QDBusConnectionInterface* daemon = bus_.isConnected() ? bus_.interface() : nullptr;
    if (daemon == nullptr) {
        qWarning().noquote() << "velmora: no session bus, running without the single-instance guard";
        return true;
    }
    // DontQueueService makes a taken name fail at once instead of leaving this process in line for
    // it.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = daemon->registerService(
        name_, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        const QDBusMessage activate = QDBusMessage::createMethodCall(
            name_, QStringLiteral("/"), interfaceName, QStringLiteral("Activate"));
        const QDBusMessage answer = bus_.call(activate, QDBus::Block, activateTimeoutMs);
        if (answer.type() == QDBusMessage::ErrorMessage)
            qWarning().noquote() << "velmora: the running instance did not answer:" << answer.errorName();
        return false;
    }
    ownsName_ = true;
    registered_ = bus_.registerObject(QStringLiteral("/"), this, QDBusConnection::ExportScriptableSlots);
    // A failed export still returns true, because the name is already held.
    if (!registered_) qWarning().noquote() << "velmora: single-instance object not registered";
    return true;
}

void SingleInstance::Activate() {
    Q_EMIT activated();
}
