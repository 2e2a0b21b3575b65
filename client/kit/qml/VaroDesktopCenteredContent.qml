import QtQuick
import Varo.Kit

// Content limited to its width class, centred (or raised slightly above the middle). While the
// person works in it (the keys are in it: a field typed in, a button pressed) it keeps its top
// as it grows or shrinks (a wrapped line, a message that goes): what is under the pointer stays
// there. It is centred again once the keys leave it, and when the room changes height.
Item {
    id: root
    property int contentWidth: VaroDesktopContentWidth.Regular
    property int placement: VaroDesktopContentPlacement.Center
    property bool scrollable: false
    default property alias content: holder.data
    readonly property real maxWidth: Theme.contentWidth(contentWidth)

    // The room's height the top was chosen for, and whether the first layout is over (until
    // then, the content still coming in is centred as a whole).
    property real placedFor: -1
    property bool settled: false
    readonly property bool inUse: root.holdsFocus(Window.activeFocusItem)
    function holdsFocus(item) {
        for (let it = item; it; it = it.parent)
            if (it === holder) return true
        return false
    }
    onInUseChanged: place()
    function place() {
        const held = root.settled && root.inUse && root.placedFor === flick.height ? holder.y : NaN
        // Alignment -0.13: 13 % of the free half-height above the middle.
        const factor = root.placement === VaroDesktopContentPlacement.Raised ? 0.87 : 1
        holder.y = Placement.centredContentTop(flick.height, holder.height, factor, held)
        root.placedFor = flick.height
    }
    // Settled once a frame with the content has been drawn: its positioners have laid it out by
    // then, so the content made with the page is centred as a whole, not from its first rows.
    Connections {
        target: root.Window.window
        enabled: !root.settled && holder.height > 0 && flick.height > 0
        function onFrameSwapped() { root.settled = true }
    }
    onPlacementChanged: { settled = false; place() }
    Component.onCompleted: place()

    Flickable {
        id: flick
        anchors.fill: parent
        interactive: root.scrollable && contentHeight > height
        contentWidth: width
        contentHeight: Math.max(height, holder.y + holder.height)
        clip: root.scrollable
        onHeightChanged: root.place()
        Item {
            id: holder
            width: Math.min(root.maxWidth, flick.width)
            height: childrenRect.height
            x: (flick.width - width) / 2
            onHeightChanged: root.place()
        }
    }
}
