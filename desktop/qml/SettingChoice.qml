import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A labelled choice over one field of a settings section; model is a list of {text, value}. A change
// sends a copy of the whole section with the field set to the chosen value.
RowLayout {
    id: choice

    property string label
    property string boxName
    property var model: []
    property string section
    property string field

    readonly property var sectionObject: velmora.settings[section]
    // The first entry whose value is the field's; the first entry when none is, or when the library
    // returned no such section.
    readonly property int chosenIndex: {
        if (!sectionObject)
            return 0
        for (let i = 0; i < model.length; ++i) {
            if (model[i].value === sectionObject[field])
                return i
        }
        return 0
    }

    width: parent ? parent.width : implicitWidth
    spacing: 12

    Label {
        Layout.fillWidth: true
        text: choice.label
        wrapMode: Text.Wrap
    }

    ComboBox {
        id: box
        objectName: choice.boxName
        Layout.minimumWidth: 220
        textRole: "text"
        valueRole: "value"
        model: choice.model
        currentIndex: choice.chosenIndex
        Accessible.name: choice.label

        onActivated: index => {
            const copy = Object.assign({}, choice.sectionObject || {})
            copy[choice.field] = choice.model[index].value
            velmora.setSettings(choice.section, copy)
        }
    }

    // A choice ends the binding; the settings read back after every write bring it back, so a
    // refused write shows the stored choice again.
    Connections {
        target: velmora

        function onSettingsChanged() {
            box.currentIndex = Qt.binding(() => choice.chosenIndex)
        }
    }
}
