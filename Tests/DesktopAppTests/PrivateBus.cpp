/*
 * Runs a throwaway D-Bus daemon for tests and waits on conditions while the Qt event loop turns.
 * The constructor writes a configuration into a temporary folder, starts the daemon on it and
 * reads back the address that `connect` then uses. Each failed step stores its reason in
 * `failure_` and returns early, leaving `address_` empty. The destructor drops the connections
 * handed out, then stops the daemon.
 */
#include "PrivateBus.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace {

// A session bus configuration without service folders, so nothing is ever activated.
const char* const config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

PrivateBus::PrivateBus() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) {
        failure_ = QStringLiteral("dbus-daemon is not installed");
        return;
    }
    if (!dir_.isValid()) {
        failure_ = QStringLiteral("no temporary folder for the bus");
        return;
    }
    QFile file(dir_.filePath(QStringLiteral("bus.conf")));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QString::fromLatin1(config).arg(dir_.filePath(QStringLiteral("bus"))).toUtf8()) < 0) {
        failure_ = QStringLiteral("cannot write the bus configuration");
        return;
    }
    // Closing flushes the buffered text, so the daemon started next reads a complete file.
    file.close();
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // `--nofork` keeps the daemon as the direct child, so the destructor's terminate reaches it;
    // the address goes to standard output, the channel read below.
    daemon_.start(program, {QStringLiteral("--config-file=") + file.fileName(), QStringLiteral("--nofork"),
                            QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(10000)) {
        failure_ = QStringLiteral("dbus-daemon did not start: ") + daemon_.errorString();
        return;
    }
    // The daemon prints its address once it listens.
    while (!daemon_.canReadLine()) {
        // The ten seconds apply to each wait, not to the whole loop; a daemon that exits early
        // also ends up here.
        if (!daemon_.waitForReadyRead(10000)) {
            failure_ = QStringLiteral("dbus-daemon printed no address");
            return;
        }
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    for (const QString& name : std::as_const(connections_))
        QDBusConnection::disconnectFromBus(name);
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(10000)) daemon_.kill();
        // Collects the process after a kill; if it has already finished, this returns at once.
        daemon_.waitForFinished(10000);
    }
}

QDBusConnection PrivateBus::connect() {
    // Shared by all instances, because Qt returns the existing connection when a name is reused.
    static std::atomic<int> counter{0};
    const QString name = QStringLiteral("velmora-test-bus-%1").arg(++counter);
    connections_.append(name);
    return QDBusConnection::connectToBus(address_, name);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    const QDeadlineTimer deadline(guard, Qt::PreciseTimer);
    // Wakes the loop at the deadline even when nothing else happens; a timer may fire a little early,
    // so it is armed again for what is left.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!done()) {
        // Checked after `done`, so a zero guard still succeeds if the condition already holds.
        if (deadline.hasExpired()) return false;
        if (!wake.isActive()) wake.start(std::max<qint64>(1, deadline.remainingTime()));
        // Sleeps until an event arrives, so a change made without one is noticed only at the next
        // wake-up.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}
