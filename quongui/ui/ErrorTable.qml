import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The error frames of the selected log under three fixed column titles. The rows keep the
// model's order: nothing here sorts, whatever the header does when it is clicked.
Item {
    id: root

    property var rows: []

    implicitWidth: 400
    implicitHeight: 200

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        HorizontalHeaderView {
            id: header
            objectName: "error_table_header"

            Layout.fillWidth: true
            clip: true
            syncView: table
            // The titles belong to the table, so they show even before any rows arrive.
            model: ["Timestamp", "Channel", "Data (binary)"]
            textRole: ""
        }

        TableView {
            id: table
            objectName: "error_table_view"

            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            columnWidthProvider: (column) => table.width / 3
            onWidthChanged: forceLayout()
            model: root.rows

            ScrollBar.vertical: ScrollBar {}
            ScrollBar.horizontal: ScrollBar {}

            delegate: Rectangle {
                required property string display
                required property int row

                implicitHeight: cell.implicitHeight + 8
                color: row % 2 === 0 ? palette.base : palette.alternateBase

                Label {
                    id: cell
                    anchors.fill: parent
                    leftPadding: 6
                    rightPadding: 6
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    text: parent.display
                }
            }
        }
    }
}
