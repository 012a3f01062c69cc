// The GUI thread's longest stalls while the desktop application connects to the phone and while it
// mirrors it at 60 pictures a second: the client object and the main window over the real library,
// paired by code with the simulated phone's process on 127.0.0.1, on Qt's offscreen platform with the
// software scene graph. A 1 ms precise timer on the GUI thread records the time between its ticks;
// a turn of the event loop that takes longer shows as a gap of that length. Mirrored pictures go to a
// QVideoSink, as the window's video output receives them, and each one is acknowledged.
//
// Then, with the Notifications page shown over a history of 1,000 entries, one new notification a
// second for HISTORY_SECONDS: each is read off the GUI thread and merged into the page's list.
//
// Also prints the process's memory (VmRSS, VmHWM) with the phone connected and idle, and after the
// mirroring. Run it with a keyring of its own:
//   Tests/Support/with-keyring.sh build/ci/Benchmarks/DesktopApp/GuiStallBenchmark [MIRROR_SECONDS]
//   [HISTORY_SECONDS]

#include "ClientProbe.h"
#include "PhoneProcess.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlEngineExtensionPlugin>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QVideoSink>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

namespace {

constexpr int hangGuardMs = 30000;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "GuiStallBenchmark: %s\n", why.c_str());
    std::exit(1);
}

// The gaps between the ticks of a 1 ms timer on the GUI thread, recorded while `recording` holds.
class GapRecorder {
public:
    GapRecorder() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            const qint64 cpu = threadCpuNs();
            rusage usage{};
            ::getrusage(RUSAGE_THREAD, &usage);
            if (recording && last_ >= 0) {
                gapsUs_.push_back(static_cast<double>(now - last_) / 1000.0);
                const Gap gap{now - last_, cpu - lastCpu_, usage.ru_nvcsw - lastUsage_.ru_nvcsw,
                              usage.ru_nivcsw - lastUsage_.ru_nivcsw, monotonicNs()};
                if (gap.wallNs > longest.wallNs) longest = gap;
                if (gap.wallNs > 16'000'000) over16.push_back(gap);
            }
            last_ = now;
            lastCpu_ = cpu;
            lastUsage_ = usage;
            if (onTick) onTick();
        });
        clock_.start();
        timer_.start();
    }

    void begin() {
        gapsUs_.clear();
        longest = {};
        over16.clear();
        last_ = -1;
        recording = true;
    }
    std::vector<double> end() {
        recording = false;
        return gapsUs_;
    }

    // The longest gap, how much of it the GUI thread spent on a processor (far less than the gap
    // means the thread waited, not that it worked) and its context switches meanwhile: voluntary ones
    // are waits of its own (the event loop's poll, a lock, a blocking call), involuntary ones are the
    // scheduler taking the core away.
    // `endedAt` is CLOCK_MONOTONIC, as `perf record -k CLOCK_MONOTONIC` stamps its samples, so that a
    // profile's samples inside a gap can be picked out.
    struct Gap {
        qint64 wallNs = 0;
        qint64 cpuNs = 0;
        long voluntarySwitches = 0;
        long involuntarySwitches = 0;
        qint64 endedAt = 0;
    };
    Gap longest;
    // Every gap over 16 ms of the phase.
    std::vector<Gap> over16;
    bool recording = false;
    std::function<void()> onTick;

private:
    QElapsedTimer clock_;
    QTimer timer_;
    static qint64 monotonicNs() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
    static qint64 threadCpuNs() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    qint64 last_ = -1;
    qint64 lastCpu_ = 0;
    rusage lastUsage_{};
    std::vector<double> gapsUs_;
};

// Runs the event loop (the timer ticks within it) until `done` holds.
void runUntil(GapRecorder& recorder, const std::function<bool()>& done, const char* what,
              int limitMs = hangGuardMs) {
    if (done()) return;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    bool expired = false;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        expired = true;
        loop.quit();
    });
    guard.start(limitMs);
    recorder.onTick = [&] {
        if (done()) loop.quit();
    };
    loop.exec();
    recorder.onTick = nullptr;
    if (expired) fail(std::string("timed out waiting for ") + what);
}

void printGaps(const char* phase, std::vector<double> gaps, double seconds) {
    if (gaps.empty()) fail(std::string("no timer ticks during ") + phase);
    std::sort(gaps.begin(), gaps.end());
    const auto at = [&](double q) {
        return gaps[static_cast<std::size_t>(q * static_cast<double>(gaps.size() - 1))];
    };
    const auto over = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 16000.0; });
    std::printf("%-10s %6.2f s  %7zu turns  gap p50 %.2f ms  p99 %.2f ms  max %.2f ms  over 16 ms: %ld\n",
                phase, seconds, gaps.size(), at(0.5) / 1000.0, at(0.99) / 1000.0, gaps.back() / 1000.0,
                static_cast<long>(over));
}

void printLongest(const GapRecorder::Gap& gap) {
    std::printf("           longest gap %.2f ms, of which the GUI thread ran %.2f ms; context switches: "
                "%ld voluntary, %ld involuntary\n",
                static_cast<double>(gap.wallNs) / 1e6, static_cast<double>(gap.cpuNs) / 1e6,
                gap.voluntarySwitches, gap.involuntarySwitches);
}

