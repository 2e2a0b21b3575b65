import QtQuick
import Varo.Kit

// "Thinking…" pulsing between 46 % and full opacity while a reply has not started yet.
Text {
    id: indicator
    objectName: "streamingIndicator"
    textFormat: Text.PlainText
    text: "Thinking\u2026"
    font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, 500)
    color: Theme.tokens.at(Theme.tokens.textSecondary, 76)
    SequentialAnimation on opacity {
        running: indicator.visible && Theme.animationScale > 0
        loops: Animation.Infinite
        NumberAnimation { from: 1.0; to: 0.46; duration: 1100; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 0.46; to: 1.0; duration: 1100; easing.type: Easing.InOutQuad }
    }
}
