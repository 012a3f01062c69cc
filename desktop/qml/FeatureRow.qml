import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One line of a feature list: its state light, its name, a short detail and a chevron that says the
// row leads somewhere.
ItemDelegate {
    id: row

    property string title
    property string detail
    property string kind

    width: parent ? parent.width : implicitWidth
    // A row leads to its page: a Tab stop that Enter or Space opens.
    focusPolicy: Qt.StrongFocus
    Accessible.name: title + ": " + detail

    contentItem: RowLayout {
        spacing: 12

        StatusDot {
            kind: row.kind
        }
        Label {
            Layout.preferredWidth: 130
            text: row.title
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        Label {
            Layout.fillWidth: true
            text: row.detail
            elide: Text.ElideRight
            opacity: 0.8
        }
        Label {
            text: row.mirrored ? "‹" : "›"
            opacity: 0.6
            Accessible.ignored: true
        }
    }
}
