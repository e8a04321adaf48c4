import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The program's main window: three input rows, the lap-beacon check box and the bottom row
// with the status text and "Decode!". It holds no logic beyond bindings; the application
// writes every property and handles every signal.
ApplicationWindow {
    id: root

    property string dbc_path_text: ""
    property string asc_files_text: ""
    property string output_dir_text: ""
    property string status_text: ""
    property bool busy: false
    property bool asc_selected: false
    property bool results_available: false

    signal browse_dbc()
    signal browse_asc()
    signal browse_output_dir()
    signal decode()
    signal open_results()

    title: "Quon"
    width: 640
    height: 320
    // The user cannot shrink the window below what its elements need.
    minimumWidth: content.Layout.minimumWidth + 24
    minimumHeight: content.Layout.minimumHeight + 24

    ColumnLayout {
        id: content
        objectName: "content"

        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        GridLayout {
            id: inputs
            objectName: "inputs"

            Layout.fillWidth: true
            Layout.fillHeight: false
            Layout.margins: 8
            columns: 3
            rowSpacing: 8
            columnSpacing: 8

            Label {
                objectName: "dbc_label"
                Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
                text: "DBC file:"
            }
            TextField {
                objectName: "dbc_field"
                Layout.fillWidth: true
                readOnly: true
                text: root.dbc_path_text
            }
            Button {
                objectName: "browse_dbc_button"
                text: "Browse..."
                onClicked: root.browse_dbc()
            }

            Label {
                objectName: "asc_label"
                Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
                text: "ASC file(s):"
            }
            TextField {
                objectName: "asc_field"
                Layout.fillWidth: true
                readOnly: true
                text: root.asc_files_text
            }
            Button {
                objectName: "browse_asc_button"
                text: "Browse..."
                onClicked: root.browse_asc()
            }

            Label {
                objectName: "output_dir_label"
                Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
                text: "Output dir:"
            }
            TextField {
                objectName: "output_dir_field"
                Layout.fillWidth: true
                readOnly: true
                text: root.output_dir_text
            }
            Button {
                objectName: "browse_output_dir_button"
                text: "Browse..."
                onClicked: root.browse_output_dir()
            }
        }

        // Nothing reads this box yet: a run never depends on it.
        CheckBox {
            objectName: "lap_beacons"
            Layout.fillWidth: true
            text: "Generate lap beacons"
        }

        // Takes all extra height, so the bottom row stays at the bottom edge.
        Item {
            objectName: "filler"
            Layout.fillHeight: true
            Layout.preferredHeight: 0
        }

        RowLayout {
            id: bottom_row
            objectName: "bottom_row"

            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 8

            Loader {
                objectName: "spinner_slot"
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                Layout.alignment: Qt.AlignVCenter
                active: root.busy
                visible: active
                sourceComponent: BusyIndicator {
                    objectName: "spinner"
                    running: true
                }
            }

            Label {
                id: status
                objectName: "status_label"

                // Only the ellipsis is needed, so a long status never widens the window.
                Layout.minimumWidth: Math.ceil(ellipsis.advanceWidth)
                Layout.preferredWidth: Math.ceil(ellipsis.advanceWidth)
                Layout.fillWidth: true
                Layout.fillHeight: true
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                text: root.status_text

                TextMetrics {
                    id: ellipsis
                    font: status.font
                    text: "\u2026"
                }
            }

            Loader {
                objectName: "show_results_slot"
                Layout.fillHeight: true
                active: root.results_available
                visible: active
                sourceComponent: Button {
                    objectName: "show_results_button"
                    text: "Show results"
                    onClicked: root.open_results()
                }
            }

            Button {
                objectName: "decode_button"
                Layout.fillHeight: true
                text: "Decode!"
                enabled: !root.busy && root.dbc_path_text !== "" && root.asc_selected
                         && root.output_dir_text !== ""
                onClicked: root.decode()
            }
        }
    }
}
