import QtQuick
import QtQuick.Controls

// Shows and writes one boolean field of a settings section (within one of its group objects when
// group is set). The library stores whole sections, so a change sends a copy of the section with the
// field changed.
Switch {
    id: control

    property string section
    property string group
    property string field

    readonly property var sectionObject: velmora.settings[section]
    readonly property var fieldOwner: group === "" ? sectionObject : (sectionObject ? sectionObject[group] : undefined)

    readonly property bool stored: fieldOwner !== undefined && fieldOwner !== null && fieldOwner[field] === true

    width: parent ? parent.width : implicitWidth
    checked: stored

    // A toggle ends the binding; the settings read back after every write bring it back, so a
    // refused write shows the stored value again.
    Connections {
        target: velmora

        function onSettingsChanged() {
            control.checked = Qt.binding(() => control.stored)
        }
    }

    onToggled: {
        const copy = Object.assign({}, sectionObject || {})
        if (group === "") {
            copy[field] = checked
        } else {
            const inner = Object.assign({}, copy[group] || {})
            inner[field] = checked
            copy[group] = inner
        }
        velmora.setSettings(section, copy)
    }
}
