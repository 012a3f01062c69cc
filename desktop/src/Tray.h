#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

class QAction;
class QMenu;
class QSystemTrayIcon;
class VelmoraClient;

// The system tray icon and its menu: the client's status, Open, Mirror, Files, Connect or
// Disconnect, and Quit. It exists only where the desktop has a system tray; with it, the
// application keeps running while its window is closed. GUI thread only.
class Tray : public QObject {
    Q_OBJECT
public:
    explicit Tray(VelmoraClient* client, QObject* parent = nullptr);
    ~Tray() override;

    // What the menu shows for one state of the client: a pure function of that state, so that
    // the rules can be checked without a tray or a phone.
    struct Menu {
        QString statusLine;
        QString toolTip;
        QString connectionLabel;
        bool connectionEnabled = false;
        bool filesEnabled = false;
        bool mirrorEnabled = false;
        bool mirrorVisible = true;
    };
    static Menu menuFor(const QString& status, const QString& statusText, const QString& filesFolder,
                        const QVariantMap& settings, bool paired);

    // "Disconnect" while connected, waiting or connecting, otherwise "Connect".
    static QString connectionLabel(const QString& status);
    static bool available();

    void setVisible(bool visible);

public Q_SLOTS:
    void refresh();

Q_SIGNALS:
    void openRequested();
    void quitRequested();

private:
    VelmoraClient* client_;
    QMenu* menu_;
    QSystemTrayIcon* icon_;
    QAction* status_;
    QAction* mirror_;
    QAction* files_;
    QAction* connection_;
};
