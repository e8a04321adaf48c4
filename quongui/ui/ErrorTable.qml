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
            // The titles belong to the table, so they show even while it has no rows. Not
            // synced through syncView: a header synced to a table without rows drops its cells.
            model: ["Timestamp", "Channel", "Data (binary)"]
            textRole: ""
            interactive: false
            contentX: table.contentX
            columnWidthProvider: (column) => table.width / 3
            onWidthChanged: forceLayout()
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

            // The window's one model is reset for each selected log, and a reset keeps the
            // view where it was scrolled; each log starts at its first row.
            Connections {
                target: table.model
                ignoreUnknownSignals: true

                function onModelReset() {
                    table.contentX = table.originX
                    table.contentY = table.originY
                }
            }

            // A click or the arrow keys move the current row, which is highlighted; it stays
            // inside the table.
            selectionModel: ItemSelectionModel {}
            selectionBehavior: TableView.SelectRows

            delegate: Rectangle {
                id: cell

                required property string display
                required property int row

                readonly property bool is_current: cell.row === table.currentRow

                implicitHeight: text.implicitHeight + 8
                color: cell.is_current ? palette.highlight
                                       : cell.row % 2 === 0 ? palette.base : palette.alternateBase

                Label {
                    id: text
                    anchors.fill: parent
                    leftPadding: 6
                    rightPadding: 6
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    color: cell.is_current ? palette.highlightedText : palette.text
                    text: cell.display
                }
            }
        }
    }
}
