#pragma once

#include <QObject>
#include <QString>

// The XDG autostart entry that starts the application hidden in the tray at login:
// <configDir>/autostart/velmora.desktop. Switching it off keeps the file and marks it hidden, so a
// desktop's own autostart settings keep seeing the entry.
class Autostart : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
public:
    Autostart(const QString& configDir, const QString& executable, QObject* parent = nullptr);

    // Whether the entry exists and has no line that is exactly "Hidden=true".
    bool enabled() const;
    // Writes the entry atomically; enabledChanged only when the write and its commit both worked.
    void setEnabled(bool on);

    QString entryPath() const { return entryPath_; }

    // The argument as an Exec key of a desktop entry holds it: Exec quoting (a backslash before
    // '"', '`', '$' and '\', the whole in double quotes) followed by the string escaping of the
    // entry file (every backslash doubled).
    static QString quoteExecArgument(const QString& argument);

Q_SIGNALS:
    void enabledChanged();

private:
    QString entryPath_;
    QString executable_;
};
