// Glass-to-glass and input latency of the mirror window: the application's client object, main window
// and mirror window (Main.qml, as the program loads it) over the real library, paired by code with the
// simulated phone's process on 127.0.0.1 sending its 320×640 H.264 stream at 60 pictures a second, on
// an X server (Qt's xcb platform, drawn with OpenGL as the program draws on a desktop).
//
// Glass-to-glass: from a picture's capture time on the phone's clock (converted to this machine's
// monotonic clock with the clock the phone reports) to the swap of the mirror window's scene-graph
// frame that first drew it. A picture counts as drawn by a frame when it was the newest one handed to
// the window's video sink when that frame synchronised with the items; pictures replaced before any
// frame synchronised were never drawn and are counted apart.
//
// Input: from a press, release, wheel notch or typed key delivered to the mirror window (the moment
// before Qt hands the event to the window) to the moment the phone applied it, both on this machine's
// monotonic clock.
//
// Run it with a keyring and an X server of its own:
//   Tests/Support/with-keyring.sh Tests/Support/with-xvfb.sh
//     build/ci/Benchmarks/DesktopApp/MirrorWindowLatencyBenchmark [MIRROR_SECONDS [INPUT_EVENTS]]
// (one command line)

#include "ClientProbe.h"
#include "PhoneProcess.h"

#include <QApplication>
#include <QEventLoop>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlEngineExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

namespace {

constexpr int hangGuardMs = 30000;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "MirrorWindowLatencyBenchmark: %s\n", why.c_str());
    std::exit(1);
}

double nowUs() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count()) /
           1000.0;
}

// Runs the event loop until `done` holds, looking every millisecond.
void runUntil(const std::function<bool()>& done, const char* what) {
    if (done()) return;
    QEventLoop loop;
    QTimer look;
    look.setTimerType(Qt::PreciseTimer);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    look.start(1);
    QTimer guard;
    guard.setSingleShot(true);
    bool expired = false;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        expired = true;
        loop.quit();
    });
    guard.start(hangGuardMs);
    loop.exec();
    if (expired) fail(std::string("timed out waiting for ") + what);
}

void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void printQuantiles(const char* what, std::vector<double> valuesUs) {
    if (valuesUs.empty()) fail(std::string("no samples of ") + what);
    std::sort(valuesUs.begin(), valuesUs.end());
    const auto at = [&](double q) {
        return valuesUs[static_cast<std::size_t>(q * static_cast<double>(valuesUs.size() - 1))] / 1000.0;
    };
    std::printf("%-34s %6zu samples  p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what,
                valuesUs.size(), at(0.5), at(0.9), at(0.99), valuesUs.back() / 1000.0);
}

// The client object, noting each picture it hands to the window's sink with its capture time.
class TimedClient : public ClientProbe {
public:
    using ClientProbe::ClientProbe;

    struct Handed {
        quint32 frameId = 0;
        double captureUs = 0; // on this machine's monotonic clock
        double handedUs = 0;
    };
    // The phone's clock: phone µs = monotonic µs × (1 + ppm / 10^6) + offset.
    double phoneOffsetUs = 0;
    double phoneRate = 1;

    std::size_t handedCount() {
        std::lock_guard guard(lock);
        return handed;
    }

    std::mutex lock;
    Handed latest;          // guarded by lock
    std::size_t handed = 0; // guarded by lock

protected:
    void acknowledgeFrame(quint32 frameId, quint64 captureUs) override {
        const double local = (static_cast<double>(captureUs) - phoneOffsetUs) / phoneRate;
        {
            std::lock_guard guard(lock);
            latest = {frameId, local, nowUs()};
            ++handed;
        }
        ClientProbe::acknowledgeFrame(frameId, captureUs);
    }
};

