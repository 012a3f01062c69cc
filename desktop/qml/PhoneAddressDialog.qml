import QtQuick
import QtQuick.Controls
import "Keyboard.js" as Keyboard
import "Texts.js" as Texts

// Where to look for the phone first, for when it can't be found on the Wi-Fi by itself (a Tailscale
// name, a fixed address). An empty address goes back to finding the phone by itself.
Dialog {
    id: dialog
    objectName: "phoneAddressDialog"

    // The library refused the last address: say what an address looks like.
    property bool refused: false
    // Set while the dialog opens again after a refusal, so the typed text stays.
    property bool reopening: false

    readonly property var names: velmora.phoneNames
    readonly property string phone: names.length > 0 ? names[0] : qsTr("the phone")
    readonly property string exampleHost: "my-phone.tail4f2a.ts.net"

    title: qsTr("%1's address").arg(phone)
    modal: true
    width: parent ? Math.min(parent.width - 32, 480) : 480

    onAboutToShow: {
        if (!reopening) {
            const address = Texts.member(velmora.connection, "address")
            field.text = address === undefined ? "" : String(address)
            refused = false
        }
        reopening = false
        field.forceActiveFocus()
    }
    onOpened: field.forceActiveFocus()
    function refuse() {
        refused = true
        reopening = true
        // After the closing that accepting started has run its course.
        Qt.callLater(dialog.open)
    }

    onAccepted: {
        if (!velmora.setPhoneAddress(field.text))
            refuse()
    }

    // The library answers off the GUI thread.
    Connections {
        target: velmora
        ignoreUnknownSignals: true

        function onPhoneAddressAnswered(accepted) {
            if (!accepted)
                dialog.refuse()
        }
    }

    Column {
        width: dialog.availableWidth
        spacing: 8

        Label {
            width: parent.width
            text: qsTr("Velmora finds %1 on your Wi-Fi by itself, and remembers its Tailscale address when it has one. Enter an address only if it can't find the phone — for example a Tailscale name.").arg(dialog.phone)
            wrapMode: Text.Wrap
        }
        TextField {
            id: field
            objectName: "phoneAddressField"
            width: parent.width
            placeholderText: dialog.exampleHost
            Accessible.name: qsTr("IP address or host name")
            onTextEdited: dialog.refused = false
            onAccepted: dialog.accept()
        }
        Label {
            objectName: "phoneAddressHint"
            width: parent.width
            opacity: 0.8
            wrapMode: Text.Wrap
            text: dialog.refused
                  ? qsTr("That isn't an address. It looks like 192.168.1.20 or") + " " + dialog.exampleHost + "."
                  : qsTr("The port is optional (47390).")
        }
    }

    footer: DialogButtonBox {
        // The dialog is a popup, above the window's own key handler: Enter presses its buttons here.
        Keys.onPressed: event => Keyboard.pressFocused(event, Window.activeFocusItem)

        Button {
            objectName: "phoneAddressClearButton"
            visible: field.text !== ""
            text: qsTr("Clear")
            DialogButtonBox.buttonRole: DialogButtonBox.ResetRole
            onClicked: field.text = ""
        }
        Button {
            objectName: "phoneAddressCancelButton"
            text: qsTr("Cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "phoneAddressSaveButton"
            highlighted: true
            text: qsTr("Save")
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
}
