import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The selected log's details under the results window's heading, top to bottom: date line,
// counts line, unknown-id caption and box, error-frame caption and table, statistics caption
// and line. Each shows the window property of the same name; nothing here writes one.
ColumnLayout {
    id: root

    property string date_text: ""
    property int unknown_id_count: 0
    property int error_frame_count: 0
    property string unknown_ids_text: ""
    property string runtime_stats: ""
    property var error_rows: []

    spacing: 6

    Label {
        objectName: "date_line"
        Layout.fillWidth: true
        Layout.minimumWidth: Math.ceil(implicitWidth)
        text: "Date: " + root.date_text
    }

    Label {
        objectName: "counts_line"
        Layout.fillWidth: true
        Layout.minimumWidth: Math.ceil(implicitWidth)
        text: "Unknown IDs: " + root.unknown_id_count + "    Error frames: " + root.error_frame_count
    }

    Label {
        objectName: "unknown_ids_caption"
        Layout.fillWidth: true
        Layout.minimumWidth: Math.ceil(implicitWidth)
        font.weight: Font.Bold
        text: "Unknown CAN IDs"
    }

    UnknownIdBox {
        objectName: "unknown_id_box"
        Layout.fillWidth: true
        Layout.minimumHeight: 90
        Layout.preferredHeight: 90
        Layout.maximumHeight: 90
        text: root.unknown_ids_text
    }

    Label {
        objectName: "error_frames_caption"
        Layout.fillWidth: true
        Layout.minimumWidth: Math.ceil(implicitWidth)
        font.weight: Font.Bold
        text: "Error frames"
    }

    ErrorTable {
        objectName: "error_table"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumWidth: 400
        Layout.minimumHeight: 200
        rows: root.error_rows
    }

    Label {
        objectName: "runtime_stats_caption"
        Layout.fillWidth: true
        Layout.minimumWidth: Math.ceil(implicitWidth)
        font.weight: Font.Bold
        text: "Runtime stats"
    }

    Label {
        objectName: "stats_line"
        Layout.fillWidth: true
        Layout.minimumWidth: Math.ceil(implicitWidth)
        text: root.runtime_stats
    }
}
