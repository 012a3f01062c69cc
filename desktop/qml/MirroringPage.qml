import QtQuick

SectionPage {
    title: qsTr("Mirroring")
}
