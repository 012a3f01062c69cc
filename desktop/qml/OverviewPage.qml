import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import "Texts.js" as Texts

// The first page: pairing while no phone is paired; otherwise the connection, the phone's status
// while connected, and one line per feature that leads to its page.
SectionPage {
    id: page
    objectName: "overviewPage"

    signal unpair()

    readonly property var names: velmora.phoneNames
    readonly property bool paired: names.length > 0
    readonly property string status: velmora.status
    readonly property bool connected: Texts.connected(status)
    readonly property string phone: paired ? names[0] : ""
    readonly property bool inBackground: typeof clipboardInBackground !== "undefined" && clipboardInBackground === true
    readonly property string folder: velmora.filesFolder
    readonly property string mirrorState: velmora.mirrorState
    readonly property string webcamState: velmora.webcamState
    readonly property string microphoneState: velmora.microphoneState
    readonly property var systemStatus: velmora.systemStatus
    // What keeps the library from running ("waiting", "unavailable"), empty when it runs.
    readonly property string libraryState: typeof velmora.libraryState === "string" ? velmora.libraryState : ""

    // The phone sends its status only while someone can read it.
    readonly property bool watching: visible && Window.window !== null && Window.window.visible && connected
    property bool ready: false

    function whenConnected(text) {
        return connected ? text : qsTr("When your phone is connected")
    }
    // /home/anna/Phones/Pixel → ~/Phones/Pixel
    function shortFolder(path) {
        return path.replace(/^\/home\/[^\/]+/, "~")
    }

    readonly property var features: [
        {
            key: "notifications",
            title: qsTr("Notifications"),
            detail: whenConnected(qsTr("Shown as this desktop's notifications")),
            kind: connected ? "ok" : ""
        },
        {
            key: "clipboard",
            title: qsTr("Clipboard"),
            detail: whenConnected(inBackground ? qsTr("In sync both ways") : qsTr("Syncs while Velmora is focused")),
            kind: connected ? (inBackground ? "ok" : "attention") : ""
        },
        {
            // The folder stays while the phone is away, but nothing in it can be read until it is back.
            key: "files",
            title: qsTr("Files"),
            detail: folder !== "" && !connected ? qsTr("Unavailable until your phone is back")
                  : folder !== "" ? shortFolder(folder) : whenConnected(qsTr("Opening…")),
            kind: folder !== "" ? (connected ? "ok" : "attention") : ""
        },
        {
            key: "mirroring",
            title: qsTr("Mirroring"),
            detail: mirrorState.startsWith("live ") ? qsTr("Mirroring now")
                  : Texts.mirror(mirrorState) !== "" ? Texts.mirror(mirrorState)
                  : whenConnected(qsTr("Ready")),
            kind: mirrorState.startsWith("held ") || mirrorState.startsWith("taken_over ") ? "attention"
                : connected ? "ok" : ""
        },
        {
            key: "camera",
            title: qsTr("Camera"),
            detail: webcamState === "no_device" ? qsTr("Needs a one-time setup")
                  : webcamState.startsWith("in_use") ? qsTr("In use")
                  : webcamState === "ready" ? qsTr("Ready as Velmora Camera")
                  : qsTr("Off"),
            kind: webcamState === "no_device" ? "attention"
                : webcamState === "ready" || webcamState.startsWith("in_use") ? "ok" : ""
        },
        {
            key: "microphone",
            title: qsTr("Microphone"),
            detail: microphoneState === "no_pipewire" ? qsTr("Needs PipeWire")
                  : microphoneState === "in_use" ? qsTr("In use")
                  : microphoneState === "ready" ? qsTr("Ready as Velmora Microphone")
                  : qsTr("Off"),
            kind: microphoneState === "no_pipewire" ? "attention"
                : microphoneState === "ready" || microphoneState === "in_use" ? "ok" : ""
        }
    ]

    title: qsTr("Overview")
    summary: paired ? "" : qsTr("Velmora makes your Android phone part of this computer: its notifications, clipboard, files, screen, camera and microphone, over your Wi-Fi.")

    onWatchingChanged: {
        if (ready)
            velmora.watchSystemStatus(watching)
    }
    Component.onCompleted: {
        ready = true
        if (watching)
            velmora.watchSystemStatus(true)
    }
    Component.onDestruction: {
        if (typeof velmora !== "undefined" && velmora)
            velmora.watchSystemStatus(false)
    }

    // Without the library (no usable keyring) nothing can be paired or shown: say what is wrong and
    // what to do, as the command-line client does.
    Frame {
        id: keyringProblem
        objectName: "keyringProblem"
        width: parent ? parent.width : implicitWidth
        visible: page.libraryState !== ""

        Column {
            width: keyringProblem.availableWidth
            spacing: 4
            Heading {
                topPadding: 0
                text: page.libraryState === "waiting" ? qsTr("Waiting for the keyring…")
                                                      : qsTr("Velmora can't read this computer's key")
            }
            Note {
                objectName: "keyringProblemText"
                text: page.libraryState === "waiting"
                      ? qsTr("Velmora keeps this computer's key and your phones' pairing keys in the Secret Service, which has not answered yet. If your desktop asks to unlock its keyring, unlock it.")
                      : qsTr("Velmora keeps this computer's key and your phones' pairing keys in the Secret Service, and none is running and unlocked. Start or unlock your desktop's keyring (GNOME Keyring or KWallet), then start Velmora again.")
            }
        }
    }

    // Never before the phone list is known (a paired phone would otherwise start a pairing round), nor
    // without the library.
    PairingView {
        objectName: "pairingView"
        width: parent ? parent.width : implicitWidth
        visible: velmora.phonesKnown !== false && page.libraryState === "" && !page.paired
    }

    Frame {
        id: card
        objectName: "connectionCard"
        width: parent ? parent.width : implicitWidth
        visible: page.paired

        ColumnLayout {
            width: card.availableWidth
            spacing: 8

            Label {
                objectName: "connectionTitle"
                Layout.fillWidth: true
                text: Texts.connectionTitle(velmora.connection, page.phone)
                font.pointSize: page.font.pointSize > 0 ? page.font.pointSize * 1.3 : 14
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
            }
            Label {
                objectName: "connectionDetail"
                Layout.fillWidth: true
                visible: text !== ""
                text: Texts.connectionDetail(velmora.connection)
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                Button {
                    objectName: "connectButton"
                    visible: page.status === "waiting" || page.status === "idle"
                    highlighted: true
                    text: page.status === "waiting" ? qsTr("Try again") : qsTr("Connect")
                    onClicked: velmora.connectToPhone()
                }
                Button {
                    objectName: "pairAgainButton"
                    visible: page.status === "revoked"
                    highlighted: true
                    text: qsTr("Pair again…")
                    onClicked: velmora.forgetPhone()
                }
                Button {
                    objectName: "phoneAddressButton"
                    text: qsTr("Phone address…")
                    onClicked: addressDialog.open()
                }
                Item {
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "overviewUnpairButton"
                    visible: page.status !== "revoked"
                    text: qsTr("Unpair")
                    onClicked: page.unpair()
                }
            }
        }
    }

    Column {
        objectName: "systemStatusSection"
        width: parent ? parent.width : implicitWidth
        visible: page.connected
        spacing: 8

        Heading {
            text: qsTr("System Status")
        }
        Note {
            opacity: 0.8
            text: Texts.statusCaption(page.systemStatus, page.phone)
        }
        Repeater {
            objectName: "statusRows"
            model: Texts.statusRows(page.systemStatus, Texts.member(velmora.connection, "android") ?? "")

            RowLayout {
                required property var modelData

                width: parent ? parent.width : implicitWidth
                spacing: 8
                opacity: Texts.member(page.systemStatus, "availability") === "stale" ? 0.6 : 1
                Accessible.name: modelData.title + ": " + modelData.value

                IconImage {
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                    name: modelData.icon
                    sourceSize: Qt.size(16, 16)
                    color: page.palette.windowText
                    Accessible.ignored: true
                }
                Label {
                    Layout.preferredWidth: 160
                    text: modelData.title
                    opacity: 0.8
                    elide: Text.ElideRight
                }
                Label {
                    Layout.fillWidth: true
                    text: modelData.value
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    Heading {
        visible: page.paired
        text: qsTr("Features")
    }
    Column {
        objectName: "featureList"
        width: parent ? parent.width : implicitWidth
        visible: page.paired

        Repeater {
            model: page.features

            FeatureRow {
                required property var modelData

                objectName: "feature_" + modelData.key
                title: modelData.title
                detail: modelData.detail
                kind: modelData.kind
                onClicked: page.openSection(modelData.key)
            }
        }
    }

    PhoneAddressDialog {
        id: addressDialog
        parent: Overlay.overlay
        anchors.centerIn: parent
    }
}