// Each gap over 16 ms: a gap the GUI thread spent mostly off a processor was a wait (for a core, or
// in its poll), one it spent on a processor was its own work.
void printOver16(const std::vector<GapRecorder::Gap>& gaps) {
    for (const auto& gap : gaps)
        std::printf("           gap over 16 ms ending at %.6f s (monotonic): %.2f ms, GUI thread ran %.2f ms "
                    "(%s); switches %ld voluntary, %ld involuntary\n",
                    static_cast<double>(gap.endedAt) / 1e9, static_cast<double>(gap.wallNs) / 1e6,
                    static_cast<double>(gap.cpuNs) / 1e6, gap.cpuNs * 2 > gap.wallNs ? "work" : "waiting",
                    gap.voluntarySwitches, gap.involuntarySwitches);
}

void printMemory(const char* when) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return;
    QString rss, hwm, threads;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QString text = QString::fromLatin1(line).simplified();
        if (text.startsWith(QLatin1String("VmRSS:"))) rss = text.section(QLatin1Char(' '), 1);
        if (text.startsWith(QLatin1String("VmHWM:"))) hwm = text.section(QLatin1Char(' '), 1);
        if (text.startsWith(QLatin1String("Threads:"))) threads = text.section(QLatin1Char(' '), 1);
    }
    std::printf("memory %s: VmRSS %s, VmHWM %s, threads %s\n", when, qPrintable(rss), qPrintable(hwm),
                qPrintable(threads));
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    if (qEnvironmentVariableIsEmpty("VELMORA_SIMULATED_PHONE"))
        qputenv("VELMORA_SIMULATED_PHONE", VELMORA_SIMULATED_PHONE_PROGRAM);
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    if (const auto why = qEnvironmentVariable("VELMORA_KEYRING_UNAVAILABLE"); !why.isEmpty())
        fail("no keyring for the library: " + why.toStdString() +
             " (run it under Tests/Support/with-keyring.sh)");
    QApplication app(argc, argv);
    const int mirrorSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (mirrorSeconds < 1) fail("the mirroring time is a whole number of seconds");
    const int historySeconds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (historySeconds < 1) fail("the history time is a whole number of seconds");

    PhoneProcess phone(hangGuardMs);
    if (const QString why = phone.start({QStringLiteral("--fps"), QStringLiteral("60")}); !why.isEmpty())
        fail(why.toStdString());
    QTemporaryDir data;
    if (!data.isValid()) fail("no temporary folder");
    auto client = std::make_unique<ClientProbe>(QStringLiteral("Desk"), data.path());
    if (!client->hasHandle()) fail("the library gave no handle");
    GapRecorder recorder;

    // The window, shown and drawn once, as the program shows it.
    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->rootContext()->setContextProperty(QStringLiteral("velmora"), client.get());
    engine->rootContext()->setContextProperty(QStringLiteral("notifier"), static_cast<QObject*>(nullptr));
    engine->load(QUrl(QStringLiteral("qrc:/Velmora/qml/Main.qml")));
    if (engine->rootObjects().size() != 1) fail("the window did not load");
    auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    if (!window) fail("the root object is not a window");
    int swapped = 0;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] { ++swapped; });
    window->show();
    runUntil(
        recorder, [&] { return swapped > 0; }, "the window's first frame");

    // Pairing by code, not measured.
    if (!client->pairWithCode(phone.address)) fail("pairing did not start");
    const QString answer = phone.command(QStringLiteral("pair"));
    if (!answer.startsWith(QLatin1String("ok pair ")))
        fail("the phone did not pair: " + answer.toStdString());
    runUntil(
        recorder, [&] { return client->pairingCode() != 0; }, "the pairing code");
    client->answerCode(true);
    runUntil(
        recorder, [&] { return !client->phoneNames().isEmpty() && client->pairingState().isEmpty(); },
        "the paired phone");
    client->disconnectFromPhone();
    runUntil(
        recorder, [&] { return !client->status().startsWith(QLatin1String("connected")); },
        "the disconnection after pairing");

    // Connecting: from the request until the connection is described and the mirroring is available.
    QElapsedTimer phase;
    recorder.begin();
    phase.start();
    if (!client->connectToPhone()) fail("connecting did not start");
    runUntil(
        recorder,
        [&] {
            return client->status() == QLatin1String("connected Simulated Phone") &&
                   !client->connection().isEmpty();
        },
        "the connection");
    // A second more: the features come up after the connected status.
    const qint64 connectedMs = phase.elapsed();
    runUntil(
        recorder, [&] { return phase.elapsed() >= connectedMs + 1000; }, "the features");
    printGaps("connect", recorder.end(), static_cast<double>(phase.elapsed()) / 1000.0);
    printLongest(recorder.longest);
    printOver16(recorder.over16);
    std::printf("connected after %lld ms\n", static_cast<long long>(connectedMs));

    runUntil(
        recorder, [&] { return phase.elapsed() >= connectedMs + 3000; }, "the idle time");
    printMemory("connected, idle, window shown");

    // Mirroring: once the first picture has been shown, `mirrorSeconds` of pictures.
    QVideoSink sink;
    int shown = 0;
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, [&] { ++shown; });
    client->setVideoSink(&sink);
    if (!client->startMirror(false)) fail("mirroring did not start");
    runUntil(
        recorder,
        [&] {
            if (client->mirrorState().startsWith(QLatin1String("stopped"))) client->startMirror(false);
            // The mirror window makes its video output when it first shows, and hands the client that
            // output's sink: the benchmark's own takes the pictures again.
            if (client->videoSink() != &sink) client->setVideoSink(&sink);
            return shown > 0;
        },
        "the first mirrored picture");
    const int shownBefore = shown;
    const int swappedBefore = swapped;
    const std::size_t acksBefore = client->acks().size();
    recorder.begin();
    phase.restart();
    runUntil(
        recorder, [&] { return phase.elapsed() >= mirrorSeconds * 1000; }, "the mirroring run");
    const double seconds = static_cast<double>(phase.elapsed()) / 1000.0;
    printGaps("mirroring", recorder.end(), seconds);
    printLongest(recorder.longest);
    printOver16(recorder.over16);
    std::printf("mirrored pictures shown %.1f/s, acknowledged %.1f/s; window frames %d\n",
                (shown - shownBefore) / seconds,
                static_cast<double>(client->acks().size() - acksBefore) / seconds, swapped - swappedBefore);
    printMemory("after mirroring");

    client->stopMirror();
    runUntil(
        recorder, [&] { return client->mirrorState() == QLatin1String("idle"); }, "the mirroring's end");
    client->setVideoSink(nullptr);

    // The history: the Notifications page shown over 1,000 entries (filled by a flood, not measured),
    // then a notification a second.
    constexpr int historyEntries = 1000;
    NotificationHistoryModel* history = client->notificationHistory();
    // Counted with the library's own read while the page is hidden (the flood is not measured).
    QElapsedTimer sinceCount;
    sinceCount.start();
    int stored = 0;
    const auto storedEntries = [&] {
        if (sinceCount.elapsed() >= 1000) {
            sinceCount.restart();
            stored = client->storedNotifications();
        }
        return stored;
    };
    // Paced so that the computer's queue keeps up: a dropped post would only come round again.
    if (phone.command(QStringLiteral("flood %1 4").arg(historyEntries)) != QLatin1String("ok flood"))
        fail("the phone did not start its flood");
    runUntil(
        recorder, [&] { return storedEntries() >= historyEntries; }, "a history of 1,000 entries", 240000);
    if (phone.command(QStringLiteral("drain")) != QLatin1String("ok drain")) fail("the flood did not end");
    // The computer's queue still holds posts the phone sent: until the history has not changed for two
    // seconds.
    QElapsedTimer quiet;
    quiet.start();
    int revision = client->notificationsRevision();
    runUntil(
        recorder,
        [&] {
            if (client->notificationsRevision() != revision) {
                revision = client->notificationsRevision();
                quiet.restart();
            }
            return quiet.elapsed() >= 2000;
        },
        "the history after the flood", 120000);
    QMetaObject::invokeMethod(window, "openSection", Q_ARG(QVariant, QStringLiteral("notifications")));
    runUntil(
        recorder, [&] { return history->rowCount() >= historyEntries; }, "the page's list of the history");
    // The list makes the delegates of the rows in view when the window next draws (about 20 ms of
    // GUI-thread work for the first screen of rows): that is the page's opening, not the phase.
    const int swappedWithRows = swapped;
    runUntil(
        recorder, [&] { return swapped > swappedWithRows; }, "the list drawn with its rows");
    const int rowsBefore = history->rowCount();
    const int swappedBeforeHistory = swapped;
    int posted = 0;
    recorder.begin();
    phase.restart();
    {
        timespec began{};
        ::clock_gettime(CLOCK_MONOTONIC, &began);
        // The first notification is posted now: a gap ending within about a second of this belongs to it.
        std::printf("history phase began at %.6f s (monotonic)\n",
                    static_cast<double>(began.tv_sec) + static_cast<double>(began.tv_nsec) / 1e9);
    }
    runUntil(
        recorder,
        [&] {
            // A post a second, written to the phone without waiting for its answer.
            while (posted < historySeconds && phase.elapsed() >= posted * 1000LL) {
                phone.post(QStringLiteral("notify n%1 Ana").arg(posted));
                ++posted;
            }
            return phase.elapsed() >= historySeconds * 1000LL;
        },
        "the notifications");
    const double historyTime = static_cast<double>(phase.elapsed()) / 1000.0;
    printGaps("history", recorder.end(), historyTime);
    printLongest(recorder.longest);
    printOver16(recorder.over16);
    std::printf("history of %d entries, %d notifications in %.1f s: %d rows shown at the end; window "
                "frames %d\n",
                rowsBefore, posted, historyTime, history->rowCount(), swapped - swappedBeforeHistory);
    printMemory("after the history");
    engine.reset();
    client.reset();
    return 0;
}
