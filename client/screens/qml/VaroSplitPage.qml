import QtQuick
import Varo.Kit
import Varo.Screens

// A sidebar beside the detail: the sidebar's width is remembered (reported through
// `widthChosen`), dragged within its limits, and slides out and in over 300 ms when collapsed;
// while collapsed it stays built (hidden), so its state survives.
Item {
    id: root
    property Component sidebar: null
    property Component detail: null
    property bool collapsed: false
    property bool opaqueSidebar: false
    // The user dragged the sidebar to `width`.
    signal widthChosen(real width)
    property real sidebarWidth: App.sidebarWidth()
    property real reveal: collapsed ? 0 : 1
    Behavior on reveal { NumberAnimation { duration: 300 * Theme.animationScale; easing.type: Easing.InOutQuad } }

    readonly property real shownWidth: sidebarWidth * reveal

    Rectangle {
        id: sidebarPane
        objectName: "splitSidebar"
        width: root.sidebarWidth
        height: parent.height
        x: root.shownWidth - root.sidebarWidth
        visible: root.reveal > 0
        enabled: !root.collapsed
        clip: true
        color: root.opaqueSidebar ? Theme.tokens.surfaceLowest
                                  : Theme.tokens.at(Theme.tokens.surfaceLowest, Theme.dark ? 46 : 38)
        Loader { anchors.fill: parent; sourceComponent: root.sidebar }
        // The shade along the edge.
        Rectangle {
            anchors.right: parent.right
            width: 10
            height: parent.height
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 1; color: Qt.rgba(0, 0, 0, Theme.dark ? 0.08 : 0.03) }
            }
        }
    }
    Rectangle {
        id: divider
        objectName: "splitDivider"
        x: root.shownWidth
        width: 1
        height: parent.height
        visible: root.reveal > 0
        color: dragArea.containsMouse || dragArea.pressed ? Theme.tokens.at(Theme.tokens.textSecondary, 46) : Theme.tokens.border
        MouseArea {
            id: dragArea
            anchors.centerIn: parent
            width: 5
            height: parent.height
            hoverEnabled: true
            enabled: !root.collapsed
            cursorShape: Qt.SplitHCursor
            property real startX: 0
            property real startWidth: 0
            onPressed: (e) => { startX = mapToItem(root, e.x, 0).x; startWidth = root.sidebarWidth }
            onPositionChanged: (e) => {
                if (!pressed) return
                const w = App.dragSidebarWidth(startWidth + mapToItem(root, e.x, 0).x - startX, root.width)
                if (w !== root.sidebarWidth) {
                    root.sidebarWidth = w
                    root.widthChosen(w)
                }
            }
        }
    }
    VaroPage {
        objectName: "splitDetail"
        x: root.shownWidth + (root.reveal > 0 ? 1 : 0)
        width: root.width - x
        height: parent.height
        Loader { anchors.fill: parent; sourceComponent: root.detail }
    }
}
