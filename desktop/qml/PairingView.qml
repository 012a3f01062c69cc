import QtQuick
import QtQuick.Controls
import "Texts.js" as Texts

// Pairing while no phone is paired: a QR code the phone scans, or an address and a six-digit code
// both sides show. Pairing keeps the library listening and the code changing, so it runs only
// while this view is visible as an item (hiding the window to the tray does not stop it).
Column {
    id: view

    property bool byCode: false
    property bool ready: false

    readonly property string qr: velmora.pairingQR
    readonly property string pairing: velmora.pairingState
    readonly property int code: velmora.pairingCode
    // "000 042" for 42.
    readonly property string codeText: {
        const digits = String(code).padStart(6, "0")
        return digits.slice(0, 3) + " " + digits.slice(3)
    }

    function startQR() {
        byCode = false
        velmora.startQRPairing()
    }

    // The keyboard goes where the person answers next: the address once pairing by code is chosen,
    // the answer once both sides show the code, the address again when the code is gone.
    onCodeChanged: {
        if (!byCode || !visible)
            return
        if (code !== 0)
            codesMatch.forceActiveFocus()
        else
            addressField.forceActiveFocus()
    }

    spacing: 12

    Component.onCompleted: {
        ready = true
        if (visible)
            startQR()
    }
    Component.onDestruction: {
        if (typeof velmora !== "undefined" && velmora)
            velmora.cancelPairing()
    }
    onVisibleChanged: {
        if (!ready)
            return
        if (visible)
            startQR()
        else
            velmora.cancelPairing()
    }

    Heading {
        text: qsTr("Pair with your phone")
    }

    // The QR way.
    Note {
        visible: !view.byCode
        text: qsTr("On your phone, open Velmora and scan this code.")
    }
    Rectangle {
        objectName: "pairingQR"
        visible: !view.byCode && view.qr !== ""
        width: 232
        height: 232
        radius: 8
        color: "white"

        Image {
            objectName: "pairingQRImage"
            anchors.fill: parent
            anchors.margins: 4
            source: view.qr !== "" ? "image://qr/" + encodeURIComponent(view.qr) : ""
            sourceSize: Qt.size(224, 224)
            smooth: false
            fillMode: Image.PreserveAspectFit
            Accessible.role: Accessible.Graphic
            Accessible.name: qsTr("Pairing code to scan with your phone")
        }
    }
    Note {
        objectName: "pairingQRNote"
        visible: !view.byCode && text !== ""
        text: Texts.pairing(view.pairing)
    }
    Row {
        visible: !view.byCode
        spacing: 8

        Button {
            objectName: "newQRButton"
            visible: view.pairing.startsWith("qrFailed")
            highlighted: true
            text: qsTr("Show a new code")
            onClicked: view.startQR()
        }
        Button {
            id: pairByCode
            objectName: "pairByCodeButton"
            flat: true
            text: qsTr("Can't scan? Pair with a code")
            onClicked: {
                velmora.cancelPairing()
                view.byCode = true
                addressField.forceActiveFocus()
            }
        }
    }

    // The code way.
    Note {
        visible: view.byCode
        text: qsTr("On your phone, open Velmora and choose Pair with a code. Then enter the address it shows.")
    }
    Row {
        visible: view.byCode && view.code === 0
        spacing: 8

        TextField {
            id: addressField
            objectName: "pairingAddressField"
            width: Math.min(360, view.width - pairButton.width - parent.spacing)
            placeholderText: qsTr("Phone address, e.g. 192.168.1.20")
            Accessible.name: qsTr("Phone address")
            onAccepted: {
                if (text !== "")
                    velmora.pairWithCode(text)
            }
        }
        Button {
            id: pairButton
            objectName: "pairButton"
            highlighted: true
            enabled: addressField.text !== ""
            text: qsTr("Pair")
            onClicked: velmora.pairWithCode(addressField.text)
        }
    }
    Note {
        objectName: "pairingCodeNote"
        visible: view.byCode && text !== ""
        text: Texts.pairing(view.pairing)
    }
    Label {
        objectName: "pairingCode"
        visible: view.byCode && view.code !== 0
        text: view.codeText
        font.pointSize: 28
        font.family: "monospace"
        Accessible.name: qsTr("Pairing code %1").arg(text)
    }
    Row {
        visible: view.byCode && view.code !== 0
        spacing: 8

        Button {
            id: codesMatch
            objectName: "codesMatchButton"
            highlighted: true
            text: qsTr("Codes match")
            onClicked: velmora.answerCode(true)
        }
        Button {
            objectName: "codesDifferButton"
            text: qsTr("Don't match")
            onClicked: velmora.answerCode(false)
        }
    }
    Button {
        objectName: "scanInsteadButton"
        visible: view.byCode
        flat: true
        text: qsTr("Scan a code instead")
        onClicked: {
            view.startQR()
            pairByCode.forceActiveFocus()
        }
    }
}
