import QtQuick
import Varo.Kit

// A glyph of the icon font, named by the code point the client uses, in a tone's colour.
Text {
    textFormat: Text.PlainText
    property int icon: 0
    property real size: 16
    property int tone: VaroIconTone.Normal

    text: Theme.glyph(icon)
    font.family: Theme.iconFamily
    font.pixelSize: Math.round(size)
    color: Theme.tokens.iconTone(tone)
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
