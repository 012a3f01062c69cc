import QtQuick

SectionPage {
    signal unpair()

    title: qsTr("Overview")
}
