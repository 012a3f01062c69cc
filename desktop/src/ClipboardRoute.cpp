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
