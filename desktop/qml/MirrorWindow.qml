import QtQuick
import QtQuick.Controls
import "Texts.js" as Texts

// The phone's screen in a window of its own, showing the frames the client decodes and passing the
// mouse, the wheel and the keyboard to the phone. It follows the mirroring state: shown while the
// phone mirrors or is about to, hidden otherwise; closing it stops mirroring.
ApplicationWindow {
    id: mirror

    objectName: "mirrorWindow"
    title: velmora.phoneNames.length > 0 ? velmora.phoneNames[0] : qsTr("Phone")
    // A phone's shape until the first picture gives the real one, never taller than the screen.
    width: 405
    height: 900 + toolbar.height
    visible: false
    // A window of its own: Qt Quick makes it a transient of the main window it is declared in (after
    // its own properties are set, so only once it is complete can that be undone), and window managers
    // keep a transient above that window, minimise it with it and may hide it with it in the tray.
    Component.onCompleted: {
        transientParent = null
        fit(405, 900)
    }

    // Whether this run of mirroring has given the window the picture's shape yet. The window opens
    // while the phone asks its person for consent, before the first picture says its size; the first
    // live state of each run sizes it, later ones keep the size the person gave it.
    property bool shaped: false
    // A click came while the phone had not yet said whether it can be controlled.
    property bool clickedTooSoon: false

    // Sizes the window for a picture of w x h: at most 85% of the screen's available height and width,
    // the toolbar included, and kept on the screen.
    function fit(w, h) {
        const availableWidth = Screen.desktopAvailableWidth > 0 ? Screen.desktopAvailableWidth : w
        const availableHeight = Screen.desktopAvailableHeight > 0 ? Screen.desktopAvailableHeight : h + toolbar.height
        let shown = Math.min(h, availableHeight * 0.85 - toolbar.height)
        if (shown * w / h > availableWidth * 0.85)
            shown = availableWidth * 0.85 * h / w
        shown = Math.max(shown, 1)
        mirror.height = Math.round(shown) + toolbar.height
        mirror.width = Math.round(shown * w / h)
        if (mirror.visible) {
            mirror.x = Math.max(0, Math.min(mirror.x, availableWidth - mirror.width))
            mirror.y = Math.max(0, Math.min(mirror.y, availableHeight - mirror.height))
        }
    }

    // Gives the window the phone's shape: m is "live <codec> <W>x<H>".
    function sizeFor(m) {
        const words = m.split(" ")
        if (words.length < 3)
            return false
        const size = words[2].split("x")
        const w = parseInt(size[0], 10)
        const h = parseInt(size[1], 10)
        if (size.length !== 2 || !(w > 0) || !(h > 0))
            return false
        fit(w, h)
        return true
    }

    // A touchpad gives pixels and is passed as they are; a wheel gives eighths of a degree, 120 to a
    // notch, and one notch is one step on the phone.
    function scrollAt(x, y, pixelDelta, angleDelta) {
        if (pixelDelta.x !== 0 || pixelDelta.y !== 0)
            velmora.scroll(x, y, pixelDelta.x, pixelDelta.y, true)
        else
            velmora.scroll(x, y, angleDelta.x / 120, angleDelta.y / 120, false)
    }

    function follow(m) {
        if (!Texts.mirroring(m))
            shaped = false
        else if (m.startsWith("live ") && !shaped)
            shaped = sizeFor(m)
        mirror.visible = Texts.mirroring(m)
        // The picture's output is made when the window first shows, then kept.
        if (mirror.visible)
            video.active = true
    }

    Connections {
        target: velmora
        function onMirrorStateChanged() {
            mirror.follow(velmora.mirrorState)
        }
        // The library drops the view's size while the phone cannot be controlled, so it is given again
        // once control is available.
        function onControlStateChanged() {
            mirror.clickedTooSoon = false
            if (velmora.controlState === "available")
                velmora.setControlView(screen.width, screen.height)
        }
    }

    onClosing: velmora.stopMirror()

    // The buttons take no focus: a click on one leaves the keyboard with the phone's screen, so that
    // typing goes on reaching the phone (and Space or Enter do not press the button again).
    footer: ToolBar {
        id: toolbar

        Row {
            anchors.centerIn: parent
            spacing: 4

            ToolButton {
                objectName: "backButton"
                focusPolicy: Qt.NoFocus
                text: qsTr("Back")
                icon.name: "go-previous"
                onClicked: velmora.action(1)
            }
            ToolButton {
                objectName: "homeButton"
                focusPolicy: Qt.NoFocus
                text: qsTr("Home")
                icon.name: "go-home"
                onClicked: velmora.action(2)
            }
            ToolButton {
                objectName: "recentsButton"
                focusPolicy: Qt.NoFocus
                text: qsTr("Recents")
                icon.name: "view-restore"
                onClicked: velmora.action(3)
            }
        }
    }

    Rectangle {
        id: screen
        objectName: "phoneScreen"
        anchors.fill: parent
        color: "black"
        focus: true
        activeFocusOnTab: true
        Accessible.name: mirror.title

        onWidthChanged: velmora.setControlView(width, height)
        onHeightChanged: velmora.setControlView(width, height)

        // Every key goes to the phone, also Tab, and ahead of any shortcut of the application: the
        // phone's own shortcuts are matched by the library. The window's buttons stay usable with the
        // mouse.
        Keys.onShortcutOverride: event => event.accepted = true
        Keys.onPressed: event => {
            event.accepted = true
            velmora.keyPressed(event.key, event.modifiers, event.text, true)
        }
        Keys.onReleased: event => {
            event.accepted = true
            velmora.keyPressed(event.key, event.modifiers, event.text, false)
        }

        // Made when the window first shows (the phone is about to mirror), and kept.
        Loader {
            id: video
            anchors.fill: parent
            active: false
            source: "VideoView.qml"
            onLoaded: {
                item.objectName = "mirrorVideo"
                velmora.videoSink = item.videoSink
            }
        }

        MouseArea {
            objectName: "controlArea"
            anchors.fill: parent
            enabled: velmora.controlState === "available"
            acceptedButtons: Qt.LeftButton | Qt.RightButton | Qt.MiddleButton

            function buttonOf(b) {
                return b === Qt.RightButton ? 2 : (b === Qt.MiddleButton ? 3 : 1)
            }

            onPressed: mouse => {
                screen.forceActiveFocus()
                velmora.pointer(1, mouse.x, mouse.y, buttonOf(mouse.button))
            }
            onPositionChanged: mouse => {
                if (pressed)
                    velmora.pointer(2, mouse.x, mouse.y, 1)
            }
            onReleased: mouse => velmora.pointer(3, mouse.x, mouse.y, buttonOf(mouse.button))
            onWheel: wheel => mirror.scrollAt(wheel.x, wheel.y, wheel.pixelDelta, wheel.angleDelta)
        }

        // Until the phone says whether it can be controlled, a click says why nothing happens (a phone
        // that cannot be controlled says why itself, below).
        MouseArea {
            objectName: "noControlArea"
            anchors.fill: parent
            enabled: velmora.controlState !== "available"
            acceptedButtons: Qt.LeftButton | Qt.RightButton | Qt.MiddleButton
            onPressed: {
                screen.forceActiveFocus()
                if (Texts.control(velmora.controlState) === "")
                    mirror.clickedTooSoon = true
            }
        }

        Label {
            anchors.centerIn: parent
            visible: velmora.mirrorState === "waiting"
            text: qsTr("Allow screen sharing on your phone…")
            color: "white"
        }

        Label {
            objectName: "mirrorControlNote"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 8
            padding: 8
            visible: text !== "" && Texts.mirroring(velmora.mirrorState)
            text: Texts.control(velmora.controlState) !== "" ? Texts.control(velmora.controlState)
                : mirror.clickedTooSoon ? qsTr("The phone hasn't said yet whether it can be controlled from this computer: clicks and scrolling reach it once it has.")
                : ""
            wrapMode: Text.Wrap
            color: "white"
            background: Rectangle {
                color: "#b0000000"
                radius: 4
            }
        }
    }
}
