import QtQuick
import QtQuick.Controls

Label {
    width: parent ? parent.width : implicitWidth
    topPadding: 8
    font.weight: Font.DemiBold
    wrapMode: Text.Wrap
    Accessible.role: Accessible.Heading
}
