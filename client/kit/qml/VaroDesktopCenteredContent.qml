import QtQuick
import Varo.Kit

// Content limited to its width class, centred (or raised slightly above the middle) when it is
// first laid out or the room changes height. Afterwards it keeps its top as it grows or shrinks
// (a wrapped line, a message that goes): what is under the pointer stays there.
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
    function place() {
        const held = root.settled && root.placedFor === flick.height ? holder.y : NaN
        // Alignment -0.13: 13 % of the free half-height above the middle.
        const factor = root.placement === VaroDesktopContentPlacement.Raised ? 0.87 : 1
        holder.y = Placement.centredContentTop(flick.height, holder.height, factor, held)
        root.placedFor = flick.height
        if (!root.settled && holder.height > 0 && flick.height > 0)
            settling.restart()
    }
    // Once the events of the first layout are handled: content made in the same turn is placed
    // as a whole.
    Timer { id: settling; interval: 0; onTriggered: root.settled = true }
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
