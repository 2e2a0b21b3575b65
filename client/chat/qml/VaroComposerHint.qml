import QtQuick
import Varo.Kit

// The key hint under the desktop composer.
Text {
    objectName: "composerKeyHint"
    textFormat: Text.PlainText
    width: parent ? parent.width : implicitWidth
    topPadding: 6
    horizontalAlignment: Text.AlignHCenter
    text: "⏎ to send · ⇧⏎ for newline · @ for context · / for commands"
    font.family: Theme.tokens.bodySmall.font.family
    font.pixelSize: 11
    color: Theme.tokens.at(Theme.tokens.textSecondary, 68)
}
