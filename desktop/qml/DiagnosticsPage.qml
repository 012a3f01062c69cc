import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The connection's diagnostics: how often it reconnected, and its changes, newest first.
SectionPage {
    id: page
    objectName: "diagnosticsPage"

    title: qsTr("Diagnostics")

    readonly property var diagnostics: velmora.diagnostics || ({})
    readonly property var events: diagnostics.events || []

    RowLayout {
        spacing: 8

        Label {
            text: qsTr("Reconnects")
            opacity: 0.8
        }
        Label {
            objectName: "reconnects"
            text: page.diagnostics.reconnects !== undefined && page.diagnostics.reconnects !== null
                  ? page.diagnostics.reconnects : 0
            font.weight: Font.DemiBold
        }
    }

    Note {
        objectName: "noEvents"
        visible: page.events.length === 0
        opacity: 0.8
        text: qsTr("Nothing yet: the connection's changes show here.")
    }

    Repeater {
        objectName: "diagnosticEvents"
        model: page.events

        RowLayout {
            id: row
            required property var modelData

            width: parent ? parent.width : implicitWidth
            spacing: 12

            Label {
                Layout.alignment: Qt.AlignTop
                text: Qt.formatTime(new Date(row.modelData.at), Locale.ShortFormat)
                font.family: "monospace"
                opacity: 0.8
            }
            Label {
                Layout.fillWidth: true
                text: row.modelData.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }
        }
    }
}