// The pictures each frame of the mirror window drew, and when that frame was swapped.
class SwapWatch {
public:
    SwapWatch(QQuickWindow* window, TimedClient& client) : client_(client) {
        QObject::connect(
            window, &QQuickWindow::beforeSynchronizing, window,
            [this] {
                // The GUI thread waits while the items synchronise: what the sink holds now is drawn.
                std::lock_guard guard(client_.lock);
                if (client_.handed != lastSynced_) {
                    lastSynced_ = client_.handed;
                    pending_ = client_.latest;
                    hasPending_ = true;
                }
            },
            Qt::DirectConnection);
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [this] {
                const double now = nowUs();
                std::lock_guard guard(client_.lock);
                renderThreadIsGui_ = QThread::currentThread() == qApp->thread();
                if (!hasPending_ || !recording_) return;
                hasPending_ = false;
                glassToGlassUs_.push_back(now - pending_.captureUs);
                captureToHandedUs_.push_back(pending_.handedUs - pending_.captureUs);
                handedToSwapUs_.push_back(now - pending_.handedUs);
            },
            Qt::DirectConnection);
    }

    void record(bool on) {
        std::lock_guard guard(client_.lock);
        recording_ = on;
    }
    std::vector<double> glassToGlass() {
        std::lock_guard guard(client_.lock);
        return glassToGlassUs_;
    }
    std::vector<double> captureToHanded() {
        std::lock_guard guard(client_.lock);
        return captureToHandedUs_;
    }
    std::vector<double> handedToSwap() {
        std::lock_guard guard(client_.lock);
        return handedToSwapUs_;
    }
    bool renderThreadIsGui() {
        std::lock_guard guard(client_.lock);
        return renderThreadIsGui_;
    }

private:
    TimedClient& client_;
    std::size_t lastSynced_ = 0; // pictures handed when a frame last took one
    TimedClient::Handed pending_;
    bool hasPending_ = false;
    bool recording_ = false;
    bool renderThreadIsGui_ = false;
    std::vector<double> glassToGlassUs_, captureToHandedUs_, handedToSwapUs_;
};

} // namespace

