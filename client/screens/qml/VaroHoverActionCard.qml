import QtQuick
import Varo.Kit

// A preset card: title and command preview, with Edit and Delete that show only under the
// pointer (they keep their room so nothing moves).
Rectangle {
    id: root
    property string title: ""
    property string text: ""
    signal edit()
    signal remove()
    readonly property bool hovered: hover.hovered

    radius: 8
    color: Theme.tokens.card
    border.width: 1
    border.color: Theme.tokens.at(Theme.tokens.border, 56)
    implicitHeight: Math.max(body.implicitHeight, actions.height) + 24
    height: implicitHeight
    HoverHandler { id: hover }

    Column {
        id: body
        x: 14; y: 12
        width: parent.width - actions.width - 36
        spacing: 2
        VaroText { width: parent.width; text: root.title; fontWeight: 600; elide: Text.ElideRight; maximumLineCount: 1 }
        VaroMonospacePreview { objectName: "presetCardPreview"; width: parent.width; text: root.text }
    }
    Row {
        id: actions
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        opacity: root.hovered ? 1 : 0
        enabled: root.hovered
        VaroIconButton { objectName: "presetEdit"; icon: 0xE1F9; tooltip: "Edit"; handler: () => root.edit() }
        VaroIconButton { objectName: "presetDelete"; icon: 0xE18E; tooltip: "Delete"; handler: () => root.remove() }
    }
}
