// A square header button showing one text glyph (swap, close).
import QtQuick

Rectangle {
    id: button

    property string glyph: ""
    property real glyph_size: 16

    signal clicked()

    width: 26
    height: 26
    radius: 7
    border.width: 0
    color: area.containsMouse ? Qt.rgba(1, 1, 1, 0x14 / 255) : "transparent"

    Text {
        anchors.fill: parent
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: "#8f97a5"
        font.pixelSize: button.glyph_size
        text: button.glyph
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
