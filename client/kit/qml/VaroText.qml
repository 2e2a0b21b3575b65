import QtQuick
import Varo.Kit

// Styled text: a variant's resolved style in a tone's colour.
Text {
    property int variant: VaroTextVariant.BodyMedium
    property int tone: VaroTextTone.Normal
    property int fontWeight: 0
    readonly property var _style: Theme.tokens.variantStyle(variant)
    textFormat: Text.PlainText

    font: Theme.tokens.variantFont(variant, fontWeight)
    color: Theme.tokens.textTone(tone)
    lineHeightMode: Text.FixedHeight
    lineHeight: Math.round(_style.size * _style.lineHeight)
    verticalAlignment: Text.AlignVCenter
    wrapMode: Text.Wrap
    elide: maximumLineCount < 100000 ? Text.ElideRight : Text.ElideNone
}
