import QtQuick

SectionPage {
    title: qsTr("Clipboard")
}
