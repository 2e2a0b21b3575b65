import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// A callout's header: icon, title (body size, weight 600) and a trailing icon button.
Item {
    id: root
    property int iconCode: 0
    property string title: ""
    property int trailingIcon: 0
    property string trailingTooltip: ""
    property var trailingAction: null
    width: parent ? parent.width : 280
    height: 32
    VaroMobileIcon { anchors.verticalCenter: parent.verticalCenter; iconCode: root.iconCode; size: 18; tone: VaroMobileIconTone.Muted }
    VaroMobileText {
        x: 26
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        fontWeight: 600
        color: Kit.Theme.tokens.textStrong
    }
    VaroMobileIconButton {
        visible: root.trailingIcon !== 0
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 32
        height: 32
        iconCode: root.trailingIcon
        iconSize: VaroIconButtonIconSize.Compact
        tooltip: root.trailingTooltip
        handler: root.trailingAction
    }
}
