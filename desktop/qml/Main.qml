import QtQuick
import QtQuick.Controls

// The application window. Shown by the program (not here): it stays hidden when started in the
// background with a tray.
ApplicationWindow {
    id: window
    width: 960
    height: 640
    minimumWidth: 640
    minimumHeight: 420
    visible: false
    title: qsTr("Velmora")
}
