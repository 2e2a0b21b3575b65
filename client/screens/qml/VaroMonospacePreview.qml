import QtQuick
import Varo.Kit

// A command line in the monospace face, at most two lines.
VaroText {
    variant: VaroTextVariant.BodySmall
    tone: VaroTextTone.Muted
    font.family: "JetBrains Mono"
    wrapMode: Text.WrapAnywhere
    maximumLineCount: 2
    elide: Text.ElideRight
}
