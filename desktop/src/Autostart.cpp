#include "Autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtDebug>

Autostart::Autostart(const QString& configDir, const QString& executable, QObject* parent)
    : QObject(parent), entryPath_(configDir + QStringLiteral("/autostart/velmora.desktop")),
      executable_(executable) {}

bool Autostart::enabled() const {
    QFile entry(entryPath_);
    if (!entry.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> lines = entry.readAll().split('\n');
    return !lines.contains(QByteArrayLiteral("Hidden=true"));
}

void Autostart::setEnabled(bool on) {
    if (on == enabled() && (on || !QFileInfo::exists(entryPath_))) return;
    QDir().mkpath(QFileInfo(entryPath_).absolutePath());
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Velmora\n"
                                  "Comment=Your Android phone as part of this computer\n");
    text += QStringLiteral("Exec=%1 --background\n").arg(quoteExecArgument(executable_));
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    if (!on) text += QStringLiteral("Hidden=true\n");
    // Not emitting enabledChanged on a failure lets the checkbox fall back to the file's state.
    QSaveFile file(entryPath_);
    const QByteArray bytes = text.toUtf8();
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()) {
        Q_EMIT enabledChanged();
        return;
    }
    qWarning().noquote() << "velmora: autostart entry not written, file error" << int(file.error());
}

QString Autostart::quoteExecArgument(const QString& argument) {
    QString quoted;
    quoted.reserve(argument.size() + 2);
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    return u'"' + quoted + u'"';
}
