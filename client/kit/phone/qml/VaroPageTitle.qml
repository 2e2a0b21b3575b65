import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// A page header's title row: the agent's icon from the registry (the generic agent glyph until
// it loads, or when there is none), then the title on one line.
Item {
    id: root
    property string title: ""
    property string iconUrl: ""
    property string iconLabel: ""
    // A page that is not about an agent (a terminal) draws its own glyph instead.
    property int fallbackIcon: 0xE1BB
    implicitWidth: icon.width + 8 + label.implicitWidth
    implicitHeight: Math.max(icon.height, label.implicitHeight)
    Kit.VaroRemoteSvgIcon {
        id: icon
        objectName: "pageTitleIcon"
        anchors.verticalCenter: parent.verticalCenter
        url: root.iconUrl
        fallbackIcon: root.fallbackIcon
        size: 16
        color: PhoneStyle.iconTone(Kit.Theme.dark, VaroMobileIconTone.Normal)
        semanticLabel: root.iconLabel
    }
    VaroMobileText {
        id: label
        objectName: "pageTitleText"
        x: icon.width + 8
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, root.width - x)
        text: root.title
        maximumLineCount: 1
    }
}
