import QtQuick
import Varo.Screens

// A miniature window drawn from one palette alone.
Rectangle {
    id: root
    property bool dark: false
    property bool withSidebar: true
    readonly property color secondary: App.paletteColor(dark, "textSecondary")
    function bar(strong) { return Qt.rgba(secondary.r, secondary.g, secondary.b, strong ? 0.56 : 0.12) }
    color: App.paletteColor(dark, "background")
    radius: 6
    clip: true
    Rectangle {
        id: side
        visible: root.withSidebar
        width: root.withSidebar ? 34 : 0
        height: parent.height
        color: App.paletteColor(root.dark, "surfaceLowest")
        Column {
            x: 6; y: 6
            width: parent.width - 12
            spacing: 4
            Rectangle { width: 18; height: 4; radius: 2; color: root.bar(true) }
            Rectangle { width: parent.width; height: 4; radius: 2; color: root.bar(false) }
            Rectangle { width: parent.width; height: 4; radius: 2; color: root.bar(false) }
        }
    }
    Item {
        x: side.width + 8
        y: 8
        width: parent.width - side.width - 16
        height: parent.height - 16
        Column {
            spacing: 6
            Rectangle { width: 34; height: 4; radius: 2; color: root.bar(true) }
            Column {
                spacing: 4
                Rectangle { width: 52; height: 4; radius: 2; color: root.bar(false) }
                Rectangle { width: 44; height: 4; radius: 2; color: root.bar(false) }
            }
        }
        Rectangle {
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            width: 26; height: 8; radius: 4
            color: Qt.rgba(accent.r, accent.g, accent.b, 0.76)
            readonly property color accent: App.paletteColor(root.dark, "accent")
        }
    }
}
