pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit

// Panes side by side with draggable dividers between them. A pixel pane animates to its width
// (not while a divider is dragged); fraction panes share what is left by their flex weights.
// `paneDelegate` is built per pane; a delegate that declares `paneId` (string) or `share` (real:
// shown width / laid-out width) is given them.
Item {
    id: root
    property PaneController controller: null
    property Component paneDelegate: null
    property int duration: 250
    property PaneTheme paneTheme: _inherited ? _inherited : _defaults
    readonly property real thickness: paneTheme.thickness
    readonly property int paneCount: controller ? controller.ids.length : 0

    property PaneTheme _inherited: null
    PaneTheme { id: _defaults }
    Component.onCompleted: {
        for (let p = parent; p; p = p.parent) {
            if (p.varoPaneTheme === true) { _inherited = p.paneTheme; break }
        }
    }

    readonly property real pixelTotal: {
        let sum = 0
        for (let i = 0; i < panes.count; ++i) {
            const it = panes.itemAt(i)
            if (it && it.isPixel) sum += it.animated
        }
        return sum
    }
    readonly property real flexTotal: {
        let sum = 0
        for (let i = 0; i < panes.count; ++i) {
            const it = panes.itemAt(i)
            if (it && !it.isPixel) sum += it.flex
        }
        return sum
    }
    readonly property real freeSpace: Math.max(0, width - pixelTotal - thickness * Math.max(0, paneCount - 1))

    Row {
        visible: root.paneCount >= 2
        height: root.height
        Repeater {
            id: panes
            model: root.paneCount >= 2 ? root.controller.ids : []
            delegate: Row {
                id: slot
                required property string modelData
                required property int index
                readonly property var effective: root.controller.revision, root.controller.effectiveSize(modelData)
                readonly property bool isPixel: effective.pixel
                readonly property int flex: effective.flex
                readonly property real target: isPixel ? effective.value : 0
                property real animated: target
                Behavior on animated {
                    enabled: !root.controller.isResizing
                    NumberAnimation { duration: root.duration * Theme.animationScale; easing.type: Easing.InOutQuad }
                }
                readonly property real paneWidth: isPixel ? animated
                    : (root.flexTotal > 0 ? root.freeSpace * flex / root.flexTotal : 0)
                height: root.height
                function showPane(view) {
                    if (view.paneId !== undefined)
                        view.paneId = Qt.binding(() => slot.modelData)
                    if (view.share !== undefined)
                        view.share = Qt.binding(() => slot.isPixel
                            ? (slot.target === 0 ? 0 : slot.animated / slot.target) : 1)
                }
                Item {
                    objectName: "pane_" + slot.modelData
                    width: slot.paneWidth
                    height: root.height
                    clip: true
                    // Made in the delegate's own context, so a bound delegate may write to the
                    // page it is declared in.
                    VaroComponentHost {
                        width: slot.isPixel ? slot.target : parent.width
                        height: parent.height
                        sourceComponent: root.paneDelegate
                        onLoaded: slot.showPane(item)
                    }
                }
                Item { width: slot.index < root.paneCount - 1 ? root.thickness : 0; height: root.height }
            }
        }
    }
    // Dividers sit above the panes so that a hit area wider than the divider catches the
    // pointer over both neighbours.
    Repeater {
        model: root.paneCount >= 2 ? root.paneCount - 1 : 0
        delegate: Resizer {
            required property int index
            // The pane slot on its left: a delegate of `panes`, which has no type name to declare.
            readonly property var slot: panes.count > index ? panes.itemAt(index) : null
            objectName: "divider_" + index
            controller: root.controller
            paneTheme: root.paneTheme
            beforeId: slot ? slot.modelData : ""
            afterId: panes.count > index + 1 ? root.controller.ids[index + 1] : ""
            layoutWidth: root.width
            x: slot ? slot.x + slot.paneWidth : 0
            height: root.height
        }
    }
}
