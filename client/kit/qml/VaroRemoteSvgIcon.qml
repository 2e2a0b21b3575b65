import QtQuick
import Varo.Kit

// An icon loaded over https from `url`, drawn size x size and tinted; the fallback glyph shows
// while it loads, when it fails, and for an address that is not usable.
Item {
    id: root
    property string url: ""
    property int fallbackIcon: 0
    property real size: 16
    property color color: Theme.tokens.textSecondary
    property string semanticLabel: ""
    readonly property string source: RemoteIcons.source(url, color)
    readonly property bool pictureShown: picture.status === Image.Ready

    width: size
    height: size
    Accessible.name: semanticLabel
    Accessible.role: Accessible.Graphic

    Image {
        id: picture
        objectName: "remoteIconPicture"
        anchors.fill: parent
        asynchronous: true
        source: root.source
        sourceSize.width: Math.ceil(root.size * 2)
        sourceSize.height: Math.ceil(root.size * 2)
        visible: status === Image.Ready
    }
    VaroIcon {
        objectName: "remoteIconFallback"
        anchors.fill: parent
        visible: !root.pictureShown
        icon: root.fallbackIcon
        size: root.size
        color: root.color
    }
}
