import QtQuick
import Varo.Kit

// Content limited to its width class, centred (or raised slightly above the middle).
Item {
    id: root
    property int contentWidth: VaroDesktopContentWidth.Regular
    property int placement: VaroDesktopContentPlacement.Center
    property bool scrollable: false
    default property alias content: holder.data
    readonly property real maxWidth: Theme.contentWidth(contentWidth)

    Flickable {
        id: flick
        anchors.fill: parent
        interactive: root.scrollable && contentHeight > height
        contentWidth: width
        contentHeight: Math.max(height, holder.height)
        clip: root.scrollable
        Item {
            id: holder
            width: Math.min(root.maxWidth, flick.width)
            height: childrenRect.height
            x: (flick.width - width) / 2
            // Alignment -0.13: 13 % of the free half-height above the middle.
            y: Math.max(0, (flick.height - height) / 2 * (root.placement === VaroDesktopContentPlacement.Raised ? 0.87 : 1))
        }
    }
}
