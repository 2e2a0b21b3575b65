import QtQuick
import Varo.Kit

// Content that appears only when a wait lasts: drawn at opacity 0 and ignoring input until the
// delay has passed, then fading in over 300 ms.
Item {
    id: root
    property int delay: 500
    property bool revealed: false
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    KitTimer { id: timer; interval: root.delay; running: true; onTriggered: root.revealed = true }
    Item {
        id: holder
        anchors.fill: parent
        enabled: root.revealed
        opacity: root.revealed ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 300 * Theme.animationScale } }
    }
}
