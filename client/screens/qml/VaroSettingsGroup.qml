pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit

// A titled card of rows with dividers between neighbours.
Column {
    id: root
    property string title: ""
    property string caption: ""
    default property alias rows: card.rows
    width: parent ? parent.width : 400
    spacing: 0
    VaroText { leftPadding: 2; text: root.title; font: Theme.tokens.font(VaroTextStyle.TitleSmall, 14, 600); color: Theme.tokens.text; width: parent.width }
    Item { width: 1; height: root.caption !== "" ? 4 : 0 }
    VaroText { visible: root.caption !== ""; leftPadding: 2; text: root.caption; variant: VaroTextVariant.BodySmall; tone: VaroTextTone.Muted; width: parent.width }
    Item { width: 1; height: 8 }
    Rectangle {
        id: card
        property alias rows: rowsColumn.data
        width: parent.width
        height: rowsColumn.height
        radius: 8
        color: Theme.tokens.card
        border.color: Theme.tokens.at(Theme.tokens.border, 56)
        clip: true
        Column {
            id: rowsColumn
            width: parent.width
        }
        // A divider above every row but the first shown.
        Repeater {
            model: rowsColumn.children.length
            Rectangle {
                required property int index
                readonly property Item row: rowsColumn.children[index]
                visible: row !== null && row.visible && row.height > 0 && row.y > 0
                x: 16
                y: row ? row.y : 0
                width: card.width - 16
                height: 1
                color: Theme.tokens.at(Theme.tokens.border, 56)
            }
        }
    }
}
