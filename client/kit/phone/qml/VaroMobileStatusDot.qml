import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// The unread dot of a session row.
Rectangle {
    property int tone: VaroMobileIndicatorTone.Accent
    property real size: 9
    property string semanticLabel: "Unread"
    objectName: "unread-indicator"
    width: size
    height: size
    radius: size / 2
    color: PhoneStyle.indicatorTone(Kit.Theme.dark, tone)
    Accessible.name: semanticLabel
}
