import QtQuick
import QtQuick.Controls

// The unknown CAN ids of the selected log: wrapped text in a bordered box that scrolls
// vertically and never horizontally. Its height is set by the window.
Rectangle {
    id: root

    property string text: ""

    // The wrapped text must not push the column wider.
    implicitWidth: 0
    implicitHeight: 90
    color: "transparent"
    border.width: 1
    border.color: "#CCCCCC"

    ScrollView {
        id: scroll
        objectName: "unknown_ids_scroll"

        anchors.fill: parent
        contentWidth: availableWidth

        Label {
            objectName: "unknown_ids_label"
            width: scroll.availableWidth
            height: Math.max(implicitHeight, scroll.availableHeight)
            wrapMode: Text.WordWrap
            text: root.text
        }
    }
}
