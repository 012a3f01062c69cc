// The real velmora-desktop, paired beforehand with the simulated phone and connected to it at start
// (its phone folder mounted under the test's home), ended by SIGTERM or SIGINT: it tears down as Quit
// does, so the folder is unmounted and the program exits with status 0. Runs in network namespaces
// of its own (the program broadcasts its probes while connecting) on a private bus with a keyring.

#include "PairedPhoneTest.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Whether a file system is mounted at `path` (mountinfo writes a blank as \040).
bool mounted(const QString& path) {
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly)) return false;
    QString escaped = path;
    escaped.replace(QLatin1Char(' '), QStringLiteral("\\040"));
    for (const QByteArray& line : mounts.readAll().split('\n'))
        if (QString::fromUtf8(line).section(QLatin1Char(' '), 4, 4) == escaped) return true;
    return false;
}

class ProgramWithPhone : public PairedPhoneTest {
protected:
    void SetUp() override {
        if (const auto why = qEnvironmentVariable("VELMORA_NETNS_UNAVAILABLE"); !why.isEmpty())
            GTEST_SKIP() << "no network namespace for the program: " << why.toStdString();
        if (!QFile::exists(QStringLiteral("/dev/fuse"))) GTEST_SKIP() << "no /dev/fuse for the phone folder";
        PairedPhoneTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(home.isValid());
        // Paired as the program will find it: its data folder is the home's configuration folder.
        client.reset();
        client = std::make_unique<ClientProbe>(QStringLiteral("Desk"),
                                               home.filePath(QStringLiteral(".config/velmora")));
        ASSERT_TRUE(client->hasHandle());
        pair();
        connectPhone();
        client.reset();
    }

    QTemporaryDir home;
};

TEST_F(ProgramWithPhone, SIGTERMAndSIGINTUnmountThePhoneFolderAndExitAsQuitDoes) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(VELMORA_DESKTOP_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(20000));
        const QString folder = home.filePath(QStringLiteral("Phones/Simulated Phone"));
        ASSERT_TRUE(processUntil([&] { return mounted(folder); })) << "the phone folder was never mounted";

        ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), signal), 0);
        ASSERT_TRUE(program.waitForFinished(30000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_FALSE(mounted(folder));
    }
}

} // namespace
