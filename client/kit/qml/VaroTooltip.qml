import QtQuick
import Varo.Kit

// A tooltip for the item it is declared in: shown 500 ms after the pointer entered it, hidden
// when the pointer leaves. With a `controller`, the controller's message, anchor and timer rule
// instead and the pointer is not tracked here.
Item {
    id: root
    property string message: ""
    property VaroPointerTooltipController controller: null
    readonly property bool shown: bubble.opened
    readonly property string shownMessage: controller ? controller.message : message

    anchors.fill: parent
    visible: message !== "" || controller !== null
    Component.onCompleted: if (parent && shownMessage !== "") parent.Accessible.description = shownMessage

    HoverHandler {
        id: hover
        enabled: root.controller === null
        onHoveredChanged: {
            if (hovered && root.message !== "") {
                delay.restart()
            } else {
                delay.stop()
                bubble.close()
            }
        }
    }
    KitTimer { id: delay; interval: 500; onTriggered: bubble.openAt(root.mapToItem(null, 0, 0, root.width, root.height)) }
    Connections {
        target: root.controller
        function onShownChanged() {
            if (root.controller.shown) bubble.openAt(root.controller.anchor)
            else bubble.close()
        }
    }
    Component.onDestruction: bubble.close()

    VaroTooltipBubble {
        id: bubble
        message: root.shownMessage
    }
}
