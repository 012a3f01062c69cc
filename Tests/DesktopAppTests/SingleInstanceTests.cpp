// One instance per login session, on a private bus: the guard holds its name while it lives, and a
// second start of the real program asks the holder to come to the front and ends with status 0.
#include "PrivateBus.h"
#include "SingleInstance.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The last test reaches the real program only if that program claims this same name.
const QString name = QStringLiteral("app.velmora.Desktop");

// The program next to the tests in the build folder, or where VELMORA_DESKTOP says.
QString desktopProgram() {
    // The variable wins over the default, which starts from the test binary's folder and so does
    // not depend on the working directory.
    const QString given = qEnvironmentVariable("VELMORA_DESKTOP");
    if (!given.isEmpty()) return given;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../../desktop/velmora-desktop");
}

TEST(SingleInstanceTest, HoldsItsNameWhileItLivesAndGivesItUpAfter) {
    PrivateBus bus;
    if (!bus.failure().isEmpty()) GTEST_SKIP() << "no private D-Bus: " << bus.failure().toStdString();
    // A bus name belongs to a connection, so two connections in one process compete for it as two
    // programs would.
    QDBusConnection first = bus.connect();
    QDBusConnection second = bus.connect();
    {
        // The inner scope ends the guard while `first` stays open: the name has to be released by
        // the guard itself, not by the bus dropping a closed connection.
        SingleInstance guard(first, name);
        ASSERT_TRUE(guard.claim());
        EXPECT_TRUE(guard.claim()); // already held
        // Asked over the other connection, so the answer is the daemon's view of the owner.
        EXPECT_EQ(second.interface()->serviceOwner(name).value(), first.baseService());
    }
    EXPECT_FALSE(second.interface()->isServiceRegistered(name).value());
    SingleInstance next(second, name);
    EXPECT_TRUE(next.claim());
    EXPECT_EQ(first.interface()->serviceOwner(name).value(), second.baseService());
}

TEST(SingleInstanceTest, WithoutASessionBusTheInstanceRunsUnguarded) {
    QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                         QStringLiteral("velmora-test-no-bus"));
    ASSERT_FALSE(none.isConnected());
    SingleInstance guard(none, name);
    // Without a bus nothing can be owned, yet the claim succeeds: a missing bus must not keep the
    // program from starting.
    EXPECT_TRUE(guard.claim());
    QDBusConnection::disconnectFromBus(QStringLiteral("velmora-test-no-bus"));
}

TEST(SingleInstanceTest, ASecondStartActivatesTheRunningInstanceAndExitsWithZero) {
    PrivateBus bus;
    if (!bus.failure().isEmpty()) GTEST_SKIP() << "no private D-Bus: " << bus.failure().toStdString();
    const QString program = desktopProgram();
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();

    // This test process is the running instance.
    QDBusConnection connection = bus.connect();
    SingleInstance running(connection, name);
    // The name has to be taken before the program starts; otherwise the program would find it
    // free, become the holder itself and run until the guard time is over.
    ASSERT_TRUE(running.claim());
    int activations = 0;
    QObject::connect(&running, &SingleInstance::activated, [&] { ++activations; });

    // Configuration and runtime files of the started program go here, away from the user's own.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QDir(home.path()).mkdir(QStringLiteral("run"));
    // A runtime folder is expected to be open to its owner alone (mode 0700); Qt warns about other
    // permissions.
    QFile::setPermissions(home.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess second;
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    bool finished = false;
    // Connected before the start, so that even an immediate exit is seen.
    QObject::connect(&second, &QProcess::finished, [&] { finished = true; });
    second.start(program, {QStringLiteral("--background")});
    ASSERT_TRUE(second.waitForStarted(10000));

    // The second start's Activate call is answered by this process's event loop.
    const bool ended = waitUntil([&] { return finished; });
    // The program is killed and reaped before the assertion below, which leaves the test at once
    // when it fails.
    if (!ended) {
        second.kill();
        second.waitForFinished(10000);
    }
    ASSERT_TRUE(ended) << "the second start kept running";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // Exactly one: the second start has to reach the holder, and must not ask twice.
    EXPECT_EQ(activations, 1);
}

} // namespace
