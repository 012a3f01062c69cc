import QtQuick

SectionPage {
    title: qsTr("Microphone")
}
