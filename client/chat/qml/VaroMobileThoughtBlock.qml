import QtQuick
import Varo.Kit
import Varo.Chat

// A thought on the phone: "Thinking…" and its chevron always shown, nothing for a pointer to
// hover; a tap opens the thought's text below, muted.
Column {
    id: root
    objectName: "thoughtBlock"
    property string text: ""
    property bool expanded: false
    signal openLink(string link)
    function resetState() { expanded = false }
    readonly property color ink: Theme.tokens.at(Theme.tokens.textSecondary, 76)
    width: parent ? parent.width : 390
    spacing: 6

    Row {
        objectName: "thoughtHeader"
        spacing: 4
        TapHandler { onTapped: root.expanded = !root.expanded }
        Text {
            textFormat: Text.PlainText
            text: "Thinking\u2026"
            font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, 500)
            color: root.ink
        }
        VaroIcon {
            objectName: "thoughtChevron"
            anchors.verticalCenter: parent.verticalCenter
            icon: root.expanded ? 0xE070 : 0xE06D
            size: 14
            color: root.ink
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
        VaroMobileMessageText {
            objectName: "thoughtText"
            muted: true
            textStyle: VaroMessageTextStyles.phoneThought(Theme.tokens)
        }
    }
    function show(view) {
        view.text = Qt.binding(() => root.text)
        view.openLink.connect(root.openLink)
    }
}
