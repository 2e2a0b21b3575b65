import QtQuick
import Varo.Kit

// One labelled box of the kit gallery.
Rectangle {
    id: root
    property string title: ""
    default property alias content: column.data
    property real preferredWidth: 300
    width: preferredWidth
    height: column.implicitHeight + 40
    radius: 8
    color: Theme.tokens.card
    border.color: Theme.tokens.at(Theme.tokens.border, 56)
    Text {
        textFormat: Text.PlainText
        x: 12
        y: 8
        text: root.title
        font: Theme.tokens.smallLabel.font
        color: Theme.tokens.textSecondary
    }
    Column {
        id: column
        x: 12
        y: 28
        width: root.width - 24
        spacing: 6
    }
}
