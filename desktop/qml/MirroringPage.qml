import QtQuick
import QtQuick.Controls
import "Texts.js" as Texts

// Mirroring: start, stop or take over the phone's screen in its own window, the video settings for
// the next start, why the phone cannot be controlled, and the keys the mirror window keeps for the
// phone's own actions.
SectionPage {
    id: page

    objectName: "mirroringPage"
    title: qsTr("Mirroring")
    summary: qsTr("Your phone's screen in a window, used with this computer's mouse and keyboard.")

    readonly property bool connected: Texts.connected(velmora.status)
    readonly property string m: velmora.mirrorState
    readonly property string phoneName: velmora.phoneNames.length > 0 ? velmora.phoneNames[0] : qsTr("your phone")

    // 0 while no shortcut is being recorded, else the action whose keys the next press sets.
    property int recording: 0
    property string refused
    // The row whose keys are recorded: the key-capture item takes every key, so the keyboard focus
    // goes back to that row's button once recording ends.
    property Item recordingRow: null

    onRecordingChanged: {
        if (recording === 0 && keyCapture.activeFocus && recordingRow)
            recordingRow.focusButton()
    }

    readonly property var shortcuts: [
        { action: 1, title: qsTr("Back"), name: "shortcutBack" },
        { action: 2, title: qsTr("Home"), name: "shortcutHome" },
        { action: 3, title: qsTr("Recent apps"), name: "shortcutRecents" },
        { action: 4, title: qsTr("Notifications"), name: "shortcutNotifications" },
        { action: 5, title: qsTr("Quick settings"), name: "shortcutQuickSettings" },
        { action: 6, title: qsTr("Lock the phone"), name: "shortcutLock" },
        { action: 7, title: qsTr("Power menu"), name: "shortcutPower" }
    ]

    function record(action) {
        recording = action
        refused = ""
        keyCapture.forceActiveFocus()
    }

    function recorded(key, modifiers) {
        if (velmora.setShortcut(recording, key, modifiers))
            recording = 0
        else
            refused = qsTr("That one is typing or editing on the phone: use Ctrl, Alt or a named key.")
    }

    Note {
        objectName: "mirrorNote"
        text: Texts.mirror(page.m)
    }
    Note {
        text: page.connected ? "" : qsTr("Connect your phone to mirror it.")
    }

    Flow {
        width: parent ? parent.width : implicitWidth
        spacing: 8

        Button {
            objectName: "mirrorButton"
            visible: page.connected && !Texts.mirroring(page.m)
            text: qsTr("Mirror the phone's screen")
            icon.name: "video-display"
            highlighted: true
            onClicked: velmora.startMirror(false)
        }
        Button {
            objectName: "stopMirrorButton"
            visible: Texts.mirroring(page.m)
            text: qsTr("Stop mirroring")
            onClicked: velmora.stopMirror()
        }
        Button {
            objectName: "takeOverButton"
            visible: page.connected && (page.m.startsWith("held ") || page.m.startsWith("taken_over "))
            text: page.m.startsWith("held ") ? qsTr("Take over") : qsTr("Take back")
            onClicked: velmora.startMirror(true)
        }
    }

    SettingSwitch {
        objectName: "mirrorInTray"
        text: qsTr("Show Mirror in the tray menu")
        section: "desktop"
        field: "showMirrorInTray"
    }

    Heading {
        text: qsTr("Video")
    }
    SettingChoice {
        label: qsTr("Profile")
        boxName: "mirrorProfile"
        section: "mirroring"
        field: "profile"
        model: [
            { text: qsTr("Lowest latency"), value: 1 },
            { text: qsTr("Balanced"), value: 2 },
            { text: qsTr("Best quality"), value: 3 }
        ]
    }
    SettingChoice {
        label: qsTr("Frame rate")
        boxName: "mirrorFps"
        section: "mirroring"
        field: "maxFps"
        model: [
            { text: qsTr("Phone's refresh rate"), value: 0 },
            { text: qsTr("30 fps"), value: 30 },
            { text: qsTr("60 fps"), value: 60 },
            { text: qsTr("90 fps"), value: 90 },
            { text: qsTr("120 fps"), value: 120 }
        ]
    }
    Note {
        text: qsTr("Applies the next time mirroring starts.")
        opacity: 0.8
    }

    Heading {
        text: qsTr("Control")
    }
    Note {
        text: qsTr("While mirroring, clicks, scrolling and typing in the phone's window act on %1.").arg(page.phoneName)
    }
    Note {
        objectName: "controlNote"
        text: Texts.control(velmora.controlState)
    }

    Heading {
        text: qsTr("Phone shortcuts")
    }

    // Takes every key while a shortcut is recorded, so that nothing else in the window acts on it.
    Item {
        id: keyCapture
        objectName: "keyCapture"
        width: 0
        height: 0

        // Nor does an application shortcut take the chord being recorded.
        Keys.onShortcutOverride: event => event.accepted = page.recording !== 0
        Keys.onPressed: event => {
            event.accepted = true
            if (page.recording === 0)
                return
            switch (event.key) {
            case Qt.Key_Shift:
            case Qt.Key_Control:
            case Qt.Key_Alt:
            case Qt.Key_Meta:
            case Qt.Key_AltGr:
                // The main key is still to come.
                return
            case Qt.Key_Escape:
                if (event.modifiers === Qt.NoModifier) {
                    page.recording = 0
                    return
                }
                break
            }
            page.recorded(event.key, event.modifiers)
        }
    }

    Repeater {
        model: page.shortcuts

        ShortcutRow {
            id: shortcutRow
            required property var modelData

            objectName: modelData.name
            action: modelData.action
            title: modelData.title
            keysName: modelData.name + "Keys"
            recording: page.recording
            onRecord: {
                page.recordingRow = shortcutRow
                page.record(action)
            }
            onCancel: page.recording = 0
        }
    }

    Note {
        objectName: "shortcutRefused"
        text: page.refused
        opacity: 0.8
    }

    Button {
        objectName: "restoreShortcuts"
        text: qsTr("Restore defaults")
        onClicked: {
            page.recording = 0
            velmora.restoreDefaultShortcuts()
        }
    }
}
