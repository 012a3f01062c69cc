import QtQuick
import QtQuick.Controls

// A sentence that shows only when there is something to say: pages bind its text to a Texts
// function, which returns "" otherwise.
Label {
    width: parent ? parent.width : implicitWidth
    visible: text !== ""
    wrapMode: Text.Wrap
    Accessible.name: text
}
