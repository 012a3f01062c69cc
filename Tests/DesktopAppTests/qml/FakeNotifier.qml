import QtQuick

// Stands in for the desktop-notification bridge ("notifier").
QtObject {
    property var replies: []

    signal replyWanted(string id, int index, string label)

    function reply(id, index, text) {
        replies = replies.concat([{ id: id, index: index, text: text }])
    }
}
