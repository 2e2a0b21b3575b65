pragma ComponentBehavior: Bound
import QtQuick

// A markdown table: the header row (if any) and the rows, each cell at least 90 wide and as
// aligned as its column says; a table wider than the text scrolls sideways.
Flickable {
    id: root
    property var block: ({})
    property var theme
    signal linkActivated(string link)
    signal linkPointed(string link, rect bounds, bool inside)
    readonly property var allRows: block.header.length > 0 ? [block.header].concat(block.rows) : block.rows
    objectName: "markdownTable"
    implicitHeight: grid.implicitHeight
    contentWidth: grid.implicitWidth
    flickableDirection: Flickable.HorizontalFlick
    clip: true
    Column {
        id: grid
        Repeater {
            model: root.allRows
            delegate: Column {
                id: rowView
                required property var modelData
                required property int index
                readonly property bool headerRow: root.block.header.length > 0 && index === 0
                Row {
                    Repeater {
                        model: rowView.modelData
                        delegate: Text {
                            required property var modelData
                            required property int index
                            width: Math.max(90, root.width / Math.max(1, root.block.columns))
                            leftPadding: 12; rightPadding: 12; topPadding: 8; bottomPadding: 8
                            textFormat: Text.RichText
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            text: modelData
                            horizontalAlignment: [Text.AlignLeft, Text.AlignHCenter, Text.AlignRight][root.block.alignments[index]]
                            font: rowView.headerRow ? root.theme.tableHeader.font : root.theme.body.font
                            color: rowView.headerRow ? root.theme.tableHeader.color : root.theme.body.color
                        }
                    }
                }
                Rectangle { width: grid.width; height: 1; color: root.theme.divider }
            }
        }
    }
}
