#pragma once

#include <QString>
#include <QStringList>

// Which clipboard mechanism the desktop session allows, decided before Qt starts (the XWayland
// route changes the platform Qt starts on).
struct ClipboardEnvironment {
    bool wayland = false; // WAYLAND_DISPLAY set and not empty
    bool x11 = false;     // DISPLAY set and not empty
    QStringList globals;  // interface names the compositor announces; empty when unreachable
};

// The numbers are written to the log.
enum class ClipboardRoute : int {
    ExtDataControl = 0, // our own ext data-control connection
    WlrDataControl = 1, // our own wlr data-control connection
    X11 = 2,            // Qt's clipboard on X11, which sees changes in the background
    XWayland = 3,       // Qt made to run on xcb under Wayland, for the same reason
    FocusedOnly = 4,    // Qt's clipboard of its platform; on Wayland only while focused
};

ClipboardRoute chooseClipboard(const ClipboardEnvironment& environment);
