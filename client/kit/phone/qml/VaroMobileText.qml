import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// Styled text with the phone tones.
Text {
    property int variant: Kit.VaroTextVariant.BodyMedium
    property int tone: VaroMobileTextTone.Normal
    property int fontWeight: 0
    readonly property var _style: Kit.Theme.tokens.variantStyle(variant)
    textFormat: Text.PlainText

    font: Kit.Theme.tokens.variantFont(variant, fontWeight)
    color: PhoneStyle.textTone(Kit.Theme.dark, tone)
    lineHeightMode: Text.FixedHeight
    lineHeight: Math.round(_style.size * _style.lineHeight)
    verticalAlignment: Text.AlignVCenter
    wrapMode: Text.Wrap
    elide: maximumLineCount < 100000 ? Text.ElideRight : Text.ElideNone
}
