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

    Note {
        objectName: "filesNote"
        text: page.folder !== "" ? page.folder
                                 : Texts.connected(velmora.status) ? qsTr("Opening the phone's files…")
                                                                   : qsTr("Connect your phone to open its files.")
    }
    Button {
        objectName: "openFilesButton"
        text: qsTr("Open the phone's files")
        icon.name: "folder-open"
        visible: page.folder !== ""
        // Each part of the path encoded, so that a phone named with "#" or "?" still opens its folder.
        onClicked: Qt.openUrlExternally("file://" + page.folder.split("/").map(encodeURIComponent).join("/"))
    }
}
