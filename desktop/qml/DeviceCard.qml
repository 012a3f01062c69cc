import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Keyboard.js" as Keyboard
import "Texts.js" as Texts

// The phone at the top of the sidebar: a way to add one while none is paired; otherwise its name,
// its connection and a menu of what can be done with it.
Control {
    id: card

    signal addPhone()
    signal forget()

    readonly property var names: velmora.phoneNames
    readonly property bool paired: names.length > 0
    readonly property string status: velmora.status
    readonly property bool linked: Texts.connected(status) || status === "connecting" || status === "waiting"
    readonly property bool revoked: status === "revoked"

    padding: 12

    contentItem: ColumnLayout {
        spacing: 8

        Button {
            objectName: "addPhoneButton"
            visible: !card.paired
            flat: true
            text: qsTr("Add phone")
            icon.name: "list-add"
            onClicked: card.addPhone()
        }

        RowLayout {
            visible: card.paired
            Layout.fillWidth: true
            spacing: 8

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Label {
                    Layout.fillWidth: true
                    text: card.paired ? card.names[0] : ""
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6

                    StatusDot {
                        kind: Texts.connected(card.status) ? "ok" : card.revoked ? "attention" : ""
                    }
                    // The name is just above: the connection alone.
                    Label {
                        objectName: "cardStatus"
                        Layout.fillWidth: true
                        text: Texts.connected(card.status) ? qsTr("Connected") : velmora.statusText
                        elide: Text.ElideRight
                        opacity: 0.8
                    }
                }
            }

            ToolButton {
                id: menuButton
                objectName: "phoneMenuButton"
                text: "⋯"
                Accessible.name: qsTr("Phone actions")
                ToolTip.text: qsTr("Phone actions")
                ToolTip.visible: hovered
                ToolTip.delay: 600
                onClicked: phoneMenu.popup(menuButton, 0, menuButton.height)

                Menu {
                    id: phoneMenu

                    // The menu's rows take Enter as its buttons do (the menu is a popup, above the
                    // window's own key handler).
                    MenuItem {
                        objectName: "cardConnectItem"
                        text: card.linked ? qsTr("Disconnect") : qsTr("Connect")
                        enabled: !card.revoked
                        Keys.onPressed: event => Keyboard.pressFocused(event, this)
                        onTriggered: {
                            if (card.linked)
                                velmora.disconnectFromPhone()
                            else
                                velmora.connectToPhone()
                        }
                    }
                    MenuItem {
                        objectName: "cardUnpairItem"
                        text: qsTr("Unpair…")
                        Keys.onPressed: event => Keyboard.pressFocused(event, this)
                        onTriggered: card.forget()
                    }
                }
            }
        }

        // The phone forgot this computer: forgetting it here too lets the Overview offer pairing.
        Button {
            visible: card.paired && card.revoked
            Layout.fillWidth: true
            highlighted: true
            text: qsTr("Pair again")
            onClicked: velmora.forgetPhone()
        }
    }
}
