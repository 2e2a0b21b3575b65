import QtQuick
import Varo.Kit as Kit

// A card (card colour, input-coloured outline) as wide as its place allows.
Rectangle {
    default property alias content: column.data
    implicitHeight: column.implicitHeight + 24
    radius: 12
    color: Kit.Theme.tokens.card
    border.color: Kit.Theme.tokens.input
    Column {
        id: column
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 8
    }
}
