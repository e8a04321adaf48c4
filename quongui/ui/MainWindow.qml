import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: root

    title: "Quon"
    width: 640
    height: 320
}
