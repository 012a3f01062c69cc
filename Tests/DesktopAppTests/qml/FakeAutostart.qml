import QtQuick

// Stands in for the autostart entry ("autostart").
QtObject {
    property bool enabled: false
}
