import QtQuick
import Varo.Kit

Rectangle {
    id: root
    property int tone: VaroIndicatorTone.Accent
    property real size: 8
    property string semanticLabel: ""
    property bool pulsing: false
    width: size
    height: size
    radius: size / 2
    color: Theme.tokens.indicatorTone(tone)
    Accessible.name: semanticLabel
    // Steps a few times a second and rests while the window is not active (see Pulse).
    Pulse { id: pulse; running: root.pulsing }
    scale: 1 - 0.18 * pulse.level
    opacity: 1 - 0.62 * pulse.level
}
