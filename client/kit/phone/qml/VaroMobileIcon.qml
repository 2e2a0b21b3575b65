import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// A glyph of the icon font in a phone icon tone, announced with `semanticLabel`.
Text {
    textFormat: Text.PlainText
    property int iconCode: 0
    property real size: 24
    property int tone: VaroMobileIconTone.Normal
    property string semanticLabel: ""

    text: Kit.Theme.glyph(iconCode)
    font.family: Kit.Theme.iconFamily
    font.pixelSize: Math.round(size)
    color: PhoneStyle.iconTone(Kit.Theme.dark, tone)
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.name: semanticLabel
    Accessible.ignored: semanticLabel === ""
}
