#pragma once

// The simulated phone running as a process of its own on 127.0.0.1: it prints its address and its
// first picture's number, then answers one command a line ("pair" shows a pairing code).

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

class PhoneProcess {
public:
    explicit PhoneProcess(int hangGuardMs = 20000) : hangGuardMs_(hangGuardMs) {}
    PhoneProcess(const PhoneProcess&) = delete;
    PhoneProcess& operator=(const PhoneProcess&) = delete;
    ~PhoneProcess() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.closeWriteChannel(); // the phone stops when its input closes
        if (!process_.waitForFinished(hangGuardMs_)) process_.kill();
    }

    // Why the phone could not be started, or an empty string once it is ready. `arguments` go to the
    // phone's program ("--fps N").
    QString start(const QStringList& arguments = {}) {
        QString program = qEnvironmentVariable("VELMORA_SIMULATED_PHONE");
        if (program.isEmpty())
            program = QCoreApplication::applicationDirPath() +
                      QStringLiteral("/../VelmoraCAPITests/VelmoraSimulatedPhoneProcess");
        if (!QFileInfo(program).isExecutable())
            return QStringLiteral("no simulated phone program at ") + program;
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, arguments);
        if (!process_.waitForStarted(hangGuardMs_))
            return QStringLiteral("the simulated phone did not start");
        for (QString line = readLine(); line != QLatin1String("ready"); line = readLine()) {
            if (line.isNull()) return QStringLiteral("the simulated phone ended before it was ready");
            const QString value = line.section(QLatin1Char(' '), 1);
            if (line.startsWith(QLatin1String("address "))) address = value;
            if (line.startsWith(QLatin1String("first_frame "))) firstFrame = value.toUInt();
        }
        return {};
    }

    // Sends a command and returns its answer line ("ok ..." or "fail ...").
    QString command(const QString& line) {
        process_.write((line + QLatin1Char('\n')).toUtf8());
        const QString word = line.section(QLatin1Char(' '), 0, 0);
        linesBefore.clear();
        for (QString answer = readLine(); !answer.isNull(); answer = readLine()) {
            if (answer.startsWith(QLatin1String("ok ") + word) ||
                answer.startsWith(QLatin1String("fail ") + word))
                return answer;
            linesBefore.append(answer);
        }
        return QStringLiteral("fail ") + word + QStringLiteral(" no answer");
    }

    // Sends a command without waiting for its answer, which the next `command` reads past (a benchmark
    // that must not hold its GUI thread on the phone's answer).
    void post(const QString& line) { process_.write((line + QLatin1Char('\n')).toUtf8()); }

    // The lines the last command printed before its answer line (the actions it saw, for one).
    QStringList linesBefore;
    QString address;
    quint32 firstFrame = 0;

private:
    QString readLine() {
        while (!process_.canReadLine())
            if (!process_.waitForReadyRead(hangGuardMs_)) return {};
        return QString::fromUtf8(process_.readLine()).trimmed();
    }

    int hangGuardMs_;
    QProcess process_;
};
