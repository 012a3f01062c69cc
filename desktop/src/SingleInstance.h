#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

// One instance per login session: the first start holds a well-known name on the session bus and
// answers "Activate" at "/"; a later start finds the name taken, asks the holder to show its window
// and ends.
class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.velmora.Desktop")
public:
    explicit SingleInstance(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                            const QString& name = QStringLiteral("app.velmora.Desktop"),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process may run: it now holds the name, or there is no session bus to hold it
    // on. False when another process holds it; that one has then been asked to activate (waiting at
    // most two seconds for its answer).
    bool claim();

public Q_SLOTS:
    Q_SCRIPTABLE void Activate();

Q_SIGNALS:
    void activated();

private:
    QDBusConnection bus_;
    QString name_;
    bool ownsName_ = false;
    bool registered_ = false;
};
