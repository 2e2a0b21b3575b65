import QtQuick
import Varo.Kit

// "Thinking…" pulsing between 46 % and full opacity while a reply has not started yet; it steps a
// few times a second and rests while the window is not active (see Pulse).
Text {
    id: indicator
    objectName: "streamingIndicator"
    textFormat: Text.PlainText
    text: "Thinking\u2026"
    font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, 500)
    color: Theme.tokens.at(Theme.tokens.textSecondary, 76)
    Pulse { id: pulse; running: indicator.visible && Theme.animationScale > 0 }
    opacity: 1 - 0.54 * pulse.level
}
