import QtQuick
import Varo.Kit

// A project group's header: folder icon (a chevron while hovered), the title, and its action
// while hovered. A tap opens or closes the group.
Rectangle {
    id: root
    property string title: ""
    property bool expanded: false
    property bool selected: false
    default property alias action: actionSlot.data
    readonly property bool hovered: hover.hovered
    // The entries of its secondary-click menu (VaroContextMenu's form); none: no menu.
    property var menuActions: []
    signal toggled()
    width: parent ? parent.width : 200
    height: 30
    radius: 6
    color: selected ? Theme.tokens.selected : (hovered ? Theme.tokens.hover : "transparent")
    Behavior on color { ColorAnimation { duration: 180 * Theme.animationScale } }
    Accessible.role: Accessible.Button
    Accessible.name: title
    HoverHandler { id: hover }
    TapHandler { onTapped: root.toggled() }
    Item {
        id: lead
        x: 8
        width: 16
        height: parent.height
        VaroIcon {
            anchors.centerIn: parent
            visible: !root.hovered
            icon: root.expanded ? 0xE247 : 0xE0D7
            size: 14
            tone: VaroIconTone.Subtle
        }
        VaroIcon {
            anchors.centerIn: parent
            visible: root.hovered
            icon: 0xE06F
            size: 14
            tone: VaroIconTone.Subtle
            rotation: root.expanded ? 90 : 0
            Behavior on rotation { NumberAnimation { duration: 180 * Theme.animationScale } }
        }
    }
    Text {
        textFormat: Text.PlainText
        anchors.left: lead.right
        anchors.leftMargin: 8
        anchors.right: actionSlot.left
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        elide: Text.ElideRight
        maximumLineCount: 1
        font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, Font.Medium)
        color: Theme.tokens.text
    }
    Row {
        id: actionSlot
        visible: root.hovered
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
    }
    VaroContextMenu { enabled: root.menuActions.length > 0; actions: root.menuActions }
}
