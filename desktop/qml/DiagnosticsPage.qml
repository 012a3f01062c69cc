import QtQuick

SectionPage {
    title: qsTr("Diagnostics")
}
