pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Screens

// A sidebar beside the detail. Shown, the two are a multi-pane split whose divider drags,
// resets (double-click, Enter) and steps with the arrows; the width it settles on is reported
// through `widthChosen`. Collapsing slides the sidebar out over 300 ms; while collapsed it stays
// built (hidden), so its state survives.
Item {
    id: root
    property Component sidebar: null
    property Component detail: null
    property bool collapsed: false
    property bool opaqueSidebar: false
    // The sidebar now has `width` after a drag, a key or a reset.
    signal widthChosen(real width)
    property real sidebarWidth: App.sidebarWidth()
    property real reveal: collapsed ? 0 : 1
    Behavior on reveal { NumberAnimation { duration: 300 * Theme.animationScale; easing.type: Easing.InOutQuad } }

    // Only while shown: dropped on collapse, made again from the remembered width.
    property PaneController panes: null
    readonly property bool split: panes !== null && reveal === 1
    // The sidebar pane's width as the split lays it out (it animates to a reset).
    property real splitWidth: sidebarWidth
    readonly property real shownWidth: split ? splitWidth : sidebarWidth * reveal

    Component { id: paneFactory; PaneController {} }
    function makePanes() {
        splitWidth = sidebarWidth
        panes = paneFactory.createObject(root, { entries: App.sidebarPanes(sidebarWidth) })
    }
    onCollapsedChanged: {
        if (collapsed) {
            if (panes) panes.destroy()
            panes = null
        } else {
            makePanes()
        }
    }
    Component.onCompleted: if (!collapsed) makePanes()
    Connections {
        target: root.panes
        function onChanged() {
            const w = root.panes.effectiveSize("sidebar").value
            if (w !== root.sidebarWidth) {
                root.sidebarWidth = w
                root.widthChosen(w)
            }
        }
    }

    Rectangle {
        id: sidebarPane
        objectName: "splitSidebar"
        width: root.split ? root.splitWidth : root.sidebarWidth
        height: parent.height
        x: root.shownWidth - width
        visible: root.reveal > 0
        enabled: !root.collapsed
        clip: true
        color: root.opaqueSidebar ? Theme.tokens.surfaceLowest
                                  : Theme.tokens.at(Theme.tokens.surfaceLowest, Theme.dark ? 46 : 38)
        VaroComponentHost { anchors.fill: parent; sourceComponent: root.sidebar }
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
    // The line while the sidebar slides; the split draws its own divider.
    Rectangle {
        objectName: "splitLine"
        x: root.shownWidth
        width: 1
        height: parent.height
        visible: root.reveal > 0 && !root.split
        color: Theme.tokens.border
    }
    VaroPage {
        objectName: "splitDetail"
        x: root.shownWidth + (root.reveal > 0 ? 1 : 0)
        width: root.width - x
        height: parent.height
        VaroComponentHost { anchors.fill: parent; sourceComponent: root.detail }
    }
    // Over the two views, empty but for the divider: the views stay the same items whichever
    // form the page takes.
    VaroPaneTheme {
        anchors.fill: parent
        visible: root.split
        MultiPane {
            objectName: "splitPanes"
            anchors.fill: parent
            controller: root.split ? root.panes : null
            paneDelegate: Item {
                id: pane
                property string paneId: ""
                property real share: 1
                readonly property real shown: width * share
                onShownChanged: if (pane.paneId === "sidebar") root.splitWidth = pane.shown
                onPaneIdChanged: if (pane.paneId === "sidebar") root.splitWidth = pane.shown
            }
        }
    }
}
