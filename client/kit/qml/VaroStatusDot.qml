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
    SequentialAnimation on scale {
        running: root.pulsing
        loops: Animation.Infinite
        NumberAnimation { from: 1; to: 0.82; duration: 1400; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 0.82; to: 1; duration: 1400; easing.type: Easing.InOutQuad }
    }
    SequentialAnimation on opacity {
        running: root.pulsing
        loops: Animation.Infinite
        NumberAnimation { from: 1; to: 0.38; duration: 1400; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 0.38; to: 1; duration: 1400; easing.type: Easing.InOutQuad }
    }
}
