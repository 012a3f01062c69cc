import QtQuick

// The phone's screen in a window of its own; hidden until mirroring shows it.
Window {
    title: qsTr("Velmora")
    width: 405
    height: 720
    visible: false
}
