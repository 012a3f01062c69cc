// The desktop application's memory while it mirrors the phone at 60 pictures a second with the phone's
// microphone on: the client object and the main window over the real library, paired by code with the
// simulated phone's process on 127.0.0.1 (whose memory is its own, so none of it counts here), on Qt's
// offscreen platform with the software scene graph. The virtual microphone is enabled as the program
// enables it, in a PipeWire session of its own, and pw-record reads it as any app recording from it
// would, so the phone's microphone streams all along; the microphone page is the section shown, so
// its level is read every 100 ms as a person watching it would have it. Mirrored pictures go to a
// QVideoSink, as the mirror window's video output receives them, and each one is acknowledged.
//
// Prints the resident memory (VmRSS) once connected and idle, five seconds into the run, at its end
// and the highest sampled (once a second), with VmHWM, the pictures shown per second and the
// microphone's level. Run it with a keyring of its own (the PipeWire session joins its bus):
//   Tests/Support/with-keyring.sh build/ci/Benchmarks/DesktopApp/MirrorMemoryBenchmark [SECONDS]

#include "PhoneProcess.h"
#include "QrImageProvider.h"
#include "VelmoraClient.h"

#include "Support/PipeWireSession.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlEngineExtensionPlugin>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QVideoSink>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

namespace {

constexpr int hangGuardMs = 30000;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "MirrorMemoryBenchmark: %s\n", why.c_str());
    std::exit(1);
}

// Runs the event loop until `done` holds, looking every 10 ms.
void runUntil(const std::function<bool()>& done, const char* what) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > hangGuardMs) fail(std::string("timed out waiting for ") + what);
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(static_cast<int>(std::strlen(field)) + 1).trimmed().split(' ')[0].toDouble() /
                   1024.0;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread starts: the session sets the process's runtime folder.
    velmora::test::PipeWireSession pipeWire(velmora::test::PipeWireSession::Bus::inherited);
    if (!pipeWire.unavailable().empty()) fail("no PipeWire: " + pipeWire.unavailable());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    if (qEnvironmentVariableIsEmpty("VELMORA_SIMULATED_PHONE"))
        qputenv("VELMORA_SIMULATED_PHONE", VELMORA_SIMULATED_PHONE_PROGRAM);
    if (const auto why = qEnvironmentVariable("VELMORA_KEYRING_UNAVAILABLE"); !why.isEmpty())
        fail("no keyring for the library: " + why.toStdString() +
             " (run it under Tests/Support/with-keyring.sh)");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds < 6) fail("the run is a whole number of seconds, at least 6");

    PhoneProcess phone(hangGuardMs);
    if (const QString why = phone.start({QStringLiteral("--fps"), QStringLiteral("60")}); !why.isEmpty())
        fail(why.toStdString());
    QTemporaryDir data;
    if (!data.isValid()) fail("no temporary folder");
    auto client = std::make_unique<VelmoraClient>(QStringLiteral("Desk"), data.path());
    if (!client->hasHandle()) fail("the library gave no handle");

    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->rootContext()->setContextProperty(QStringLiteral("velmora"), client.get());
    // What the program gives its window, but the desktop-integration objects.
    for (const char* name : {"notifier", "about", "autostart"})
        engine->rootContext()->setContextProperty(QString::fromLatin1(name), static_cast<QObject*>(nullptr));
    engine->rootContext()->setContextProperty(QStringLiteral("clipboardInBackground"), false);
    engine->addImageProvider(QStringLiteral("qr"), new QrImageProvider); // the engine owns it
    engine->load(QUrl(QStringLiteral("qrc:/Velmora/qml/Main.qml")));
    if (engine->rootObjects().size() != 1) fail("the window did not load");
    auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    if (!window) fail("the root object is not a window");
    window->show();

    if (!client->pairWithCode(phone.address)) fail("pairing did not start");
    const QString answer = phone.command(QStringLiteral("pair"));
    if (!answer.startsWith(QLatin1String("ok pair ")))
        fail("the phone did not pair: " + answer.toStdString());
    runUntil([&] { return client->pairingCode() != 0; }, "the pairing code");
    client->answerCode(true);
    runUntil([&] { return !client->phoneNames().isEmpty() && client->pairingState().isEmpty(); },
             "the paired phone");
    client->connectToPhone();
    runUntil([&] { return client->status() == QLatin1String("connected Simulated Phone"); },
             "the connection");

    // The microphone as the program enables it, read by a recorder.
    if (client->enableMicrophone() != 0) fail("the virtual microphone could not be enabled");
    const pid_t recorder =
        pipeWire.start({"pw-record", "--target", "velmora_microphone", "--rate", "48000", "--channels", "1",
                        "--format", "f32", (pipeWire.folder() / "recording.wav").string()});
    if (recorder < 0) fail("pw-record did not start");
    runUntil(
        [&] {
            return phone.command(QStringLiteral("microphone")).startsWith(QLatin1String("ok microphone 1 "));
        },
        "the phone's microphone");
    QMetaObject::invokeMethod(window, "openSection", Q_ARG(QVariant, QStringLiteral("microphone")));
    runUntil([&] { return client->micPanel().value(QStringLiteral("level")).toDouble() > 0; },
             "the microphone's level");
    std::printf("memory connected, microphone on: VmRSS %.1f MiB\n", statusMiB("VmRSS:"));

    QVideoSink sink;
    int shown = 0;
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, [&] { ++shown; });
    client->setVideoSink(&sink);
    if (!client->startMirror(false)) fail("mirroring did not start");
    runUntil(
        [&] {
            if (client->mirrorState().startsWith(QLatin1String("stopped"))) client->startMirror(false);
            // The mirror window makes its video output when it first shows, and hands the client that
            // output's sink: the benchmark's own takes the pictures again.
            if (client->videoSink() != &sink) client->setVideoSink(&sink);
            return shown > 0;
        },
        "the first mirrored picture");

    QElapsedTimer run;
    run.start();
    const int shownBefore = shown;
    double settled = 0, highest = 0, level = 0;
    for (int second = 1; second <= seconds; ++second) {
        runUntil([&] { return run.elapsed() >= second * 1000; }, "the next second");
        const double rss = statusMiB("VmRSS:");
        highest = std::max(highest, rss);
        if (second == 5) settled = rss;
        level = client->micPanel().value(QStringLiteral("level")).toDouble();
        if (client->mirrorState().startsWith(QLatin1String("stopped"))) fail("mirroring stopped");
    }
    const double elapsed = static_cast<double>(run.elapsed()) / 1000.0;
    const double end = statusMiB("VmRSS:");
    std::printf("mirroring %d s at 60 fps, microphone on: VmRSS at 5 s %.1f MiB, at the end %.1f MiB, "
                "highest %.1f MiB, VmHWM %.1f MiB; pictures shown %.1f/s; microphone level %.2f\n",
                seconds, settled, end, highest, statusMiB("VmHWM:"), (shown - shownBefore) / elapsed, level);

    client->stopMirror();
    runUntil([&] { return client->mirrorState() == QLatin1String("idle"); }, "the mirroring's end");
    client->setVideoSink(nullptr);
    pipeWire.stop(recorder, SIGINT);
    engine.reset();
    client.reset();
    return 0;
}
