// velmora-desktop: the window, tray, notifications and clipboard over libvelmora-capi.
//
// Exit status: 0 when another instance already runs (it has been asked to show its window), 1 when
// the window cannot be loaded, otherwise the event loop's result.

#include "About.h"
#include "CameraPlaceholder.h"
#include "ClipboardRoute.h"
#include "QrImageProvider.h"
#include "VelmoraClient.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlEngineExtensionPlugin>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>

#include <memory>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

namespace {

const char* const iconResource = ":/Velmora/icons/velmora.png";

void bringToFront(QQuickWindow* window) {
    window->show();
    window->raise();
    window->requestActivate();
}

} // namespace

int main(int argc, char** argv) {
    // Which clipboard the session allows is decided before Qt starts: the XWayland route changes the
    // platform Qt runs on.
    ClipboardEnvironment environment;
    environment.wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    environment.x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    // Seam: the Wayland clipboard lists the compositor's globals here, on a short-lived connection of
    // its own, when environment.wayland is set.
    const ClipboardRoute route = chooseClipboard(environment);
    if (needsXcbPlatform(route, qEnvironmentVariable("QT_QPA_PLATFORM"))) qputenv("QT_QPA_PLATFORM", "xcb");

    // Widgets: the tray and its menu need them.
    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Velmora"));
    QApplication::setApplicationName(QStringLiteral("Velmora"));

    // Seam: the single-instance guard on the session bus claims "app.velmora.Desktop"; when another
    // instance runs, it has been asked to show its window and this one ends with status 0.

    const QString configBase = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    auto client =
        std::make_unique<VelmoraClient>(QSysInfo::machineHostName(), configBase + QStringLiteral("/velmora"));

    // Seam: the clipboard bridge for the route (which also ignores SIGPIPE), or Qt's clipboard, wired
    // to the client.
    const bool dataControl = false;
    qInfo().noquote() << clipboardRouteLogLine(route, dataControl);

    // Seam: the desktop-notification bridge on the session bus, connected to the client; then the
    // autostart entry (configBase, QCoreApplication::applicationFilePath()).
    auto about = std::make_unique<About>();

    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImageProvider(QStringLiteral("qr"), new QrImageProvider); // the engine owns it
    QQmlContext* context = engine->rootContext();
    context->setContextProperty(QStringLiteral("velmora"), client.get());
    context->setContextProperty(QStringLiteral("notifier"),
                                static_cast<QObject*>(nullptr)); // seam: the notification bridge
    context->setContextProperty(QStringLiteral("about"), about.get());
    context->setContextProperty(QStringLiteral("clipboardInBackground"),
                                clipboardInBackground(route, dataControl));
    context->setContextProperty(QStringLiteral("autostart"),
                                static_cast<QObject*>(nullptr)); // seam: the autostart object

    // Tear-down runs in this order whichever way start-up ends.
    const auto tearDown = [&] {
        // Seam: the tray goes first.
        engine.reset();
        // Seam: the autostart object.
        about.reset();
        // Seam: the notification bridge, then the clipboard bridge (which stops its thread).
        client.reset();
        // Seam: the single-instance guard (gives up its bus name).
        app.reset();
    };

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
    // Seam: the single-instance guard's activated signal brings the window to the front.

    // Seam: with a system tray, the tray over the client (Open brings the window to the front, Quit
    // quits), visible, the application kept running when the window closes, and the window shown
    // unless backgroundRequested(QCoreApplication::arguments()). Without a tray the window always
    // shows, so the application never runs invisibly.
    const bool trayAvailable = false;
    if (!trayAvailable || !backgroundRequested(QCoreApplication::arguments())) bringToFront(window);

    const QString filesBase = QDir::homePath() + QStringLiteral("/Phones");
    VelmoraClient::removeLeftOverFolders(filesBase);
    client->setFilesBase(filesBase);

    client->setWebcamPlaceholder(VELMORA_PLACEHOLDER_STARTING, cameraPlaceholder(QCoreApplication::translate(
                                                                   "main", "Starting your phone's camera…")));
    client->setWebcamPlaceholder(VELMORA_PLACEHOLDER_CONNECT_PHONE,
                                 cameraPlaceholder(QCoreApplication::translate(
                                     "main", "Connect your phone in Velmora to use its camera")));
    client->enableWebcam(VELMORA_FACING_FRONT);
    client->enableMicrophone();

    client->connectIfPaired();
    const int result = QApplication::exec();
    tearDown();
    return result;
}
