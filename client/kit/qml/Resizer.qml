import QtQuick
import Varo.Kit

// A divider of a multi-pane layout: drag to resize its two panes, double-click (or Enter or
// Space while focused) to reset them, arrows move it by 10 pixels.
Item {
    id: root
    property PaneController controller: null
    property PaneTheme paneTheme: null
    property string beforeId: ""
    property string afterId: ""
    property real layoutWidth: 0
    readonly property bool hovered: area.containsMouse
    property bool dragging: false
    readonly property bool focused: activeFocus
    property real _start: 0
    property real _last: 0

    width: paneTheme ? paneTheme.thickness : 4
    activeFocusOnTab: true
    z: 1

    function step(delta) {
        if (delta !== 0)
            controller.resize(afterId, beforeId, layoutWidth, delta, paneTheme.thickness)
    }
    function reset() {
        controller.resetSize(beforeId)
        controller.resetSize(afterId)
    }
    Keys.onLeftPressed: step(-10)
    Keys.onRightPressed: step(10)
    Keys.onReturnPressed: reset()
    Keys.onEnterPressed: reset()
    Keys.onSpacePressed: reset()

    MouseArea {
        id: area
        objectName: "dividerHitArea"
        x: (root.width - width) / 2
        width: root.paneTheme ? root.paneTheme.hitSize : 8
        height: root.height
        hoverEnabled: true
        cursorShape: Qt.SplitHCursor
        preventStealing: true
        onPressed: (mouse) => {
            root._start = mapToGlobal(mouse.x, 0).x
            root._last = 0
            root.dragging = true
            root.controller.beginResize(root.beforeId, root.afterId)
        }
        onPositionChanged: (mouse) => {
            if (!root.dragging) return
            const distance = mapToGlobal(mouse.x, 0).x - root._start
            root.step(distance - root._last)
            root._last = distance
        }
        function finish() {
            if (!root.dragging) return
            root.dragging = false
            root.controller.endResize(root.beforeId, root.afterId)
        }
        onReleased: finish()
        onCanceled: finish()
        onDoubleClicked: root.reset()
    }
    Rectangle {
        objectName: "dividerBand"
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.paneTheme ? root.paneTheme.thickness : 4
        height: parent.height
        color: root.paneTheme ? root.paneTheme.bandColor(root.hovered, root.dragging, root.focused) : "grey"
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 1
            height: parent.height
            color: root.paneTheme ? root.paneTheme.lineColor(root.hovered, root.dragging, root.focused) : "grey"
        }
    }
}
