pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// A secondary-click menu over the item it is declared in. Actions: {label, icon, destructive,
// handler}; a destructive entry is drawn in the error colour.
Item {
    id: root
    property var actions: []
    readonly property bool opened: menu.opened
    anchors.fill: parent

    function openAt(x, y) {
        const p = root.mapToItem(menu.parent, x, y)
        menu.x = Math.max(0, Math.min(p.x, menu.parent.width - menu.width))
        menu.y = Math.max(0, Math.min(p.y, menu.parent.height - menu.height))
        menu.open()
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (point) => root.openAt(point.position.x, point.position.y)
    }
    VaroFocusReturn { id: keys }

    T.Popup {
        id: menu
        objectName: "contextMenu"
        parent: T.Overlay.overlay
        padding: 4
        // Takes the keyboard while open: Escape closes it rather than reaching the view below.
        // The keys go back before a chosen entry runs.
        focus: true
        onAboutToShow: keys.take()
        onClosed: keys.giveBack()
        enter: null
        exit: null
        implicitWidth: Math.max(180, implicitContentWidth + 8)
        implicitHeight: implicitContentHeight + 8
        // The popup's only child, so the popup takes its implicit size; not its content item, as
        // the entries have ids.
        Column {
            anchors.fill: parent
            Repeater {
                model: root.actions
                delegate: T.ItemDelegate {
                    id: entry
                    required property var modelData
                    objectName: "contextMenuEntry"
                    width: Math.max(172, implicitWidth)
                    implicitWidth: entryRow.implicitWidth + 16
                    implicitHeight: 28
                    readonly property color tint: modelData.destructive ? Theme.tokens.error : Theme.tokens.text
                    onClicked: {
                        menu.close()
                        if (modelData.handler) modelData.handler()
                    }
                    HoverHandler { id: entryHover }
                    background: Rectangle { radius: 4; color: entryHover.hovered ? Theme.tokens.hover : "transparent" }
                    // Beside the background rather than its content item, as the width follows
                    // the row.
                    Item {
                        anchors.fill: parent
                        Row {
                            id: entryRow
                            x: 8
                            spacing: 8
                            anchors.verticalCenter: parent.verticalCenter
                            VaroIcon { icon: entry.modelData.icon || 0; size: 14; color: entry.tint; visible: !!entry.modelData.icon }
                            Text { textFormat: Text.PlainText; text: entry.modelData.label; color: entry.tint; font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, 0) }
                        }
                    }
                }
            }
        }
        background: Rectangle { radius: 8; color: Theme.tokens.card; border.color: Theme.tokens.border }
    }
}
