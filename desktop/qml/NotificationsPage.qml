import QtQuick

SectionPage {
    title: qsTr("Notifications")
}
