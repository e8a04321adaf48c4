import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The results of every successful run since start-up: the list of runs and their logs on the
// left, the selected log's details on the right. The window never writes its own properties;
// the application writes them and handles select(int).
//
// `entries` is a list model with the roles of a ResultEntry record: label (string),
// is_header (bool, the row heads a run) and is_newest (bool, the row heads the newest run).
// `error_rows` is a table model of three text columns.
ApplicationWindow {
    id: root

    property var entries: []
    property int current_index: -1
    property string heading: ""
    property string date_text: ""
    property int unknown_id_count: 0
    property int error_frame_count: 0
    property string unknown_ids_text: ""
    property string runtime_stats: ""
    property var error_rows: []

    signal select(int index)

    // The selected row stays in view: a run that ends selects its first file, which may lie
    // below the rows the list shows.
    function show_current_row() {
        if (root.current_index >= 0 && root.current_index < list.count)
            list.positionViewAtIndex(root.current_index, ListView.Contain)
    }
    onCurrent_indexChanged: show_current_row()

    title: "Decode results"
    width: 900
    height: 520
    // The content's minimum is the window's minimum.
    minimumWidth: content.Layout.minimumWidth + 16
    minimumHeight: content.Layout.minimumHeight + 16

    RowLayout {
        id: content
        objectName: "content"

        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        Rectangle {
            objectName: "left_pane"

            Layout.minimumWidth: 280
            Layout.preferredWidth: 280
            Layout.maximumWidth: 280
            Layout.fillHeight: true
            color: "transparent"
            border.width: 1
            border.color: "#CCCCCC"

            ListView {
                id: list
                objectName: "result_list"

                anchors.fill: parent
                clip: true
                model: root.entries
                ScrollBar.vertical: ScrollBar {}
                onModelChanged: root.show_current_row()
                onCountChanged: root.show_current_row()

                delegate: ResultRow {
                    width: ListView.view.width
                    current_index: root.current_index
                    onSelect: (index) => root.select(index)
                }
            }
        }

        ColumnLayout {
            id: right_pane
            objectName: "right_pane"

            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 6

            Label {
                objectName: "heading"
                Layout.fillWidth: true
                Layout.minimumWidth: Math.ceil(implicitWidth)
                font.pixelSize: 14
                font.weight: Font.Bold
                text: root.current_index >= 0 ? root.heading : "Select an ASC file on the left."
            }

            // The eight detail elements exist only while a log is selected: they are created
            // together when current_index turns non-negative and destroyed when it turns negative.
            Loader {
                id: details
                objectName: "details"

                Layout.fillWidth: true
                Layout.fillHeight: true
                // A Loader is no layout: pass the details' own minimum on to the pane.
                Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
                Layout.minimumHeight: item ? item.Layout.minimumHeight : 0
                active: root.current_index >= 0
                visible: active
                sourceComponent: FileDetails {
                    date_text: root.date_text
                    unknown_id_count: root.unknown_id_count
                    error_frame_count: root.error_frame_count
                    unknown_ids_text: root.unknown_ids_text
                    runtime_stats: root.runtime_stats
                    error_rows: root.error_rows
                }
            }

            // Holds the heading at the top while the details are absent; the error table
            // takes the spare height otherwise.
            Item {
                Layout.fillHeight: true
                visible: root.current_index < 0
            }
        }
    }
}
