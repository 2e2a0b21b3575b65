import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// A group header: folder icon (only when tappable), title, optional trailing action button.
// Passive unless it has a tap or long-press handler.
Item {
    id: root
    property string title: ""
    property bool expanded: false
    property var tapHandler: null
    property var longPressHandler: null
    property int actionIcon: 0
    property string actionTooltip: ""
    property var actionHandler: null
    readonly property bool interactive: tapHandler !== null || longPressHandler !== null

    implicitWidth: 320
    implicitHeight: 44
    MouseArea {
        objectName: "sectionHeaderArea"
        anchors.fill: parent
        enabled: root.interactive
        onClicked: if (root.tapHandler) root.tapHandler.call(null)
        onPressAndHold: if (root.longPressHandler) root.longPressHandler.call(null)
    }
    VaroMobileIcon {
        id: folder
        objectName: "sectionFolderIcon"
        visible: root.tapHandler !== null
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        iconCode: root.expanded ? 0xE247 : 0xE0D7
        size: 18
        tone: VaroMobileIconTone.Subtle
    }
    VaroMobileText {
        anchors.left: folder.visible ? folder.right : parent.left
        anchors.leftMargin: folder.visible ? 10 : 16
        anchors.right: action.visible ? action.left : parent.right
        anchors.rightMargin: action.visible ? 0 : 16
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        variant: Kit.VaroTextVariant.TitleSmall
        maximumLineCount: 1
    }
    VaroMobileIconButton {
        id: action
        objectName: "sectionAction"
        visible: root.actionIcon !== 0
        width: 32
        height: 32
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        iconCode: root.actionIcon
        iconSize: VaroIconButtonIconSize.Compact
        tooltip: root.actionTooltip
        handler: root.actionHandler
    }
}
