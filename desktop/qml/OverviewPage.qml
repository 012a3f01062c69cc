import QtQuick
import QtQuick.Controls

SectionPage {
    signal unpair()

    title: qsTr("Overview")
}
