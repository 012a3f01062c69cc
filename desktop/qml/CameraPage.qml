import QtQuick

SectionPage {
    title: qsTr("Camera")
}
