import QtQuick
import Varo.Kit

// A section's title; with `toggleable`, hovering shows a chevron and a tap opens or closes it.
Item {
    id: root
    property string title: ""
    property bool expanded: true
    property bool toggleable: false
    default property alias action: actionSlot.data
    signal toggled()
    width: parent ? parent.width : 200
    height: 30
    HoverHandler { id: hover }
    TapHandler { enabled: root.toggleable; onTapped: root.toggled() }
    Row {
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, Font.DemiBold)
            color: Theme.tokens.at(Theme.tokens.textSecondary, 68)
        }
        VaroIcon {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.toggleable && hover.hovered
            icon: 0xE06F
            size: 12
            color: Theme.tokens.at(Theme.tokens.textSecondary, 68)
            rotation: root.expanded ? 90 : 0
            Behavior on rotation { NumberAnimation { duration: 180 * Theme.animationScale } }
        }
    }
    Row {
        id: actionSlot
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
    }
}
