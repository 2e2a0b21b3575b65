pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit

// A markdown list: each item's marker (a number, a bullet or a check box) beside its blocks,
// which are of the same form, in the same theme.
Column {
    id: root
    property var block: ({})
    property var theme
    signal linkActivated(string link)
    signal linkPointed(string link, rect bounds, bool inside)
    readonly property color bodyColor: theme.body.color
    x: 8
    spacing: 4
    function nest(view, data) { view.nestIn(data, root) }
    Repeater {
        model: root.block.items
        delegate: Row {
            id: itemRow
            required property var modelData
            readonly property var entry: modelData
            spacing: 8
            Item {
                width: Math.max(16, markerText.implicitWidth)
                height: Math.max(markerText.implicitHeight, 18)
                Text {
                    id: markerText
                    textFormat: Text.PlainText
                    visible: itemRow.entry.checked < 0
                    text: itemRow.entry.marker
                    font: root.theme.body.font
                    color: root.bodyColor
                }
                VaroIcon {
                    objectName: "taskBox"
                    visible: itemRow.entry.checked >= 0
                    y: 2
                    icon: itemRow.entry.checked > 0 ? 0xE227 : 0xE078
                    size: 16
                    color: Theme.tokens.at(root.bodyColor, itemRow.entry.checked > 0 ? 76 : 46)
                }
            }
            Column {
                id: itemColumn
                width: root.width - 8 - 24 - 8
                spacing: 4
                Repeater {
                    model: itemRow.entry.blocks
                    delegate: Loader {
                        required property var modelData
                        width: itemColumn.width
                        source: "VaroMarkdownBlock.qml"
                        onLoaded: root.nest(item, modelData)
                    }
                }
            }
        }
    }
}
