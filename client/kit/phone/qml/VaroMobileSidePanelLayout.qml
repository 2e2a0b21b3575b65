import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// Over a page at full width (only while open): a dimming layer and the side panel that slides in
// from the right. The panel's steps live in its controller; this view runs the 300 ms
// animation the controller asks for and reports a reverse run that came to rest.
Item {
    id: root
    objectName: "sidePanelLayout"
    property Component panel: null
    readonly property SidePanelController controller: SidePanelController {}
    readonly property real panelWidth: controller.panelWidth(width)
    // The curved openness: an emphasized ease in and out, flipped on the way out.
    property bool closing: false
    readonly property real curved: controller.value

    function toggle() { controller.toggle() }
    function close() { controller.closePanel() }

    Rectangle {
        objectName: "sidePanelScrim"
        visible: root.controller.open
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.2 * root.curved)
        Accessible.name: "Close side panel"
        Accessible.role: Accessible.Button
        MouseArea { anchors.fill: parent; onClicked: root.controller.closePanel() }
    }
    Item {
        id: panelBox
        objectName: "sidePanel"
        visible: root.controller.open
        width: root.panelWidth
        height: root.height
        x: root.width - root.panelWidth * root.curved
        Kit.VaroComponentHost { anchors.fill: parent; sourceComponent: root.panel }
        DragHandler {
            target: null
            yAxis.enabled: false
            property real lastX: 0
            onActiveChanged: {
                if (active) {
                    lastX = centroid.position.x
                    root.closing = false
                    root.controller.dragStart()
                } else {
                    root.controller.dragEnd(centroid.velocity.x)
                }
            }
            onCentroidChanged: if (active) {
                const x = centroid.scenePosition.x
                root.controller.dragUpdate(x - lastX, root.panelWidth)
                lastX = x
            }
        }
    }
    NumberAnimation {
        id: run
        target: root.controller
        property: "value"
        easing.type: root.closing ? Easing.OutCubic : Easing.InOutCubic
        duration: 300 * Kit.Theme.animationScale
        onFinished: if (to === 0) root.controller.reverseEnded()
    }
    Connections {
        target: root.controller
        function onRunForward() { run.stop(); root.closing = false; run.to = 1; run.duration = 300 * Kit.Theme.animationScale * (1 - root.controller.value); run.start() }
        function onRunReverse() { run.stop(); root.closing = true; run.to = 0; run.duration = 300 * Kit.Theme.animationScale * root.controller.value; run.start() }
        function onStopAnimation() { run.stop() }
    }
}
