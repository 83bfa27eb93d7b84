// A footer button: an 18-unit vector icon beside a label (copy, replace, speak, favorite).
import QtQuick
import QtQuick.Shapes

Rectangle {
    id: button

    property string label: ""
    property string icon_path: ""
    property color icon_color: "#b9c0cc"
    property bool icon_filled: false

    signal clicked()

    width: 104
    height: 28
    radius: 7
    border.width: 0
    color: area.containsMouse ? Qt.rgba(1, 1, 1, 0x12 / 255) : "transparent"

    // Icon and label centred as a group inside 8 px of padding on each side.
    Row {
        x: 8 + Math.max(0, (button.width - 16 - width) / 2)
        y: 0
        spacing: 7

        Shape {
            width: 17
            height: 17
            ShapePath {
                scale: Qt.size(17 / 18, 17 / 18)
                strokeColor: button.icon_color
                strokeWidth: 1.4
                fillColor: button.icon_filled ? button.icon_color : "transparent"
                PathSvg { path: button.icon_path }
            }
        }

        Text {
            height: 28
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: 13
            color: button.icon_color
            text: button.label
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
