/*
 * Builds the tray icon and its menu and keeps them in step with the client. Each status, folder or
 * settings signal leads to refresh(), which has menuFor() work out the texts and flags from the
 * client's current values and then copies them to the actions. Menu choices go straight to the
 * client or the desktop, or out as openRequested() and quitRequested().
 */
#include "Tray.h"

#include "VelmoraClient.h"

#include <QAction>
#include <QDesktopServices>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>

Tray::Tray(VelmoraClient* client, QObject* parent)
    : QObject(parent), client_(client), menu_(new QMenu()),
      icon_(new QSystemTrayIcon(QIcon(QStringLiteral(":/Velmora/icons/velmora.png")), this)) {
    // A disabled action serves as a plain status line; refresh() fills in its text.
    status_ = menu_->addAction(QString());
    status_->setEnabled(false);
    menu_->addSeparator();
    menu_->addAction(tr("Open Velmora"), this, [this] { Q_EMIT openRequested(); });
    mirror_ =
        menu_->addAction(tr("Mirror the phone's screen"), this, [this] { client_->startMirror(false); });
    files_ = menu_->addAction(tr("Open the phone's files"), this, [this] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(client_->filesFolder()));
    });
    connection_ = menu_->addAction(QString(), this, [this] {
        // Decided from the status at the moment of the click. Both sides go through the same tr(),
        // so the comparison holds in a translated interface too.
        if (connectionLabel(client_->status()) == tr("Connect"))
            client_->connectToPhone();
        else
            client_->disconnectFromPhone();
    });
    menu_->addSeparator();
    menu_->addAction(tr("Quit Velmora"), this, [this] { Q_EMIT quitRequested(); });
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click; other reasons, such as the context menu request, must not
        // open the window.
        if (reason == QSystemTrayIcon::Trigger) Q_EMIT openRequested();
    });
    connect(client_, &VelmoraClient::statusTextChanged, this, &Tray::refresh);
    connect(client_, &VelmoraClient::filesFolderChanged, this, &Tray::refresh);
    connect(client_, &VelmoraClient::settingsChanged, this, &Tray::refresh);
    // The status and connection actions were made with empty text, so they need one refresh before
    // any signal arrives.
    refresh();
}

// The menu has no parent widget (the tray icon is not a widget), so it is deleted here.
Tray::~Tray() {
    delete menu_;
}

bool Tray::available() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void Tray::setVisible(bool visible) {
    icon_->setVisible(visible);
}

QString Tray::connectionLabel(const QString& status) {
    // The trailing space means that text must follow: "connected x" gives Disconnect, while a bare
    // "connected" gives Connect. Attempts still under way also offer Disconnect, so that they can
    // be stopped.
    if (status.startsWith(QStringLiteral("connected ")) || status == QStringLiteral("waiting") ||
        status == QStringLiteral("connecting"))
        return tr("Disconnect");
    return tr("Connect");
}

Tray::Menu Tray::menuFor(const QString& status, const QString& statusText, const QString& filesFolder,
                         const QVariantMap& settings, bool paired) {
    Menu menu;
    menu.statusLine = statusText;
    menu.toolTip = tr("Velmora: %1").arg(statusText);
    menu.connectionLabel = connectionLabel(status);
    // The folder stays while the phone is away, but nothing in it can be read then.
    menu.filesEnabled = !filesFolder.isEmpty() && status.startsWith(QStringLiteral("connected "));
    menu.mirrorEnabled = status.startsWith(QStringLiteral("connected "));
    const QVariantMap desktop = settings.value(QStringLiteral("desktop")).toMap();
    // Shown unless the setting says otherwise: a missing "desktop" map reads as empty and falls to
    // the default of true.
    menu.mirrorVisible = desktop.value(QStringLiteral("showMirrorInTray"), true).toBool();
    // Without a paired phone, or once the status is "revoked", the action keeps its label but
    // cannot be chosen.
    menu.connectionEnabled = paired && status != QStringLiteral("revoked");
    return menu;
}

void Tray::refresh() {
    const Menu menu = menuFor(client_->status(), client_->statusText(), client_->filesFolder(),
                              client_->settings(), !client_->phoneNames().isEmpty());
    status_->setText(menu.statusLine);
    icon_->setToolTip(menu.toolTip);
    connection_->setText(menu.connectionLabel);
    files_->setEnabled(menu.filesEnabled);
    mirror_->setEnabled(menu.mirrorEnabled);
    mirror_->setVisible(menu.mirrorVisible);
    connection_->setEnabled(menu.connectionEnabled);
}
