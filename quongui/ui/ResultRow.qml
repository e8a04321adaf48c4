import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One row of the results list: a run header (bold, with a "NEW" badge on the newest run) or a
// log's file name indented under it. A click only raises select(index); the highlight follows
// current_index, which the application writes.
Rectangle {
    id: root

    required property int index
    required property string label
    required property bool is_header
    required property bool is_newest
    property int current_index: -1

    signal select(int index)

    height: 26
    color: root.index === root.current_index ? "#3A78D8" : "transparent"

    MouseArea {
        objectName: "row_touch"
        anchors.fill: parent
        onClicked: root.select(root.index)

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: root.is_header ? 6 : 24
            anchors.rightMargin: 6
            spacing: 6

            Label {
                id: label_text
                objectName: "row_label"

                // A long label shrinks down to its ellipsis; the badge keeps its 38 px.
                Layout.minimumWidth: Math.ceil(Math.min(implicitWidth, ellipsis.advanceWidth))
                Layout.preferredWidth: Math.ceil(implicitWidth)
                Layout.fillWidth: true
                Layout.fillHeight: true
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                font.weight: root.is_header ? Font.Bold : Font.Normal
                text: root.label

                TextMetrics {
                    id: ellipsis
                    font: label_text.font
                    text: "\u2026"
                }
            }

            Loader {
                objectName: "badge_slot"
                Layout.preferredWidth: 38
                Layout.preferredHeight: 16
                Layout.alignment: Qt.AlignVCenter
                active: root.is_header && root.is_newest
                visible: active
                sourceComponent: Rectangle {
                    objectName: "badge"
                    color: "#2ECC71"
                    radius: 3

                    Label {
                        width: Math.ceil(implicitWidth)
                        height: Math.ceil(implicitHeight)
                        x: (parent.width - width) / 2
                        y: (parent.height - height) / 2
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: "#FFFFFF"
                        font.pixelSize: 10
                        text: "NEW"
                    }
                }
            }
        }
    }
}
