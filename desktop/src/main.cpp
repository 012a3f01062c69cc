// velmora-desktop: the window, tray, notifications and clipboard over libvelmora-capi.
//
// Exit status: 0 when another instance already runs (it has been asked to show its window), 1 when
// the window cannot be loaded, otherwise the event loop's result.

#include "About.h"
#include "Autostart.h"
#include "ClipboardRoute.h"
#include "ClipboardWiring.h"
#include "FreedesktopNotifier.h"
#include "QrImageProvider.h"
#include "SingleInstance.h"
#include "Tray.h"
#include "VelmoraClient.h"
#include "WaylandClipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QDir>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlEngineExtensionPlugin>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>

#include <cstdio>
#include <memory>

#include <csignal>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

namespace {

const char* const iconResource = ":/Velmora/icons/velmora.png";
// How long start-up waits for the phone list before it loads the window.
constexpr int phoneListWaitMs = 3000;

// SIGTERM and SIGINT end the event loop as Quit does, so that tear-down runs (the phone folder is
// unmounted): the handler only writes a byte to a socket the event loop watches.
int signalPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

void quitOnSignals(QObject* owner) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        qWarning().noquote() << "velmora: SIGTERM and SIGINT will not tear down, errno" << errno;
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        qInfo().noquote() << "velmora: quitting on a signal";
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void bringToFront(QQuickWindow* window) {
    window->show();
    window->raise();
    window->requestActivate();
}

} // namespace

int main(int argc, char** argv) {
    // Buffers of 4 MiB or more (the phone's clipboard pictures, transfers) each get a mapping of their
    // own that goes back to the system when freed; glibc would otherwise raise its threshold after the
    // first and keep the freed heap space, so a phone pushing large pictures one after another would
    // leave the program at about twice the memory its bounds allow. Done before any thread starts.
    (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // Which clipboard the session allows is decided before Qt starts: the XWayland route changes the
    // platform Qt runs on.
    ClipboardEnvironment environment;
    environment.wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    environment.x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    // The compositor's globals, listed on a short-lived connection of their own.
    if (environment.wayland) environment.globals = WaylandClipboard::globals();
    const ClipboardRoute route = chooseClipboard(environment);
    if (needsXcbPlatform(route, qEnvironmentVariable("QT_QPA_PLATFORM"))) qputenv("QT_QPA_PLATFORM", "xcb");

    // Widgets: the tray and its menu need them.
    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Velmora"));
    QApplication::setApplicationName(QStringLiteral("Velmora"));

    // One instance per login session: when another runs, it has been asked to show its window.
    auto guard = std::make_unique<SingleInstance>();
    if (!guard->claim()) {
        guard.reset();
        app.reset();
        return 0;
    }

    const QString configBase = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    auto client =
        std::make_unique<VelmoraClient>(QSysInfo::machineHostName(), configBase + QStringLiteral("/velmora"));

    // The clipboard bridge for the route (which also ignores SIGPIPE), or Qt's clipboard, wired to the
    // client.
    std::unique_ptr<WaylandClipboard> clipboardBridge = WaylandClipboard::create(route);
    auto clipboardWiring =
        std::make_unique<ClipboardWiring>(clipboardBridge.get(), QApplication::clipboard());
    clipboardWiring->connectClient(client.get());
    const bool dataControl = clipboardBridge != nullptr;
    qInfo().noquote() << clipboardRouteLogLine(route, dataControl);

    auto notifier = std::make_unique<FreedesktopNotifier>();
    QObject::connect(client.get(), &VelmoraClient::notificationPosted, notifier.get(),
                     &FreedesktopNotifier::show);
    QObject::connect(client.get(), &VelmoraClient::notificationRemoved, notifier.get(),
                     &FreedesktopNotifier::close);
    QObject::connect(notifier.get(), &FreedesktopNotifier::actionChosen, client.get(),
                     [&client](const QString& id, int index) { client->actOnNotification(id, index); });
    QObject::connect(notifier.get(), &FreedesktopNotifier::replied, client.get(),
                     &VelmoraClient::actOnNotification);
    QObject::connect(notifier.get(), &FreedesktopNotifier::clicked, client.get(),
                     &VelmoraClient::openNotification);
    QObject::connect(notifier.get(), &FreedesktopNotifier::dismissed, client.get(),
                     &VelmoraClient::dismissNotification);
    auto about = std::make_unique<About>();
    auto autostart = std::make_unique<Autostart>(configBase, QCoreApplication::applicationFilePath());

    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImageProvider(QStringLiteral("qr"), new QrImageProvider); // the engine owns it
    QQmlContext* context = engine->rootContext();
    context->setContextProperty(QStringLiteral("velmora"), client.get());
    context->setContextProperty(QStringLiteral("notifier"), notifier.get());
    context->setContextProperty(QStringLiteral("about"), about.get());
    context->setContextProperty(QStringLiteral("clipboardInBackground"),
                                clipboardInBackground(route, dataControl));
    context->setContextProperty(QStringLiteral("autostart"), autostart.get());

    // Tear-down runs in this order whichever way start-up ends.
    std::unique_ptr<Tray> tray;
    const auto tearDown = [&] {
        tray.reset();
        engine.reset();
        autostart.reset();
        about.reset();
        notifier.reset();
        // The clipboard bridge stops its thread before the client goes.
        clipboardWiring.reset();
        clipboardBridge.reset();
        client.reset();
        guard.reset(); // gives up the bus name
        app.reset();
    };

    // The phone list first (read off the GUI thread), so that the window opens on the phone's card when
    // one is paired, never on a pairing view that would start a pairing round; a few seconds at most.
    if (!client->waitForPhoneList(phoneListWaitMs))
        qWarning().noquote() << "velmora: the phone list is not read yet; opening the window without it";
    engine->load(QUrl(QStringLiteral("qrc:/Velmora/qml/Main.qml")));
    auto* window = engine->rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    if (!window) {
        qWarning().noquote() << "velmora: couldn't load the window";
        tearDown();
        return 1;
    }
    window->setIcon(QIcon(QString::fromLatin1(iconResource)));
    // A start-up benchmark times the launch to the window's first picture on screen: asked for by the
    // environment only, one line on standard error at the first frame swapped (on whichever thread
    // renders, hence the plain write).
    if (!qEnvironmentVariableIsEmpty("VELMORA_REPORT_FIRST_FRAME"))
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [] {
                std::fputs("velmora: first frame swapped\n", stderr);
                std::fflush(stderr);
            },
            static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
    QObject::connect(guard.get(), &SingleInstance::activated, window, [window] { bringToFront(window); });

    // Without a tray the window always shows, so the application never runs invisibly.
    const bool trayAvailable = Tray::available();
    if (trayAvailable) {
        tray = std::make_unique<Tray>(client.get());
        QObject::connect(tray.get(), &Tray::openRequested, window, [window] { bringToFront(window); });
        QObject::connect(tray.get(), &Tray::quitRequested, app.get(), &QCoreApplication::quit);
        tray->setVisible(true);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    if (!trayAvailable || !backgroundRequested(QCoreApplication::arguments())) bringToFront(window);

    // On the client's worker, in order, and before the connection: left-over folders, the camera's
    // placeholders, the camera and the microphone.
    client->startDevices(
        QDir::homePath() + QStringLiteral("/Phones"),
        QCoreApplication::translate("main", "Starting your phone's camera…"),
        QCoreApplication::translate("main", "Connect your phone in Velmora to use its camera"));

    client->connectIfPaired();
    quitOnSignals(app.get());
    const int result = QApplication::exec();
    tearDown();
    return result;
}
