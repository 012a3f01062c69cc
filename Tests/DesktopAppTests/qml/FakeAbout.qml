import QtQuick

// Stands in for the about box ("about"): counts the requests for Qt's licence.
QtObject {
    property int shown: 0

    function showQtLicence() { shown += 1 }
}
