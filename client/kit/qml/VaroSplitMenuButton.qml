pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// One primary action and a menu of alternatives. Items: {id, label, icon (an image URL)}; the
// main segment shows the item whose id is `selectedId`, else the first; nothing without items.
Item {
    id: root
    property var items: []
    property string selectedId: ""
    property string label: ""
    property var selectHandler: null
    readonly property int selectedIndex: {
        if (items.length === 0) return -1
        const i = Placement.indexOf(items.map(it => it.id), selectedId)
        return i < 0 ? 0 : i
    }
    readonly property var selectedItem: selectedIndex >= 0 ? items[selectedIndex] : null
    readonly property bool menuOpen: menu.opened

    function openMenu() { menu.openBelow() }
    function select(item) {
        menu.close()
        if (selectHandler) selectHandler.call(null, item)
    }

    visible: items.length > 0
    implicitWidth: visible ? frame.width : 0
    implicitHeight: visible ? 28 : 0

    Rectangle {
        id: frame
        width: segments.implicitWidth + 2
        height: 28
        radius: 6
        color: "transparent"
        border.color: Theme.tokens.at(Theme.tokens.border, 56)
        Row {
            id: segments
            x: 1
            y: 1
            T.AbstractButton {
                id: main
                objectName: "splitMain"
                width: 30
                height: 26
                onClicked: if (root.selectedItem) root.select(root.selectedItem)
                HoverHandler { id: mainHover }
                background: Rectangle { radius: 5; color: mainHover.hovered ? Theme.tokens.at(Theme.tokens.text, 5) : "transparent" }
                contentItem: Item {
                    Image {
                        anchors.centerIn: parent
                        width: 16; height: 16
                        sourceSize.width: 32
                        sourceSize.height: 32
                        source: root.selectedItem ? root.selectedItem.icon : ""
                    }
                }
                VaroTooltip { message: root.selectedItem ? root.label + " " + root.selectedItem.label : "" }
            }
            T.AbstractButton {
                id: more
                objectName: "splitMenu"
                width: 22
                height: 26
                onClicked: menu.opened ? menu.close() : root.openMenu()
                HoverHandler { id: moreHover }
                background: Rectangle { radius: 5; color: moreHover.hovered || menu.opened ? Theme.tokens.at(Theme.tokens.text, 5) : "transparent" }
                contentItem: VaroIcon { icon: 0xE06D; size: 14; tone: VaroIconTone.Muted }
                VaroTooltip { message: root.label + "…" }
            }
        }
    }

    T.Popup {
        id: menu
        objectName: "splitPopover"
        parent: T.Overlay.overlay
        padding: 4
        enter: null
        exit: null
        function openBelow() {
            const a = frame.mapToItem(null, 0, 0, frame.width, frame.height)
            const p = Placement.popoverPosition(Qt.size(parent.width, parent.height),
                                                Qt.size(implicitWidth, implicitHeight), a, true)
            x = p.x
            y = p.y
            open()
        }
        implicitWidth: Math.min(280, list.contentWidth + 8)
        implicitHeight: Math.min(400, list.contentHeight + 8)
        // The popover's only child rather than its content item, as the entries have ids.
        ListView {
            id: list
            anchors.fill: parent
            clip: true
            model: root.items
            contentWidth: 200
            boundsBehavior: Flickable.StopAtBounds
            delegate: T.ItemDelegate {
                id: entry
                required property var modelData
                objectName: "splitEntry"
                width: Math.max(ListView.view.width, implicitWidth)
                implicitWidth: Math.min(272, entryRow.implicitWidth + 16)
                implicitHeight: 28
                Component.onCompleted: list.contentWidth = Math.max(list.contentWidth, implicitWidth)
                onClicked: root.select(modelData)
                HoverHandler { id: entryHover }
                background: Rectangle { radius: 4; color: entryHover.hovered ? Theme.tokens.at(Theme.tokens.text, 5) : "transparent" }
                // Beside the background rather than its content item, as the width follows the
                // row.
                Item {
                    anchors.fill: parent
                    Row {
                        id: entryRow
                        x: 8
                        spacing: 8
                        anchors.verticalCenter: parent.verticalCenter
                        Image { width: 16; height: 16; sourceSize.width: 32; sourceSize.height: 32; source: entry.modelData.icon }
                        Text {
                            textFormat: Text.PlainText
                            text: entry.modelData.label
                            font: Theme.tokens.font(VaroTextStyle.BodySmall, 12, 0)
                            color: Theme.tokens.text
                            elide: Text.ElideRight
                            width: Math.min(implicitWidth, 232)
                        }
                    }
                }
            }
        }
        background: Rectangle { radius: 8; color: Theme.tokens.card; border.color: Theme.tokens.border }
    }
}
