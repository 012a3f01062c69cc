#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>

// A dbus-daemon of the test's own, with nothing to activate: a name is owned only by what the test
// starts, and a call to an absent service fails at once. Stopped (and every connection the test
// opened to it closed) when the object goes.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon runs; otherwise why it could not start (the test then skips).
    QString failure() const { return failure_; }
    QString address() const { return address_; }

    // A new bus connection of this process (its own unique name).
    QDBusConnection connect();

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
    QString failure_;
    QStringList connections_;
};

// Runs the event loop until done() holds; false when the hang guard ran out first. Tests wait on
// what they expect to happen, never for a time: the guard only ends a test that would hang.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = std::chrono::seconds(20));
