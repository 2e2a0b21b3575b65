import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// A kit button 32 high: primary, destructive, or outline (outline wins over destructive).
// Enabled exactly when it has a handler.
T.Button {
    id: root
    property var handler: null
    property bool destructive: false
    property bool outlined: false
    readonly property string variant: outlined ? "outline" : (destructive ? "destructive" : "primary")
    readonly property bool hovered_: hoverHandler.hovered

    enabled: handler !== null && handler !== undefined
    implicitHeight: 32
    implicitWidth: Math.max(64, contentItem.implicitWidth + 32)
    leftPadding: 16
    rightPadding: 16
    font: Theme.tokens.font(VaroTextStyle.Label, 14, 500)
    onClicked: if (handler) handler.call(null)

    HoverHandler { id: hoverHandler; cursorShape: Qt.ArrowCursor }
    // Where Tab has put the keyboard: Return or Space presses this button.
    Rectangle {
        objectName: "buttonFocusRing"
        visible: root.visualFocus
        anchors.fill: parent
        anchors.margins: -3
        radius: 9
        color: "transparent"
        border.width: 2
        border.color: Theme.tokens.accent
    }

    contentItem: Text {
        textFormat: Text.PlainText
        text: root.text
        font: root.font
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: root.variant === "primary" ? Theme.tokens.onAccent
             : root.variant === "destructive" ? Theme.tokens.onError : Theme.tokens.text
    }
    background: Rectangle {
        radius: 6
        opacity: root.enabled ? 1 : 0.5
        border.width: root.variant === "outline" ? 1 : 0
        border.color: Theme.tokens.input
        color: {
            const t = Theme.tokens
            if (root.variant === "primary")
                return root.hovered_ ? t.at(t.accent, 90) : t.accent
            if (root.variant === "destructive")
                return root.hovered_ ? t.at(t.error, 90) : t.error
            return root.hovered_ && root.enabled ? t.hover : "transparent"
        }
    }
}
