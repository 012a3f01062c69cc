#include "ClipboardRoute.h"

ClipboardRoute chooseClipboard(const ClipboardEnvironment& environment) {
    const auto fallback = environment.x11 ? ClipboardRoute::XWayland : ClipboardRoute::FocusedOnly;
    if (!environment.wayland) return environment.x11 ? ClipboardRoute::X11 : ClipboardRoute::FocusedOnly;
    // A data-control manager is of no use without a seat to bind it to.
    if (!environment.globals.contains(QStringLiteral("wl_seat"), Qt::CaseSensitive)) return fallback;
    if (environment.globals.contains(QStringLiteral("ext_data_control_manager_v1"), Qt::CaseSensitive))
        return ClipboardRoute::ExtDataControl;
    if (environment.globals.contains(QStringLiteral("zwlr_data_control_manager_v1"), Qt::CaseSensitive))
        return ClipboardRoute::WlrDataControl;
    return fallback;
}

bool needsXcbPlatform(ClipboardRoute route, const QString& chosenPlatform) {
    return route == ClipboardRoute::XWayland && chosenPlatform.isEmpty();
}

bool clipboardInBackground(ClipboardRoute route, bool dataControl) {
    return dataControl || route == ClipboardRoute::X11 || route == ClipboardRoute::XWayland;
}

QString clipboardRouteLogLine(ClipboardRoute route, bool dataControl) {
    return QStringLiteral("velmora: clipboard route %1 %2 %3")
        .arg(static_cast<int>(route))
        .arg(dataControl ? QStringLiteral("data-control") : QStringLiteral("Qt"))
        .arg(clipboardInBackground(route, dataControl) ? QStringLiteral("background")
                                                       : QStringLiteral("focused"));
}

bool backgroundRequested(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--background"), Qt::CaseSensitive);
}
