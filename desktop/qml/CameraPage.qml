import QtQuick
import QtQuick.Controls

SectionPage {
    title: qsTr("Camera")
}
