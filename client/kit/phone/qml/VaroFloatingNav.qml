pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// A pill 56 high: one segment per item (icon and label; the selected one filled) and a round
// action button. Placed centred at the bottom of its parent, 16 above the edge.
Rectangle {
    id: root
    objectName: "floatingNav"
    property var items: [] // [{icon, label}]
    property int selectedIndex: 0
    property int actionIcon: 0
    property string actionLabel: ""
    signal selected(int index)
    signal actionTriggered()

    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 16
    height: 56
    width: row.implicitWidth + 12
    radius: 28
    color: Kit.Theme.tokens.card
    border.color: Kit.Theme.tokens.border
    Rectangle {
        visible: !Kit.Theme.dark
        z: -1
        anchors.fill: parent
        anchors.topMargin: 3
        anchors.bottomMargin: -3
        radius: parent.radius
        color: Kit.Theme.tokens.shadow
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Repeater {
            model: root.items
            delegate: Rectangle {
                id: navItem
                required property var modelData
                required property int index
                readonly property bool isSelected: index === root.selectedIndex
                objectName: "navItem" + index
                height: 44
                width: segment.implicitWidth + 28
                radius: 22
                color: isSelected ? Kit.Theme.tokens.surfaceContainer : "transparent"
                Behavior on color { ColorAnimation { duration: 180 * Kit.Theme.animationScale; easing.type: Easing.OutCubic } }
                Accessible.role: Accessible.Button
                Accessible.name: modelData.label
                Accessible.checked: isSelected
                Row {
                    id: segment
                    anchors.centerIn: parent
                    spacing: 6
                    VaroMobileIcon {
                        iconCode: navItem.modelData.iconCode
                        size: 20
                        tone: navItem.isSelected ? VaroMobileIconTone.Normal : VaroMobileIconTone.Muted
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    VaroMobileText {
                        text: navItem.modelData.label
                        variant: Kit.VaroTextVariant.Label
                        fontWeight: navItem.isSelected ? 500 : 400
                        tone: navItem.isSelected ? VaroMobileTextTone.Normal : VaroMobileTextTone.Muted
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                MouseArea { anchors.fill: parent; onClicked: root.selected(navItem.index) }
            }
        }
        Rectangle {
            objectName: "navAction"
            width: 44
            height: 44
            radius: 22
            color: Kit.Theme.tokens.accent
            Accessible.role: Accessible.Button
            Accessible.name: root.actionLabel
            VaroMobileIcon {
                anchors.centerIn: parent
                iconCode: root.actionIcon
                size: 22
                color: Kit.Theme.tokens.onAccent
            }
            MouseArea { anchors.fill: parent; onClicked: root.actionTriggered() }
        }
    }
}
