import QtQuick
import QtQuick.Controls.Basic as Basic
import Varo.Kit as Kit

// The standard circular spinner in the accent colour.
Basic.BusyIndicator {
    id: spinner
    property real strokeWidth: 3
    implicitWidth: 32
    implicitHeight: 32
    running: visible
    QtObject { id: angle; property real value: 0 }
    contentItem: Item {
        implicitWidth: 32
        implicitHeight: 32
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: spinner.strokeWidth
            border.color: Kit.Theme.tokens.accent
            opacity: 0.25
        }
        Rectangle {
            width: spinner.strokeWidth * 2
            height: spinner.strokeWidth * 2
            radius: width / 2
            color: Kit.Theme.tokens.accent
            x: parent.width / 2 - width / 2 + (parent.width / 2 - spinner.strokeWidth) * Math.cos(angle.value)
            y: parent.height / 2 - height / 2 + (parent.height / 2 - spinner.strokeWidth) * Math.sin(angle.value)
            NumberAnimation on rotation { running: false }
        }
        NumberAnimation {
            target: angle; property: "value"; from: 0; to: 2 * Math.PI; duration: 900
            loops: Animation.Infinite; running: spinner.running && Kit.Theme.animationScale > 0
        }
    }
}
