import QtQuick
import QtQuick.Controls

// The frame of every section page: the title, an optional summary and the page's own content in a
// column that scrolls when the window is too short for it.
ScrollView {
    id: page

    property string title
    property string summary
    default property alias content: body.data

    signal openSection(string key)

    clip: true
    contentWidth: availableWidth

    Column {
        id: column
        width: page.availableWidth
        padding: 24
        spacing: 16

        Label {
            width: column.width - column.leftPadding - column.rightPadding
            text: page.title
            // A font set in pixels has no point size.
            font.pointSize: page.font.pointSize > 0 ? page.font.pointSize * 1.6 : 16
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
        }

        Label {
            width: column.width - column.leftPadding - column.rightPadding
            visible: page.summary !== ""
            text: page.summary
            wrapMode: Text.Wrap
            opacity: 0.8
        }

        Column {
            id: body
            width: column.width - column.leftPadding - column.rightPadding
            spacing: 12
        }
    }
}
