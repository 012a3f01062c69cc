import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Texts.js" as Texts

// The phone's camera as the virtual webcam: its state, a preview, the camera's controls and the
// picture's turn. The phone's camera runs for the preview only while the preview is wanted and can
// be seen: another section, the window in the tray or the switch turned off ends it. Every control
// shows what the library's panel says: a control the hand changed is bound to the panel again, so a
// change the phone did not make does not stay on screen.
SectionPage {
    id: page
    objectName: "cameraPage"

    title: qsTr("Camera")
    summary: qsTr("Your phone's camera as a webcam, \"Velmora Camera\", in any video app. It turns on when an app uses it.")

    readonly property string c: velmora.cameraState
    readonly property var panel: velmora.cameraPanel || ({})
    readonly property var controls: panel.controls || ({})
    readonly property var lenses: panel.lenses || []
    readonly property var lens: {
        for (let i = 0; i < lenses.length; ++i) {
            if (lenses[i].id === controls.lensID)
                return lenses[i]
        }
        return null
    }
    readonly property bool live: panel.live === true
    // 1 back, 2 front.
    readonly property int facing: (!lens || lens.facing === "front") ? 2 : 1
    readonly property real zoom: controls.zoom !== undefined && controls.zoom !== null ? controls.zoom : 1

    property bool previewWanted: false
    readonly property bool previewOpen: previewWanted && visible && Window.window !== null && Window.window.visible

    // The picture as the phone turns it for the preview.
    readonly property var shown: panel.shown || ({})
    readonly property real shownRotation: shown.rotation || 0
    readonly property bool sideways: shownRotation % 180 !== 0
    readonly property real pictureWidth: panel.width ? panel.width : 16
    readonly property real pictureHeight: panel.height ? panel.height : 9
    readonly property real aspect: sideways ? pictureHeight / pictureWidth : pictureWidth / pictureHeight

    readonly property string setupCommands: [
        "sudo apt install v4l2loopback-dkms",
        "echo 'options v4l2loopback devices=1 video_nr=10 card_label=\"Velmora Camera\" exclusive_caps=1' | sudo tee /etc/modprobe.d/velmora-camera.conf",
        "echo v4l2loopback | sudo tee /etc/modules-load.d/velmora-camera.conf",
        "sudo modprobe v4l2loopback"
    ].join("\n")

    function zoomText(z) {
        return Math.round(z * 10) / 10 + "×"
    }

    onPreviewOpenChanged: velmora.cameraPreview(previewOpen)
    Component.onDestruction: velmora.cameraPreview(false)

    Note {
        objectName: "webcamStatus"
        text: Texts.webcam(velmora.webcamState, page.c)
    }

    Button {
        objectName: "webcamTakeOver"
        visible: page.c.startsWith("held ") || page.c.startsWith("taken_over ")
        text: page.c.startsWith("held ") ? qsTr("Take over") : qsTr("Take back")
        onClicked: velmora.takeOverWebcam()
    }

    TextArea {
        id: setupArea
        objectName: "setupCommands"
        width: parent.width
        visible: velmora.webcamState === "no_device"
        readOnly: true
        selectByMouse: true
        selectByKeyboard: true
        wrapMode: TextEdit.Wrap
        font.family: "monospace"
        text: page.setupCommands
        Accessible.name: qsTr("Setup commands")
    }

    Button {
        objectName: "copySetupCommands"
        visible: setupArea.visible
        text: qsTr("Copy the commands")
        icon.name: "edit-copy"
        onClicked: {
            setupArea.selectAll()
            setupArea.copy()
            setupArea.deselect()
        }
    }

    Heading {
        text: qsTr("Preview")
    }

    Switch {
        objectName: "cameraPreviewSwitch"
        text: qsTr("Show preview")
        enabled: Texts.connected(velmora.status)
        checked: page.previewWanted
        onToggled: {
            page.previewWanted = checked
            checked = Qt.binding(() => page.previewWanted)
        }
    }

    Item {
        id: previewBox
        objectName: "cameraPreviewBox"
        visible: page.previewOpen
        width: Math.min(parent.width, 520)
        height: Math.min(width / page.aspect, 420)
        Accessible.name: qsTr("Camera preview. Click to focus there.")
        Accessible.role: Accessible.Graphic

        Rectangle {
            id: picture
            objectName: "cameraPicture"
            anchors.centerIn: parent
            width: Math.min(previewBox.width, previewBox.height * page.aspect)
            height: width / page.aspect
            color: "black"
            clip: true
            transform: Scale {
                origin.x: picture.width / 2
                xScale: page.shown.mirrored === true ? -1 : 1
            }

            // Made when the page first shows, and kept. The loader takes the output's size.
            Loader {
                anchors.centerIn: parent
                active: page.visible || item !== null
                source: "VideoView.qml"
                onLoaded: {
                    item.objectName = "cameraVideo"
                    item.stretch = true
                    item.width = Qt.binding(() => page.sideways ? picture.height : picture.width)
                    item.height = Qt.binding(() => page.sideways ? picture.width : picture.height)
                    item.rotation = Qt.binding(() => page.shownRotation)
                    velmora.cameraPreviewSink = item.videoSink
                }
            }

            Label {
                objectName: "cameraPreviewNote"
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 16)
                visible: !page.live && text !== ""
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: Texts.cameraPreview(page.c)
            }
        }

        // Beside the picture, not in it: the point is sent as it shows on screen, and the library
        // undoes a mirrored preview itself (inside the flipped item it would be flipped twice).
        MouseArea {
            objectName: "cameraFocusArea"
            anchors.fill: picture
            visible: page.live
            cursorShape: Qt.CrossCursor
            onClicked: mouse => velmora.cameraFocus(mouse.x / width, mouse.y / height)
        }
    }

    Heading {
        text: qsTr("Camera")
    }

    RowLayout {
        spacing: 8

        Label {
            text: qsTr("Camera")
        }
        Button {
            objectName: "webcamBack"
            text: qsTr("Back")
            checkable: true
            checked: page.facing === 1
            // The chosen one stands out; a plain checked button reads as a disabled one.
            highlighted: checked
            onClicked: {
                velmora.setWebcamFacing(1)
                checked = Qt.binding(() => page.facing === 1)
            }
        }
        Button {
            objectName: "webcamFront"
            text: qsTr("Front")
            checkable: true
            checked: page.facing === 2
            highlighted: checked
            onClicked: {
                velmora.setWebcamFacing(2)
                checked = Qt.binding(() => page.facing === 2)
            }
        }
    }

    RowLayout {
        objectName: "lensRow"
        spacing: 8
        visible: page.live && page.lens !== null && (page.lens.stops || []).length > 1

        Label {
            text: qsTr("Lens")
        }
        Repeater {
            model: page.lens ? (page.lens.stops || []) : []

            Button {
                required property var modelData
                required property int index

                objectName: "lensStop" + index
                text: page.zoomText(modelData)
                checkable: true
                checked: Math.abs(page.zoom - modelData) <= 0.05
                highlighted: checked
                onClicked: {
                    velmora.cameraSelect(page.lens.id, modelData)
                    checked = Qt.binding(() => Math.abs(page.zoom - modelData) <= 0.05)
                }
            }
        }
    }

    RowLayout {
        objectName: "zoomRow"
        spacing: 8
        visible: page.live && page.lens !== null && page.lens.maxZoom > page.lens.minZoom

        Label {
            text: qsTr("Zoom")
        }
        Slider {
            objectName: "cameraZoom"
            Layout.preferredWidth: 260
            from: page.lens ? page.lens.minZoom : 1
            to: page.lens ? page.lens.maxZoom : 1
            value: page.zoom
            Accessible.name: qsTr("Zoom")
            onMoved: {
                velmora.cameraZoom(value)
                if (!pressed)
                    value = Qt.binding(() => page.zoom)
            }
            // Follows the library's zoom again once the hand lets go.
            onPressedChanged: {
                if (!pressed)
                    value = Qt.binding(() => page.zoom)
            }
        }
        Label {
            Layout.minimumWidth: 40
            text: page.zoomText(page.zoom)
        }
    }

    Switch {
        objectName: "cameraTorch"
        visible: page.live && page.lens !== null && page.lens.torch === true
        text: qsTr("Torch")
        checked: page.controls.torch === true
        onToggled: {
            velmora.cameraTorch(checked)
            checked = Qt.binding(() => page.controls.torch === true)
        }
    }

    Switch {
        objectName: "cameraStabilization"
        visible: page.live
        text: qsTr("Stabilization")
        checked: page.controls.stabilization === true
        onToggled: {
            velmora.cameraStabilization(checked)
            checked = Qt.binding(() => page.controls.stabilization === true)
        }
    }

    Button {
        objectName: "cameraAutoFocus"
        visible: page.live && page.controls.focus !== undefined && page.controls.focus !== null
        text: qsTr("Auto Focus")
        onClicked: velmora.cameraAutoFocus()
    }

    Note {
        visible: page.live
        opacity: 0.8
        text: qsTr("Click the preview to focus and expose there.")
    }

    Heading {
        text: qsTr("Picture")
    }

    RowLayout {
        spacing: 8

        Label {
            text: qsTr("Rotate")
        }
        Button {
            objectName: "cameraRotate"
            icon.name: "object-rotate-right"
            text: ((page.panel.orientation || {}).rotation || 0) + "°"
            Accessible.name: qsTr("Rotate a quarter turn")
            onClicked: velmora.cameraRotate()
        }
    }

    Switch {
        objectName: "cameraMirror"
        text: qsTr("Mirror")
        checked: (page.panel.orientation || {}).mirrored === true
        onToggled: {
            velmora.cameraMirror(checked)
            checked = Qt.binding(() => (page.panel.orientation || {}).mirrored === true)
        }
    }

    Note {
        opacity: 0.8
        text: qsTr("Video apps mirror your own view themselves; turn this on only if the picture others see is reversed.")
    }
}
