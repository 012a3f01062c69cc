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

// Whether Qt should be made to run on xcb: the XWayland route, unless the user chose a platform.
bool needsXcbPlatform(ClipboardRoute route, const QString& chosenPlatform);

// Whether the clipboard is seen while the window is in the background: with our own data-control
// connection, or with Qt's clipboard on X11 (also under XWayland).
bool clipboardInBackground(ClipboardRoute route, bool dataControl);

// The start-up log line that says which clipboard is in use.
QString clipboardRouteLogLine(ClipboardRoute route, bool dataControl);

// Whether the command line asks to start hidden in the tray ("--background", exactly).
bool backgroundRequested(const QStringList& arguments);
