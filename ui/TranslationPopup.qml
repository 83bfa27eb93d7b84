// The popup window: language names, service name, source, translation (or busy text, or an
// error), status line and the four action buttons. It holds bindings only; the program sets
// the properties and handles the signals.
import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import QtQuick.Controls

Window {
    id: root

    property string source_lang_name: ""
    property string target_lang_name: ""
    property string provider_text: ""
    property string source_text: ""
    property string result_text: ""
    property string status_text: ""
    property bool busy: false
    property string busy_text: "Translating…"
    property bool error: false
    property bool favorited: false
    property string copy_label: "Copy"
    property string replace_label: "Replace"
    property string speak_label: "Speak"
    property string favorite_label: "Save"
    property real popup_height: 420
    // The status tells of a failed action (set with each status the daemon sends).
    property bool status_failed: false
    // The status of the last show: with nothing else shown, it is why the popup was shown.
    property string reason_text: ""

    signal close_clicked()
    signal focus_lost()
    signal copy_clicked()
    signal replace_clicked()
    signal speak_clicked()
    signal favorite_clicked()
    signal swap_clicked()

    // The window must be active for the focus scope to hold keyboard focus, so that a later
    // deactivation reaches focus_lost.
    function take_focus() {
        root.requestActivate()
        scope.forceActiveFocus()
    }

    // What only the body can show whole (the footer's status line has room for a few words):
    // the reason a show came with when it has nothing else to show (no source, no result, not
    // busy), and a failed action's status, above whatever else is shown. Both are in the
    // error colour; other statuses keep to the footer. The window grows to hold them, up to
    // the tallest window.
    QtObject {
        id: shown
        readonly property bool reason_only: !root.busy && root.source_text === "" && root.result_text === ""
                                            && root.reason_text !== ""
        readonly property bool failure: root.status_failed && root.status_text !== ""
        readonly property real height: reason_only || failure
            ? Math.max(root.popup_height, Math.min(620, 8 + 112 + 18 + column.implicitHeight + 16))
            : root.popup_height
    }

    title: "Quillwing"
    flags: Qt.Window | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "transparent"
    visible: false
    width: 640
    minimumWidth: 640
    maximumWidth: 640
    height: shown.height
    minimumHeight: shown.height
    maximumHeight: shown.height

    FocusScope {
        id: scope
        x: 0
        y: 0
        width: 640
        height: shown.height
        enabled: true
        onActiveFocusChanged: if (!activeFocus) root.focus_lost()

        Rectangle {
            id: card
            x: 4
            y: 4
            width: 632
            height: shown.height - 8
            color: "#1d2025"
            radius: 16
            clip: true

            Item {
                id: header
                x: 0
                y: 0
                width: 632
                height: 52

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 22
                    anchors.rightMargin: 14
                    spacing: 9

                    Text {
                        Layout.preferredHeight: 52
                        verticalAlignment: Text.AlignVCenter
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: 15
                        color: "#c9ced8"
                        text: root.source_lang_name
                    }
                    IconButton {
                        Layout.preferredWidth: 26
                        Layout.preferredHeight: 26
                        Layout.alignment: Qt.AlignTop
                        glyph: "⇄"
                        glyph_size: 17
                        onClicked: root.swap_clicked()
                    }
                    Text {
                        Layout.preferredHeight: 52
                        verticalAlignment: Text.AlignVCenter
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: 15
                        color: "#c9ced8"
                        text: root.target_lang_name
                    }
                    // The stretch and the service name in one: the name sits right-aligned in
                    // the remaining width and is elided when it does not fit.
                    Text {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        Layout.preferredHeight: 52
                        horizontalAlignment: Text.AlignRight
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        font.pixelSize: 10
                        color: "#5f6775"
                        text: root.provider_text
                    }
                    IconButton {
                        Layout.preferredWidth: 26
                        Layout.preferredHeight: 26
                        Layout.alignment: Qt.AlignTop
                        glyph: "×"
                        glyph_size: 18
                        onClicked: root.close_clicked()
                    }
                }
            }

            Rectangle {
                x: 0
                y: 52
                width: 632
                height: 1
                color: "#2b2f36"
            }

            ScrollView {
                id: body
                x: 0
                y: 53
                width: 632
                height: shown.height - 8 - 112
                clip: true
                contentWidth: availableWidth
                contentHeight: content.height

                Item {
                    id: content
                    width: body.availableWidth  // the texts wrap at any character, so nothing is wider
                    height: Math.max(body.availableHeight, column.implicitHeight + 18 + 16)

                    ColumnLayout {
                        id: column
                        x: 22
                        y: 18
                        width: content.width - 44
                        spacing: 20

                        Text {
                            visible: shown.failure
                            Layout.preferredWidth: content.width - 44
                            Layout.alignment: Qt.AlignTop
                            verticalAlignment: Text.AlignTop
                            wrapMode: Text.WrapAnywhere
                            textFormat: Text.PlainText
                            font.pixelSize: 15
                            color: "#ff9a9a"
                            text: root.status_text
                        }
                        RowLayout {
                            Layout.preferredWidth: content.width - 44
                            Layout.alignment: Qt.AlignTop
                            spacing: 14

                            Rectangle {
                                Layout.preferredWidth: 3
                                Layout.minimumWidth: 3
                                Layout.maximumWidth: 3
                                Layout.fillHeight: true
                                color: "#5b6cff"
                                radius: 2
                            }
                            Text {
                                Layout.fillWidth: true
                                verticalAlignment: Text.AlignTop
                                wrapMode: Text.WrapAnywhere
                                font.pixelSize: 15
                                color: "#8b929e"
                                text: root.source_text === "" ? " " : root.source_text
                            }
                        }

                        Text {
                            Layout.preferredWidth: content.width - 44
                            Layout.alignment: Qt.AlignTop
                            verticalAlignment: Text.AlignTop
                            wrapMode: Text.WrapAnywhere
                            font.pixelSize: 24
                            font.weight: 500
                            color: root.busy ? "#6f7787" : (root.error || shown.reason_only ? "#ff9a9a" : "#f2f4f8")
                            text: root.busy ? root.busy_text
                                : shown.reason_only ? root.reason_text
                                : (root.result_text === "" ? " " : root.result_text)
                        }
                    }
                }
            }

            Rectangle {
                x: 0
                y: shown.height - 8 - 59
                width: 632
                height: 1
                color: "#2b2f36"
            }

            Item {
                id: footer
                x: 0
                y: shown.height - 8 - 58
                width: 632
                height: 58

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 18
                    anchors.rightMargin: 18
                    spacing: 24

                    ActionButton {
                        Layout.preferredWidth: 104
                        Layout.preferredHeight: 28
                        Layout.alignment: Qt.AlignTop
                        icon_path: "M 6 6 L 15 6 L 15 15 L 6 15 Z M 12 3 L 3 3 L 3 12"
                        label: root.copy_label
                        onClicked: root.copy_clicked()
                    }
                    ActionButton {
                        Layout.preferredWidth: 104
                        Layout.preferredHeight: 28
                        Layout.alignment: Qt.AlignTop
                        icon_path: "M 3 6 L 14 6 M 11 3 L 14 6 L 11 9 M 15 12 L 4 12 M 7 9 L 4 12 L 7 15"
                        label: root.replace_label
                        onClicked: root.replace_clicked()
                    }
                    ActionButton {
                        Layout.preferredWidth: 104
                        Layout.preferredHeight: 28
                        Layout.alignment: Qt.AlignTop
                        icon_path: "M 3 7 L 6 7 L 10 3 L 10 15 L 6 11 L 3 11 Z M 12.5 6 C 14.5 7.2 14.5 10.8 12.5 12"
                        label: root.speak_label
                        onClicked: root.speak_clicked()
                    }
                    ActionButton {
                        Layout.preferredWidth: 120
                        Layout.preferredHeight: 28
                        Layout.alignment: Qt.AlignTop
                        icon_path: "M 9 2 L 11.2 7 L 16.6 7.6 L 12.4 11.1 L 13.7 16.4 L 9 13.5 L 4.3 16.4 L 5.6 11.1 L 1.4 7.6 L 6.8 7 Z"
                        label: root.favorite_label
                        icon_filled: root.favorited
                        icon_color: root.favorited ? "#f2c94c" : "#b9c0cc"
                        onClicked: root.favorite_clicked()
                    }
                    // The stretch and the status line in one, as in the header. One line whatever
                    // the status holds: a line break would leave it unshortened and draw its
                    // lines across the buttons.
                    Text {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        Layout.preferredHeight: 58
                        horizontalAlignment: Text.AlignRight
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                        maximumLineCount: 1
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: "#646c7a"
                        text: root.status_text.replace(/[\n\v\f\r\u0085\u2028\u2029]+/g, " ")
                    }
                }
            }

            // The border is drawn over the children, so that nothing inside covers it.
            Rectangle {
                anchors.fill: parent
                color: "transparent"
                radius: 16
                border.width: 1
                border.color: "#3a3f47"
            }
        }
    }
}