int main(int argc, char** argv) {
    if (const auto why = qEnvironmentVariable("VELMORA_XVFB_UNAVAILABLE"); !why.isEmpty())
        fail("no X server: " + why.toStdString() + " (run it under Tests/Support/with-xvfb.sh)");
    if (qEnvironmentVariableIsEmpty("DISPLAY")) fail("no X server (run it under Tests/Support/with-xvfb.sh)");
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (qEnvironmentVariableIsEmpty("VELMORA_SIMULATED_PHONE"))
        qputenv("VELMORA_SIMULATED_PHONE", VELMORA_SIMULATED_PHONE_PROGRAM);
    if (const auto why = qEnvironmentVariable("VELMORA_KEYRING_UNAVAILABLE"); !why.isEmpty())
        fail("no keyring for the library: " + why.toStdString() +
             " (run it under Tests/Support/with-keyring.sh)");
    QApplication app(argc, argv);
    const int mirrorSeconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int inputEvents = argc > 2 ? std::atoi(argv[2]) : 600;
    if (mirrorSeconds < 1 || inputEvents < 4) fail("usage: [MIRROR_SECONDS >= 1 [INPUT_EVENTS >= 4]]");

    PhoneProcess phone(hangGuardMs);
    if (const QString why = phone.start({QStringLiteral("--fps"), QStringLiteral("60")}); !why.isEmpty())
        fail(why.toStdString());
    const QStringList clock = phone.command(QStringLiteral("clock")).split(QLatin1Char(' '));
    if (clock.size() != 4 || clock[0] != QLatin1String("ok")) fail("the phone did not say what its clock is");
    QTemporaryDir data;
    if (!data.isValid()) fail("no temporary folder");
    auto client = std::make_unique<TimedClient>(QStringLiteral("Desk"), data.path());
    if (!client->hasHandle()) fail("the library gave no handle");
    client->phoneOffsetUs = clock[2].toDouble();
    client->phoneRate = 1.0 + clock[3].toDouble() / 1e6;

    auto engine = std::make_unique<QQmlApplicationEngine>();
    QQmlContext* context = engine->rootContext();
    context->setContextProperty(QStringLiteral("velmora"), client.get());
    context->setContextProperty(QStringLiteral("notifier"), static_cast<QObject*>(nullptr));
    context->setContextProperty(QStringLiteral("about"), static_cast<QObject*>(nullptr));
    context->setContextProperty(QStringLiteral("autostart"), static_cast<QObject*>(nullptr));
    context->setContextProperty(QStringLiteral("clipboardInBackground"), false);
    engine->load(QUrl(QStringLiteral("qrc:/Velmora/qml/Main.qml")));
    if (engine->rootObjects().size() != 1) fail("the window did not load");
    auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    auto* mirror = window ? window->findChild<QQuickWindow*>(QStringLiteral("mirrorWindow")) : nullptr;
    if (!mirror) fail("no mirror window");
    window->setProperty("section", QStringLiteral("mirroring"));
    window->show();
    SwapWatch swaps(mirror, *client);

    // Pairing by code and connecting, not measured.
    if (!client->pairWithCode(phone.address)) fail("pairing did not start");
    const QString answer = phone.command(QStringLiteral("pair"));
    if (!answer.startsWith(QLatin1String("ok pair ")))
        fail("the phone did not pair: " + answer.toStdString());
    runUntil([&] { return client->pairingCode() != 0; }, "the pairing code");
    client->answerCode(true);
    runUntil([&] { return !client->phoneNames().isEmpty() && client->pairingState().isEmpty(); },
             "the paired phone");
    if (!client->connectToPhone()) fail("connecting did not start");
    runUntil([&] { return client->status() == QLatin1String("connected Simulated Phone"); },
             "the connection");

    // Mirroring into the mirror window, which opens itself.
    if (!client->startMirror(false)) fail("mirroring did not start");
    runUntil(
        [&] {
            if (client->mirrorState().startsWith(QLatin1String("stopped"))) client->startMirror(false);
            return client->mirrorState().startsWith(QLatin1String("live ")) && mirror->isExposed() &&
                   client->handedCount() > 0;
        },
        "the mirror window's first picture");
    mirror->requestActivate();
    runFor(2000); // the stream and the window settle
    std::printf("mirror window %dx%d, scene graph %s, %s render loop\n", mirror->width(), mirror->height(),
                mirror->rendererInterface()->graphicsApi() == QSGRendererInterface::OpenGL ? "OpenGL"
                                                                                           : "not OpenGL",
                swaps.renderThreadIsGui() ? "basic (GUI thread)" : "threaded");

    const std::size_t handedBefore = client->handedCount();
    swaps.record(true);
    const double start = nowUs();
    runFor(mirrorSeconds * 1000);
    swaps.record(false);
    const double seconds = (nowUs() - start) / 1e6;
    const auto drawn = swaps.glassToGlass();
    const std::size_t handed = client->handedCount() - handedBefore;
    std::printf("%.1f s: %zu pictures handed to the window (%.1f/s), %zu drawn (%.1f/s), %zu replaced before "
                "a frame drew them\n",
                seconds, handed, static_cast<double>(handed) / seconds, drawn.size(),
                static_cast<double>(drawn.size()) / seconds,
                handed > drawn.size() ? handed - drawn.size() : 0);
    printQuantiles("glass-to-glass (capture to swap)", drawn);
    printQuantiles("  capture to handed to the sink", swaps.captureToHanded());
    printQuantiles("  handed to the sink to swap", swaps.handedToSwap());

    // Input: presses, releases, wheel notches and typed letters, one every 10 ms while the pictures
    // go on arriving.
    if (phone.command(QStringLiteral("control")) != QLatin1String("ok control"))
        fail("the phone gave no control");
    QQuickItem* area = mirror->findChild<QQuickItem*>(QStringLiteral("controlArea"));
    if (!area) fail("no control area");
    runUntil(
        [&] {
            return client->controlState() == QLatin1String("available") && area->isEnabled() &&
                   mirror->isActive();
        },
        "control of the phone and the mirror window's keyboard");
    const QPoint at = area->mapToScene(QPointF(area->width() / 2, area->height() / 2)).toPoint();
    std::vector<double> sentUs, returnedUs;
    std::vector<char> sentKinds;
    // What this machine's scheduler gives meanwhile: how late a thread that sleeps 1 ms at a time
    // wakes. The input crosses two such wake-ups (the library's realtime thread, the phone's
    // receiving thread).
    std::atomic<bool> probing{true};
    std::vector<double> wakeLatenessUs;
    std::thread wakeProbe([&] {
        while (probing) {
            const double before = nowUs();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            wakeLatenessUs.push_back(nowUs() - before - 1000.0);
        }
    });
    QEventLoop sending;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const int n = static_cast<int>(sentUs.size());
        if (n >= inputEvents) {
            sending.quit();
            return;
        }
        const char kind = "dusk"[n % 4];
        sentKinds.push_back(kind);
        sentUs.push_back(nowUs());
        switch (kind) {
        case 'd':
            QTest::mousePress(mirror, Qt::LeftButton, Qt::NoModifier, at);
            break;
        case 'u':
            QTest::mouseRelease(mirror, Qt::LeftButton, Qt::NoModifier, at);
            break;
        case 's': {
            QWheelEvent wheel(at, mirror->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(mirror, &wheel);
            break;
        }
        default:
            QTest::keyPress(mirror, Qt::Key_B);
            break;
        }
        returnedUs.push_back(nowUs());
        if (kind == 'k') QTest::keyRelease(mirror, Qt::Key_B); // a typed letter's release sends nothing
    });
    tick.start(10);
    sending.exec();
    probing = false;
    wakeProbe.join();
    const QString appliedAnswer = phone.command(QStringLiteral("applied %1").arg(inputEvents));
    if (appliedAnswer != QLatin1String("ok applied")) fail("the phone: " + appliedAnswer.toStdString());
    if (phone.linesBefore.size() != inputEvents)
        fail("the phone applied " + std::to_string(phone.linesBefore.size()) + " events");
    std::vector<double> all, byKind[4], onGui, afterGui;
    for (int i = 0; i < inputEvents; ++i) {
        const QStringList words = phone.linesBefore[i].split(QLatin1Char(' '));
        const char expected = sentKinds[static_cast<std::size_t>(i)];
        const QString kind = words.value(2);
        if (kind.at(0).toLatin1() != (expected == 'k' ? 't' : expected))
            fail("event " + std::to_string(i) + " arrived as " + phone.linesBefore[i].toStdString());
        const double latency = words.value(1).toDouble() - sentUs[static_cast<std::size_t>(i)];
        all.push_back(latency);
        onGui.push_back(returnedUs[static_cast<std::size_t>(i)] - sentUs[static_cast<std::size_t>(i)]);
        afterGui.push_back(words.value(1).toDouble() - returnedUs[static_cast<std::size_t>(i)]);
        byKind[std::string_view("dusk").find(expected)].push_back(latency);
    }
    printQuantiles("input, window to phone (all)", all);
    printQuantiles("  press", byKind[0]);
    printQuantiles("  release", byKind[1]);
    printQuantiles("  wheel notch", byKind[2]);
    printQuantiles("  typed letter", byKind[3]);
    printQuantiles("  delivery, handed to the library", onGui);
    printQuantiles("  library to applied on the phone", afterGui);
    printQuantiles("a thread's wake-up, 1 ms sleeps: late", wakeLatenessUs);
    double load[3] = {};
    if (::getloadavg(load, 3) == 3) std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);

    client->stopMirror();
    runUntil([&] { return client->mirrorState() == QLatin1String("idle"); }, "the mirroring's end");
    engine.reset();
    client.reset();
    return 0;
}
