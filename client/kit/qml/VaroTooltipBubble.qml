import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// The bubble of a tooltip, placed over the window's overlay around an anchor rectangle (in
// window coordinates): above it when there is room, else below, 4 pixels inside the edges.
T.Popup {
    id: bubble
    property string message: ""
    property rect anchorRect

    function openAt(r) {
        anchorRect = r
        open()
    }

    parent: T.Overlay.overlay
    objectName: "tooltipBubble"
    closePolicy: T.Popup.NoAutoClose
    modal: false
    focus: false
    enter: null
    exit: null
    padding: 0
    readonly property size overlaySize: parent ? Qt.size(parent.width, parent.height) : Qt.size(0, 0)
    readonly property size maxSize: Placement.tooltipMaxSize(overlaySize)
    readonly property point at: Placement.tooltipPosition(overlaySize, Qt.size(implicitWidth, implicitHeight), anchorRect)
    x: at.x
    y: at.y
    FontMetrics { id: metrics; font: Theme.tokens.font(VaroTextStyle.BodySmall, 12, 0) }
    implicitWidth: Math.min(maxSize.width, Math.ceil(metrics.advanceWidth(message)) + 17)
    implicitHeight: Math.min(maxSize.height, implicitContentHeight)

    contentItem: Text {
        textFormat: Text.PlainText
        text: bubble.message
        wrapMode: Text.Wrap
        leftPadding: 8
        rightPadding: 8
        topPadding: 5
        bottomPadding: 5
        font: metrics.font
        color: Theme.tokens.kitColor("popoverForeground")
    }
    background: Rectangle {
        radius: 6
        color: Theme.tokens.kitColor("popover")
        border.color: Theme.tokens.border
    }
}
