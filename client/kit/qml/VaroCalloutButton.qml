import QtQuick
import QtQuick.Templates as T
import Varo.Kit

T.AbstractButton {
    id: root
    property string label: ""
    property bool primary: false
    property var handler: null
    implicitHeight: 26
    implicitWidth: implicitContentWidth + 24
    onClicked: if (handler) handler.call(null)
    HoverHandler { id: hover }
    background: Rectangle {
        objectName: "calloutButtonFill"
        radius: 6
        border.width: root.primary ? 0 : 1
        border.color: Theme.tokens.input
        color: root.primary ? (hover.hovered ? Theme.tokens.at(Theme.tokens.accent, 88) : Theme.tokens.accent)
                            : (hover.hovered ? Theme.tokens.at(Theme.tokens.text, 5) : Theme.tokens.at(Theme.tokens.text, 0))
        Behavior on color { ColorAnimation { duration: 180 * Theme.animationScale } }
    }
    contentItem: Text {
        textFormat: Text.PlainText
        text: root.label
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font: Theme.tokens.font(VaroTextStyle.BodyMedium, 12.5, 500)
        color: root.primary ? Theme.tokens.onAccent : Theme.tokens.at(Theme.tokens.text, 76)
    }
}
