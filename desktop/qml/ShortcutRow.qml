import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One phone action and the keys that trigger it in the mirror window, with a button to record new
// keys. The page owns the recording; this row only shows it and asks for it.
RowLayout {
    id: row

    property int action
    property string title
    property string keysName
    property int recording

    signal record()
    signal cancel()

    function focusButton() {
        changeButton.forceActiveFocus(Qt.TabFocusReason)
    }

    readonly property bool recordingHere: recording !== 0 && recording === action
    // Every binding of the shortcuts section for this action, in the library's order.
    readonly property string keysText: {
        if (recordingHere)
            return qsTr("Press keys…")
        const section = velmora.settings["shortcuts"]
        const bindings = section && Array.isArray(section.bindings) ? section.bindings : []
        const names = []
        for (let i = 0; i < bindings.length; ++i) {
            const b = bindings[i]
            if (b && b.action === action)
                names.push(velmora.shortcutText(b.key, b.modifiers))
        }
        return names.length > 0 ? names.join("  ") : "—"
    }

    width: parent ? parent.width : implicitWidth
    spacing: 12

    Label {
        Layout.fillWidth: true
        text: row.title
        elide: Text.ElideRight
    }

    Label {
        objectName: row.keysName
        text: row.keysText
        font.family: "monospace"
        opacity: row.recordingHere ? 1 : 0.8
        Accessible.name: row.keysText
    }

    Button {
        id: changeButton
        objectName: row.objectName !== "" ? row.objectName + "Change" : ""
        text: row.recordingHere ? qsTr("Cancel") : qsTr("Change…")
        Accessible.name: qsTr("Change the shortcut for %1").arg(row.title)
        onClicked: row.recordingHere ? row.cancel() : row.record()
    }
}
