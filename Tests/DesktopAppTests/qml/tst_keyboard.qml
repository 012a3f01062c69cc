import QtQuick
import QtQuick.Controls
import QtTest
import Velmora

// The keyboard through the real window over the fake client: each row is a state, a sequence of keys
// given to the window, where the keyboard ends up and what was asked of the client on the way.
Item {
    id: stage
    width: 400
    height: 300

TestCase {
    id: test
    name: "Keyboard"
    when: windowShown

    property var made: null

    Component {
        id: mainComponent
        Main {}
    }

    function init() {
        failOnWarning(/Error:|Unable to assign|Binding loop/)
        velmora.reset()
    }

    function cleanup() {
        if (!made)
            return
        made.destroy()
        made = null
        wait(0)
    }

    // The window shown and active, so that the keys go to it.
    function showMain() {
        made = mainComponent.createObject(null)
        verify(made !== null)
        made.visible = true
        made.requestActivate()
        tryCompare(made, "active", true)
        return made
    }

    // What has the keyboard: its object name, else its text; "sidebar" for the section list (its
    // current row holds the keyboard inside it).
    function focusName(main) {
        const item = main.activeFocusItem
        if (!item)
            return "(nothing)"
        for (let up = item; up; up = up.parent) {
            if (up.objectName === "sidebar")
                return "sidebar"
        }
        return item.objectName !== "" ? item.objectName : String(item.text)
    }

    // Keys as the rows write them: "Tab", "Backtab" (Shift+Tab), "Down", "Up", "Enter", "Return",
    // "Space".
    function press(name) {
        const keys = {
            Tab: [Qt.Key_Tab, Qt.NoModifier], Backtab: [Qt.Key_Backtab, Qt.ShiftModifier],
            Down: [Qt.Key_Down, Qt.NoModifier], Up: [Qt.Key_Up, Qt.NoModifier],
            Enter: [Qt.Key_Enter, Qt.KeypadModifier], Return: [Qt.Key_Return, Qt.NoModifier],
            Space: [Qt.Key_Space, Qt.NoModifier]
        }
        verify(keys[name] !== undefined, name)
        keyClick(keys[name][0], keys[name][1])
    }

    function test_keys_data() {
        return [
            // Nothing paired: the card's button, the section list and the pairing view's button.
            { tag: "the section list has the keyboard at start", names: [], keys: [],
              path: [], focus: "sidebar", section: "overview" },
            { tag: "Tab cycles back to the section list", names: [],
              keys: ["Tab", "Tab", "Tab"], path: ["pairByCodeButton", "addPhoneButton", "sidebar"],
              focus: "sidebar", section: "overview" },
            { tag: "Shift+Tab cycles back the other way", names: [],
              keys: ["Backtab", "Backtab", "Backtab"], path: ["addPhoneButton", "pairByCodeButton", "sidebar"],
              focus: "sidebar", section: "overview" },
            { tag: "arrow keys move within the section list", names: [],
              keys: ["Down", "Down", "Up"], path: ["sidebar", "sidebar", "sidebar"],
              focus: "sidebar", section: "notifications", calls: ["cancelPairing"] },
            { tag: "Enter presses a button and the address takes the keyboard", names: [],
              keys: ["Tab", "Enter"], path: ["pairByCodeButton", "pairingAddressField"],
              focus: "pairingAddressField", section: "overview", calls: ["cancelPairing"] },
            { tag: "Return does as Enter", names: [],
              keys: ["Tab", "Return"], path: ["pairByCodeButton", "pairingAddressField"],
              focus: "pairingAddressField", section: "overview", calls: ["cancelPairing"] },
            { tag: "Space does as Enter", names: [],
              keys: ["Tab", "Space"], path: ["pairByCodeButton", "pairingAddressField"],
              focus: "pairingAddressField", section: "overview", calls: ["cancelPairing"] },
            { tag: "a section reached by keys is reached by Tab too", names: [],
              keys: ["Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Tab", "Tab"],
              path: ["sidebar", "sidebar", "sidebar", "sidebar", "sidebar", "sidebar", "sidebar", "sidebar",
                     "autostartBox", "aboutQt"],
              focus: "aboutQt", section: "settings", calls: ["cancelPairing"] },
            // A paired phone: the connection card and the feature rows are stops, then the list again.
            { tag: "a paired phone's overview, round the cycle", names: ["Pixel 8"],
              keys: ["Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab"],
              path: ["connectButton", "phoneAddressButton", "overviewUnpairButton", "feature_notifications",
                     "feature_clipboard", "feature_files", "feature_mirroring", "feature_camera",
                     "feature_microphone", "phoneMenuButton", "sidebar"],
              focus: "sidebar", section: "overview" },
            { tag: "Enter on a feature row opens its page", names: ["Pixel 8"],
              keys: ["Tab", "Tab", "Tab", "Tab", "Tab", "Enter"],
              path: ["connectButton", "phoneAddressButton", "overviewUnpairButton", "feature_notifications",
                     "feature_clipboard", "feature_clipboard"],
              section: "clipboard" },
            { tag: "Enter on Connect connects", names: ["Pixel 8"],
              keys: ["Tab", "Enter"], path: ["connectButton", "connectButton"],
              focus: "connectButton", section: "overview", calls: ["connectToPhone"] },
        ]
    }
    function test_keys(row) {
        velmora.phoneNames = row.names
        const main = showMain()
        compare(focusName(main), "sidebar")
        const path = []
        for (const key of row.keys) {
            press(key)
            path.push(focusName(main))
        }
        compare(path, row.path)
        if (row.focus !== undefined)
            compare(focusName(main), row.focus)
        compare(main.section, row.section)
        const calls = velmora.callNames().filter(n => n !== "startQRPairing" && n !== "watchSystemStatus")
        compare(calls, row.calls || [])
    }

    // Pairing by code: the answer has the keyboard once the code shows, Enter gives it, and the address
    // takes the keyboard again when the code goes.
    function test_code_answer_takes_the_keyboard() {
        const main = showMain()
        press("Tab")
        press("Enter")
        compare(focusName(main), "pairingAddressField")
        velmora.pairingCode = 42
        compare(focusName(main), "codesMatchButton")
        press("Tab")
        compare(focusName(main), "codesDifferButton")
        press("Backtab")
        press("Enter")
        compare(velmora.calls.filter(c => c.name === "answerCode"), [{ name: "answerCode", match: true }])
        velmora.pairingCode = 0
        compare(focusName(main), "pairingAddressField")
    }

    // The phone-address dialog: the field has the keyboard; Tab reaches its buttons and Enter presses
    // them.
    function test_address_dialog_keys() {
        velmora.phoneNames = ["Pixel 8"]
        const main = showMain()
        press("Tab")
        press("Tab")
        compare(focusName(main), "phoneAddressButton")
        press("Enter")
        const dialog = findChild(main, "phoneAddressDialog")
        tryCompare(dialog, "opened", true)
        compare(focusName(main), "phoneAddressField")
        keyClick(Qt.Key_A)
        press("Tab")
        compare(focusName(main), "phoneAddressClearButton")
        press("Enter")
        compare(findChild(main, "phoneAddressField").text, "")
        press("Tab")
        press("Tab")
        compare(focusName(main), "phoneAddressSaveButton")
        press("Enter")
        tryCompare(dialog, "visible", false)
        compare(velmora.calls.filter(c => c.name === "setPhoneAddress"), [{ name: "setPhoneAddress", address: "" }])
    }

    // The card's menu opens with Enter and its rows take Enter too.
    function test_card_menu_keys() {
        velmora.phoneNames = ["Pixel 8"]
        const main = showMain()
        press("Backtab")
        compare(focusName(main), "phoneMenuButton")
        press("Enter")
        const item = findChild(main, "cardConnectItem")
        tryVerify(() => item.visible)
        press("Down")
        tryCompare(item, "activeFocus", true)
        press("Return")
        compare(velmora.callNames(["connectToPhone"]), ["connectToPhone"])
        tryVerify(() => !item.visible)
    }

    // The unpair dialog opens with the keyboard on Cancel; Enter there closes it without unpairing.
    function test_unpair_dialog_keys() {
        velmora.phoneNames = ["Pixel 8"]
        const main = showMain()
        const dialog = findChild(main, "forgetDialog")
        dialog.open()
        tryCompare(dialog, "opened", true)
        compare(focusName(main), "forgetCancelButton")
        press("Enter")
        tryCompare(dialog, "visible", false)
        compare(velmora.callNames(["forgetPhone"]), [])
        dialog.open()
        tryCompare(dialog, "opened", true)
        press("Backtab")
        compare(focusName(main), "unpairButton")
        press("Return")
        compare(velmora.callNames(["forgetPhone"]), ["forgetPhone"])
    }
}
}
