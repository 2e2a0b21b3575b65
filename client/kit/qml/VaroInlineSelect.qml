pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// A compact trigger that opens a menu of choices ({value, label, icon | iconUrl}) with action
// rows ({label, icon, handler}) below them; optionally split into a side action and the menu.
Item {
    id: root
    property int icon: 0
    property var value: undefined
    property string placeholder: ""
    property var items: []
    property var changeHandler: null
    property var footers: []
    property var splitAction: null
    property string splitTooltip: ""
    property real menuMaxHeight: 320

    readonly property int selectedIndex: Placement.indexOf(items.map(it => it.value), value)
    readonly property string triggerLabel: selectedIndex >= 0 ? items[selectedIndex].label : placeholder
    readonly property bool interactive: (changeHandler !== null && items.length > 0) || footers.length > 0
    readonly property color contentColor: interactive ? Theme.tokens.at(Theme.tokens.text, 68)
                                                      : Theme.tokens.at(Theme.tokens.textSecondary, 46)
    readonly property bool open: popover.opened

    implicitWidth: row.implicitWidth
    implicitHeight: 26

    function toggleMenu() {
        if (!interactive) return
        if (popover.opened) { popover.close(); return }
        const w = Window.window
        const r = trigger.mapToItem(null, 0, 0, trigger.width, trigger.height)
        menuMaxHeight = Placement.selectMenuMaxHeight(w !== null, r, w ? w.height : 0)
        popover.show()
    }
    function select(value) {
        popover.close()
        if (value === undefined || value === null) return
        if (changeHandler) changeHandler.call(null, value)
    }
    function footerTap(footer) {
        popover.close()
        if (footer.handler) footer.handler()
    }

    Row {
        id: row
        height: 26
        T.AbstractButton {
            id: split
            objectName: "selectSplit"
            // A click leaves the keys where they are (in the prompt, say); Tab still reaches it.
            focusPolicy: Qt.TabFocus
            visible: root.splitAction !== null
            width: visible ? 26 : 0
            height: 26
            onClicked: if (root.splitAction) root.splitAction.call(null)
            HoverHandler { id: splitHover }
            background: Rectangle {
                color: splitHover.hovered ? Theme.tokens.at(Theme.tokens.text, 5) : "transparent"
                radius: 6
                Rectangle { anchors.right: parent.right; width: 6; height: parent.height; color: parent.color }
            }
            contentItem: VaroIcon { icon: root.icon; size: 14; color: root.contentColor }
            VaroTooltip { message: root.splitTooltip }
        }
        Rectangle {
            visible: root.splitAction !== null
            width: visible ? 1 : 0
            height: 14
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.tokens.at(Theme.tokens.border, 56)
        }
        T.AbstractButton {
            id: trigger
            objectName: "selectTrigger"
            // A click leaves the keys where they are (in the prompt, say); Tab still reaches it.
            focusPolicy: Qt.TabFocus
            height: 26
            implicitWidth: triggerRow.implicitWidth + 12
            onClicked: root.toggleMenu()
            HoverHandler { id: triggerHover }
            background: Rectangle {
                objectName: "selectTriggerFill"
                radius: 6
                color: root.interactive && (triggerHover.hovered || popover.opened) ? Theme.tokens.at(Theme.tokens.text, 5) : "transparent"
                Rectangle { visible: root.splitAction !== null; width: 6; height: parent.height; color: parent.color }
            }
            // Beside the background rather than its content item, as the width follows the row.
            Item {
                anchors.fill: parent
                Row {
                    id: triggerRow
                    x: 6
                    spacing: 5
                    anchors.verticalCenter: parent.verticalCenter
                    VaroIcon { visible: root.splitAction === null; icon: root.icon; size: 14; color: root.contentColor }
                    Text {
                        objectName: "selectLabel"
                        textFormat: Text.PlainText
                        text: root.triggerLabel
                        width: Math.min(implicitWidth, 160)
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font: Theme.tokens.font(VaroTextStyle.BodySmall, 12, 0)
                        color: root.contentColor
                    }
                    VaroIcon { icon: 0xE06D; size: 14; color: root.contentColor }
                }
            }
        }
    }

    VaroFocusReturn { id: keys }
    T.Popup {
        id: popover
        objectName: "selectMenu"
        // Parented to its trigger, so a press outside both closes it while a press on the trigger
        // is left to the trigger's own toggle (closing, not closing and opening again).
        parent: trigger
        focus: true
        onAboutToShow: keys.take()
        onClosed: keys.giveBack()
        padding: 4
        enter: null
        exit: null
        closePolicy: T.Popup.CloseOnPressOutsideParent | T.Popup.CloseOnEscape
        function show() {
            const window = T.Overlay.overlay
            const a = trigger.mapToItem(null, 0, 0, trigger.width, trigger.height)
            const size = Qt.size(implicitWidth, implicitHeight)
            const p = Placement.popoverPosition(Qt.size(window.width, window.height), size, a, false)
            const at = trigger.mapFromItem(null, p.x, p.y)
            x = at.x
            y = at.y
            open()
            list.contentY = Placement.selectInitialOffset(root.selectedIndex, root.items.length, root.menuMaxHeight)
        }
        readonly property real rowsWidth: {
            let w = 0
            for (const it of root.items) w = Math.max(w, measure.advanceWidth(it.label) + 30 + 40)
            for (const f of root.footers) w = Math.max(w, measure.advanceWidth(f.label) + 30 + 8)
            return Math.ceil(w)
        }
        FontMetrics { id: measure; font: Theme.tokens.bodySmall.font }
        implicitWidth: Math.max(180, Math.min(420, rowsWidth + 8))
        implicitHeight: Math.min(root.menuMaxHeight, column.implicitHeight + 8)
        // The popover's only child, so the popover takes its implicit size; not its content item,
        // as the rows have ids.
        Column {
            id: column
            anchors.fill: parent
            ListView {
                id: list
                objectName: "selectList"
                width: parent.width
                height: Math.min(contentHeight, root.menuMaxHeight - 8 - footerColumn.height)
                visible: root.items.length > 0
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: root.items
                delegate: T.ItemDelegate {
                    id: entry
                    required property var modelData
                    required property int index
                    readonly property bool selected: index === root.selectedIndex
                    objectName: "selectItem"
                    width: ListView.view.width
                    height: 32
                    onClicked: root.select(modelData.value)
                    HoverHandler { id: itemHover }
                    background: Rectangle {
                        radius: 4
                        color: entry.selected ? Theme.tokens.selected : itemHover.hovered ? Theme.tokens.hover : "transparent"
                    }
                    contentItem: Item {
                        VaroSelectLeading { x: 8; item: entry.modelData; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            textFormat: Text.PlainText
                            x: 30
                            width: parent.width - x - (entry.selected ? 32 : 8)
                            anchors.verticalCenter: parent.verticalCenter
                            text: entry.modelData.label
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font: Theme.tokens.bodySmall.font
                            color: Theme.tokens.text
                        }
                        VaroIcon {
                            objectName: "selectCheck"
                            visible: entry.selected
                            anchors.right: parent.right
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            icon: 0xE06C
                            size: 16
                            color: Theme.tokens.accent
                        }
                    }
                }
            }
            Column {
                id: footerColumn
                width: parent.width
                Rectangle {
                    objectName: "selectFooterDivider"
                    visible: root.items.length > 0 && root.footers.length > 0
                    width: parent.width
                    height: visible ? 9 : 0
                    color: "transparent"
                    Rectangle { y: 4; width: parent.width; height: 1; color: Theme.tokens.at(Theme.tokens.border, 56) }
                }
                Repeater {
                    model: root.footers
                    delegate: T.ItemDelegate {
                        id: footer
                        required property var modelData
                        objectName: "selectFooter"
                        width: footerColumn.width
                        height: 32
                        onClicked: root.footerTap(modelData)
                        HoverHandler { id: footerHover }
                        readonly property color tint: footerHover.hovered ? Theme.tokens.text : Theme.tokens.textSecondary
                        background: Rectangle { radius: 4; color: footerHover.hovered ? Theme.tokens.hover : "transparent" }
                        contentItem: Item {
                            VaroIcon { x: 8; icon: footer.modelData.icon || 0; size: 14; color: footer.tint; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                textFormat: Text.PlainText
                                x: 30
                                width: parent.width - 38
                                anchors.verticalCenter: parent.verticalCenter
                                text: footer.modelData.label
                                elide: Text.ElideRight
                                font: Theme.tokens.bodySmall.font
                                color: footer.tint
                            }
                        }
                    }
                }
            }
        }
        background: Rectangle { radius: 8; color: Theme.tokens.card; border.color: Theme.tokens.border }
    }
}
