import QtQuick
import QtQuick.Controls

SectionPage {
    signal forget()

    title: qsTr("Settings")
}
