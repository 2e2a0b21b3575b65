import QtQuick
import Varo.Kit

// One navigation row of a sidebar: icon, label, an optional shortcut hint; filled when selected.
Rectangle {
    id: root
    property int icon: 0
    property string label: ""
    property string hint: ""
    property bool selected: false
    signal chosen()
    width: parent ? parent.width : 200
    height: 30
    radius: 6
    color: selected ? Theme.tokens.selected : (hover.hovered ? Theme.tokens.hover : "transparent")
    Accessible.name: label
    HoverHandler { id: hover }
    TapHandler { onTapped: root.chosen() }
    Row {
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        VaroIcon { icon: root.icon; size: 16; anchors.verticalCenter: parent.verticalCenter; tone: root.selected ? VaroIconTone.Normal : VaroIconTone.Muted }
        VaroText {
            anchors.verticalCenter: parent.verticalCenter
            text: root.label
            variant: VaroTextVariant.BodySmall
            tone: root.selected ? VaroTextTone.Normal : VaroTextTone.Muted
            fontWeight: root.selected ? 500 : 0
        }
    }
    VaroText {
        visible: root.hint !== ""
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        text: root.hint
        variant: VaroTextVariant.BodySmall
        tone: VaroTextTone.Faint
    }
}
