import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The application's own settings: start at login, the paired phone, and about.
SectionPage {
    id: page
    objectName: "settingsPage"

    signal forget()

    title: qsTr("Settings")

    readonly property string phones: velmora.phoneNames.join(", ")

    CheckBox {
        objectName: "autostartBox"
        text: qsTr("Start Velmora when you log in")
        checked: autostart ? autostart.enabled : false
        onToggled: {
            if (autostart)
                autostart.enabled = checked
            checked = Qt.binding(() => autostart ? autostart.enabled : false)
        }
    }

    Heading {
        visible: velmora.phoneNames.length > 0
        text: qsTr("Phone")
    }

    RowLayout {
        width: parent.width
        visible: velmora.phoneNames.length > 0
        spacing: 12

        Label {
            objectName: "pairedPhones"
            Layout.fillWidth: true
            text: page.phones
            elide: Text.ElideRight
        }
        Button {
            objectName: "unpairPhone"
            text: qsTr("Unpair…")
            icon.name: "edit-delete"
            Accessible.name: qsTr("Unpair %1").arg(page.phones)
            onClicked: page.forget()
        }
    }

    Heading {
        text: qsTr("About")
    }

    Note {
        text: qsTr("Velmora for %1. Your phone and this computer talk directly over your Wi-Fi, encrypted; nothing goes through the internet.").arg("Linux")
    }

    Button {
        objectName: "aboutQt"
        text: qsTr("About Qt")
        onClicked: {
            if (about)
                about.showQtLicence()
        }
    }
}
