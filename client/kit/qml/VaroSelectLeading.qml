import QtQuick
import Varo.Kit

// The leading view of a select item: its remote icon when it names an address, else its glyph.
Item {
    property var item: ({})
    width: 14
    height: 14
    VaroRemoteSvgIcon {
        visible: parent.item.iconUrl !== undefined
        url: parent.item.iconUrl || ""
        size: 14
        fallbackIcon: 0xE1BB
        color: Theme.tokens.textSecondary
    }
    VaroIcon {
        visible: parent.item.iconUrl === undefined && !!parent.item.icon
        icon: parent.item.icon || 0
        size: 14
        tone: VaroIconTone.Muted
    }
}
