import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Keyboard.js" as Keyboard
import "Texts.js" as Texts

// The application window: the phone's card and the list of sections on the left, the chosen
// section's page beside it. No Quick Controls style is set, so the desktop's own look, palette and
// icon theme apply. Shown by the program (not here): it stays hidden when started in the background
// with a tray.
ApplicationWindow {
    id: window

    // In sidebar and page order; the pages in the stack below follow the same order.
    readonly property var sections: [
        { key: "overview", title: qsTr("Overview"), icon: "phone" },
        { key: "notifications", title: qsTr("Notifications"), icon: "preferences-desktop-notification" },
        { key: "clipboard", title: qsTr("Clipboard"), icon: "edit-paste" },
        { key: "files", title: qsTr("Files"), icon: "folder" },
        { key: "mirroring", title: qsTr("Mirroring"), icon: "video-display" },
        { key: "camera", title: qsTr("Camera"), icon: "camera-web" },
        { key: "microphone", title: qsTr("Microphone"), icon: "microphone-sensitivity-high" },
        { key: "diagnostics", title: qsTr("Diagnostics"), icon: "dialog-information" },
        { key: "settings", title: qsTr("Settings"), icon: "preferences-system" }
    ]
    property string section: "overview"
    // An unknown key shows the first page.
    readonly property int sectionIndex: {
        for (let i = 0; i < sections.length; ++i) {
            if (sections[i].key === section)
                return i
        }
        return 0
    }

    function openSection(key) {
        section = key
    }

    width: 880
    height: 600
    minimumWidth: 720
    minimumHeight: 480
    visible: false
    title: qsTr("Velmora")

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // Enter presses the focused button of any page or of the sidebar's card.
        Keys.onPressed: event => Keyboard.pressFocused(event, window.activeFocusItem)

        Rectangle {
            Layout.preferredWidth: 230
            Layout.fillHeight: true
            color: window.palette.base

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                DeviceCard {
                    Layout.fillWidth: true
                    onAddPhone: window.openSection("overview")
                    onForget: forgetDialog.open()
                }

                MenuSeparator {
                    Layout.fillWidth: true
                }

                ListView {
                    id: sidebar
                    objectName: "sidebar"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    focus: true
                    // One stop of the Tab cycle; the arrow keys move within it.
                    activeFocusOnTab: true
                    keyNavigationEnabled: true
                    model: window.sections
                    Accessible.name: qsTr("Sections")
                    Accessible.role: Accessible.List

                    // Keys move the current row; the shown section follows it.
                    onCurrentIndexChanged: {
                        if (currentIndex >= 0 && currentIndex !== window.sectionIndex)
                            window.openSection(window.sections[currentIndex].key)
                    }

                    delegate: ItemDelegate {
                        required property var modelData
                        required property int index

                        width: ListView.view.width
                        // The list is the Tab stop, not each row.
                        focusPolicy: Qt.NoFocus
                        text: modelData.title
                        icon.name: modelData.icon
                        highlighted: ListView.isCurrentItem
                        onClicked: {
                            window.openSection(modelData.key)
                            sidebar.forceActiveFocus()
                        }
                    }
                }
                // Follows the shown section however it was chosen (a page, the card, a click).
                Binding {
                    target: sidebar
                    property: "currentIndex"
                    value: window.sectionIndex
                }
            }
        }

        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: window.palette.windowText
            opacity: 0.15
        }

        // Each page is made the first time it is shown and then kept (a draft or a scroll position
        // stays), so the window opens with one page made instead of nine.
        StackLayout {
            objectName: "pages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: window.sectionIndex

            Loader {
                active: window.sectionIndex === 0 || item !== null
                sourceComponent: OverviewPage {
                    onOpenSection: key => window.openSection(key)
                    onUnpair: forgetDialog.open()
                }
            }
            Loader {
                active: window.sectionIndex === 1 || item !== null
                sourceComponent: NotificationsPage {
                    onOpenSection: key => window.openSection(key)
                }
            }
            Loader {
                active: window.sectionIndex === 2 || item !== null
                sourceComponent: ClipboardPage {
                    onOpenSection: key => window.openSection(key)
                }
            }
            Loader {
                active: window.sectionIndex === 3 || item !== null
                sourceComponent: FilesPage {
                    onOpenSection: key => window.openSection(key)
                }
            }
            Loader {
                active: window.sectionIndex === 4 || item !== null
                sourceComponent: MirroringPage {
                    onOpenSection: key => window.openSection(key)
                }
            }
            Loader {
                active: window.sectionIndex === 5 || item !== null
                sourceComponent: CameraPage {
                    onOpenSection: key => window.openSection(key)
                }
            }
            Loader {
                active: window.sectionIndex === 6 || item !== null
                sourceComponent: MicrophonePage {
                    onOpenSection: key => window.openSection(key)
                }
            }
            Loader {
                active: window.sectionIndex === 7 || item !== null
                sourceComponent: DiagnosticsPage {
                    onOpenSection: key => window.openSection(key)
                }
            }
            Loader {
                active: window.sectionIndex === 8 || item !== null
                sourceComponent: SettingsPage {
                    onOpenSection: key => window.openSection(key)
                    onForget: forgetDialog.open()
                }
            }
        }
    }

    MirrorWindow {
        id: mirrorWindow
    }

    Dialog {
        id: forgetDialog
        objectName: "forgetDialog"

        readonly property var names: velmora.phoneNames

        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: qsTr("Unpair %1?").arg(names.length > 0 ? names[0] : qsTr("the phone"))
        contentWidth: Math.min(window.width - 80, 400)

        Label {
            objectName: "forgetText"
            width: forgetDialog.availableWidth
            // Only a connected phone hears of it; one that is away keeps listing this computer.
            text: Texts.connected(velmora.status)
                  ? qsTr("This computer and the phone forget each other. To use it here again, pair them again.")
                  : qsTr("The phone isn't connected, so only this computer forgets it: the phone still lists this computer until you remove it there. To use it here again, pair them again.")
            wrapMode: Text.Wrap
        }

        // The safe answer has the keyboard.
        onOpened: forgetCancel.forceActiveFocus()

        footer: DialogButtonBox {
            Keys.onPressed: event => Keyboard.pressFocused(event, window.activeFocusItem)

            Button {
                objectName: "unpairButton"
                text: qsTr("Unpair")
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    velmora.forgetPhone()
                    forgetDialog.close()
                }
            }
            Button {
                id: forgetCancel
                objectName: "forgetCancelButton"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }

    // Replies the desktop's notification server cannot take inline are typed here.
    Dialog {
        id: replyBox
        objectName: "replyBox"

        property string notificationId
        property int actionIndex: -1

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 480)
        modal: true
        title: qsTr("Reply")

        TextField {
            id: replyField
            objectName: "replyField"
            width: replyBox.availableWidth
            focus: true
            // Enter sends, but never an empty reply.
            onAccepted: {
                if (text.length > 0)
                    replyBox.accept()
            }
        }

        footer: DialogButtonBox {
            Keys.onPressed: event => Keyboard.pressFocused(event, window.activeFocusItem)

            Button {
                objectName: "sendButton"
                text: qsTr("Send")
                enabled: replyField.text.length > 0
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }

        onAccepted: notifier.reply(notificationId, actionIndex, replyField.text)
    }

    Connections {
        target: notifier
        ignoreUnknownSignals: true

        function onReplyWanted(id, index, label) {
            replyBox.notificationId = id
            replyBox.actionIndex = index
            replyField.placeholderText = label
            replyField.text = ""
            window.show()
            window.raise()
            window.requestActivate()
            replyBox.open()
            replyField.forceActiveFocus()
        }
    }
}
