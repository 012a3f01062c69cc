import QtQuick
import QtQuick.Controls
import "Texts.js" as Texts

// The phone's files as a folder of this computer, opened with the desktop's own file manager.
SectionPage {
    id: page
    objectName: "filesPage"
    title: qsTr("Files")
    summary: qsTr("Your phone's files are a folder in your home folder, Phones, while the phone is connected. Any app can open and save files there.")

    readonly property string folder: velmora.filesFolder || ""
    readonly property bool connected: Texts.connected(velmora.status)

    // The folder stays while the phone is away (it comes back with the phone), but nothing in it can
    // be read meanwhile.
    Note {
        objectName: "filesNote"
        text: page.folder !== "" && !page.connected
              ? qsTr("Your phone is away: its files in %1 can't be opened until it's back.").arg(page.folder)
              : page.folder !== "" ? page.folder
              : page.connected ? qsTr("Opening the phone's files…")
              : qsTr("Connect your phone to open its files.")
    }
    Button {
        objectName: "openFilesButton"
        text: qsTr("Open the phone's files")
        icon.name: "folder-open"
        visible: page.folder !== "" && page.connected
        // Each part of the path encoded, so that a phone named with "#" or "?" still opens its folder.
        onClicked: Qt.openUrlExternally("file://" + page.folder.split("/").map(encodeURIComponent).join("/"))
    }
}
