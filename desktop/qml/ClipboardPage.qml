import QtQuick
import QtQuick.Controls
import "Texts.js" as Texts

// The clipboard's switches, and how the phone's copies reach this computer.
SectionPage {
    id: page
    objectName: "clipboardPage"
    title: qsTr("Clipboard")
    summary: qsTr("What you copy here can be pasted on your phone, and what you copy on your phone can be pasted here.")

    readonly property var section: velmora.settings["clipboard"]
    // The program sets this context property; without it the clipboard is taken to sync only while
    // the window is focused.
    readonly property bool inBackground: typeof clipboardInBackground !== "undefined" && clipboardInBackground === true

    SettingSwitch {
        objectName: "clipToPhone"
        text: qsTr("This computer → phone")
        section: "clipboard"
        field: "macToPhone"
    }
    SettingSwitch {
        objectName: "clipFromPhone"
        text: qsTr("Phone → this computer")
        section: "clipboard"
        field: "phoneToMac"
    }
    SettingSwitch {
        objectName: "clipImages"
        text: qsTr("Include images")
        section: "clipboard"
        field: "includeImages"
    }
    SettingChoice {
        label: qsTr("Largest image")
        boxName: "clipLargestImage"
        section: "clipboard"
        field: "maxImageBytes"
        model: [
            { text: qsTr("5 MB"), value: 5242880 },
            { text: qsTr("20 MB"), value: 20971520 },
        ]
        // Images are sent unless switched off, so a section that never stored the switch leaves
        // the choice open.
        enabled: !page.section || page.section.includeImages === undefined || page.section.includeImages === true
    }
    Note {
        opacity: 0.8
        text: qsTr("Password-manager items and other concealed copies never leave this computer.")
    }
    Note {
        objectName: "clipboardNote"
        text: page.inBackground ? "" : qsTr("On this desktop, the clipboard syncs with your phone while Velmora is focused.")
    }
    Note {
        objectName: "clipboardOfflineNote"
        text: Texts.connected(velmora.status) ? "" : qsTr("The clipboard syncs once your phone is connected.")
    }
    Heading {
        text: qsTr("How phone copies reach this computer")
    }
    Note {
        opacity: 0.8
        text: qsTr("Copies on your phone reach this computer automatically when Velmora's accessibility service is on; otherwise with one tap from the Quick Settings tile, the notification, or Share → Copy to Mac (the phone's name for it).")
    }
}
