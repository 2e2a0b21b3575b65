import QtQuick
import Varo.Kit

// The leading view of a select item: its remote icon when it names an address, else its glyph.
Item {
    id: leading
    property var item: ({})
    // An empty address names nothing: such an item shows its own glyph, not the remote fallback.
    readonly property bool remote: !!item.iconUrl
    width: 14
    height: 14
    VaroRemoteSvgIcon {
        objectName: "selectLeadingRemote"
        visible: leading.remote
        url: leading.item.iconUrl || ""
        size: 14
        fallbackIcon: 0xE1BB
        color: Theme.tokens.textSecondary
    }
    VaroIcon {
        objectName: "selectLeadingGlyph"
        visible: !leading.remote && !!leading.item.icon
        icon: leading.item.icon || 0
        size: 14
        tone: VaroIconTone.Muted
    }
}
