import QtQuick

SectionPage {
    title: qsTr("Files")
}
