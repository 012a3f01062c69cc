import QtQuick

SectionPage {
    signal forget()

    title: qsTr("Settings")
}
