import QtQuick
import Varo.Kit
import Varo.Chat

// "Thinking…" with a chevron; a tap opens the thought's text below, muted.
Column {
    id: root
    objectName: "thoughtBlock"
    property string text: ""
    property bool expanded: false
    readonly property bool hovered: hover.hovered
    signal openLink(string link)
    function resetState() { expanded = false }
    width: parent ? parent.width : 680
    spacing: 6

    Row {
        objectName: "thoughtHeader"
        spacing: 4
        HoverHandler { id: hover; cursorShape: Qt.ArrowCursor }
        TapHandler { onTapped: root.expanded = !root.expanded }
        Text {
            textFormat: Text.PlainText
            text: "Thinking\u2026"
            font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, 500)
            color: root.hovered ? Theme.tokens.text : Theme.tokens.at(Theme.tokens.textSecondary, 76)
            Behavior on color { ColorAnimation { duration: 180 * Theme.animationScale } }
        }
        VaroIcon {
            anchors.verticalCenter: parent.verticalCenter
            icon: root.expanded ? 0xE070 : 0xE06D
            size: 12
            color: Theme.tokens.at(Theme.tokens.textSecondary, 76)
            opacity: root.hovered || root.expanded ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 180 * Theme.animationScale } }
        }
    }
    Loader {
        active: root.expanded
        visible: active
        width: root.width
        sourceComponent: thoughtText
        onLoaded: root.show(item)
    }
    Component {
        id: thoughtText
        VaroMarkdownMessageText {
            objectName: "thoughtText"
            muted: true
            textStyle: VaroMessageTextStyles.thought(Theme.tokens)
        }
    }
    function show(view) {
        view.text = Qt.binding(() => root.text)
        view.openLink.connect(root.openLink)
    }
}
