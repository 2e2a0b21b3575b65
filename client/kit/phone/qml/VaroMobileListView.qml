import QtQuick
import Varo.Kit.Phone

// A vertical list with 100 of free space below the last row and pull-to-refresh: pulling down
// past the top edge far enough and letting go calls `refresh`; the spinner shows while `busy`.
ListView {
    id: list
    property var refresh: null
    // The refresh's work is running (the holder's loading flag): the spinner stays till then.
    property bool busy: false
    readonly property real pullThreshold: 72
    property bool armed: false

    clip: true
    boundsBehavior: Flickable.DragOverBounds
    footer: Item { width: 1; height: 100 }
    onVerticalOvershootChanged: if (dragging && verticalOvershoot < -pullThreshold) armed = true
    onDraggingChanged: if (!dragging && armed) {
        armed = false
        if (refresh) refresh.call(null)
    }
    VaroMobileActivityIndicator {
        objectName: "refreshSpinner"
        visible: list.busy || list.verticalOvershoot < -8
        anchors.horizontalCenter: parent.horizontalCenter
        y: 8
        width: 28
        height: 28
    }
}
