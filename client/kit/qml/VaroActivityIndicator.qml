import QtQuick
import QtQuick.Shapes
import Varo.Kit

// An arc of 261 degrees from the top, turning once every 850 ms.
Item {
    id: root
    property real size: 16
    property real strokeWidth: 2
    property color color: Theme.tokens.accent
    width: size
    height: size
    Shape {
        anchors.fill: parent
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 850
            loops: Animation.Infinite
            running: root.visible
        }
        ShapePath {
            strokeColor: root.color
            strokeWidth: root.strokeWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: root.size / 2
                centerY: root.size / 2
                radiusX: (root.size - root.strokeWidth) / 2
                radiusY: radiusX
                startAngle: -90
                sweepAngle: 261
            }
        }
    }
}
