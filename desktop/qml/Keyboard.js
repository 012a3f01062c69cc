.pragma library

// Qt Quick's buttons take only Space; Enter and Return press the focused one too, as the desktops'
// guidelines ask. A checkable button is toggled first, as a click toggles it. Pages and dialogs call
// this from a key handler above their controls, which sees the keys the focused control left.

function isButton(item) {
    return item !== null && item !== undefined && typeof item.toggle === "function"
        && item.checkable !== undefined && item.autoExclusive !== undefined && item.pressed !== undefined
}

function pressFocused(event, item) {
    if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
        return
    if ((event.modifiers & ~Qt.KeypadModifier) !== Qt.NoModifier)
        return
    if (!isButton(item) || !item.enabled || !item.visible)
        return
    event.accepted = true
    if (item.checkable) {
        item.toggle()
        item.toggled()
    }
    item.clicked()
}
