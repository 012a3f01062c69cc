import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Texts.js" as Texts

// The phone's microphone as the virtual microphone: its state, its level while it streams, and its
// options.
SectionPage {
    id: page
    objectName: "microphonePage"

    title: qsTr("Microphone")
    summary: qsTr("Your phone's microphone as \"Velmora Microphone\", in any app. It turns on when an app records, and off a little after.")

    readonly property string m: velmora.micState
    readonly property var panel: velmora.micPanel || ({})
    readonly property bool live: panel.live === true
    readonly property var inputs: panel.inputs || []
    // -60 dB to 0 dB fill the bar.
    readonly property real levelFill: panel.level > 0
        ? Math.max(0, Math.min(1, (20 * Math.log10(panel.level) + 60) / 60)) : 0

    // The level changes faster than the library announces it, so the panel is read while it shows.
    Timer {
        objectName: "micPoll"
        interval: 100
        repeat: true
        running: page.visible && page.live
        onTriggered: velmora.refreshMicPanel()
    }

    Note {
        objectName: "microphoneStatus"
        text: Texts.microphone(velmora.microphoneState, page.m)
    }

    RowLayout {
        width: parent.width
        visible: page.live
        spacing: 8

        Label {
            objectName: "micLevelLabel"
            text: qsTr("Level")
            Accessible.ignored: true
        }
        ProgressBar {
            objectName: "micLevel"
            Layout.fillWidth: true
            from: 0
            to: 1
            value: page.levelFill
            Accessible.name: qsTr("Microphone level")
        }
    }

    Button {
        objectName: "micTakeOver"
        visible: page.m.startsWith("held ") || page.m.startsWith("taken_over ")
        text: page.m.startsWith("held ") ? qsTr("Use the phone's microphone here") : qsTr("Take the microphone back")
        onClicked: velmora.takeOverMicrophone()
    }

    Heading {
        text: qsTr("Microphone")
    }

    SettingSwitch {
        objectName: "micMute"
        text: qsTr("Mute")
        section: "microphone"
        group: "settings"
        field: "muted"
    }

    SettingSwitch {
        objectName: "micVoiceIsolation"
        text: qsTr("Voice isolation")
        section: "microphone"
        group: "settings"
        field: "voiceIsolation"
    }

    Note {
        opacity: 0.8
        text: qsTr("The phone reduces background noise and echo.")
    }

    RowLayout {
        objectName: "micInput"
        spacing: 8
        visible: page.live && page.inputs.length > 1

        Label {
            text: qsTr("Microphone")
        }
        ComboBox {
            id: inputBox
            objectName: "micInputBox"
            Layout.minimumWidth: 220
            model: page.inputs
            textRole: "name"
            valueRole: "id"
            Accessible.name: qsTr("Microphone")
            currentIndex: chosenIndex()
            function chosenIndex() {
                const wanted = (page.panel.settings || {}).inputID
                for (let i = 0; i < page.inputs.length; ++i) {
                    if (page.inputs[i].id === wanted)
                        return i
                }
                return 0
            }
            onActivated: index => {
                const section = Object.assign({}, velmora.settings.microphone || {})
                const inner = Object.assign({}, section.settings || {})
                inner.inputID = page.inputs[index].id
                section.settings = inner
                velmora.setSettings("microphone", section)
                currentIndex = Qt.binding(() => chosenIndex())
            }
        }
    }

    SettingSwitch {
        objectName: "micKeepInSync"
        text: qsTr("Keep in sync with the camera")
        section: "microphone"
        field: "keepInSync"
    }

    Note {
        opacity: 0.8
        text: qsTr("Delays the sound slightly so it matches Velmora Camera.")
    }
}
