import QtQuick
import Varo.Kit

// A callout card at most 680 wide, centred horizontally.
Item {
    id: root
    default property alias content: column.data
    width: parent ? parent.width : 680
    implicitHeight: card.height
    Rectangle {
        id: card
        objectName: "calloutCard"
        width: Math.min(680, root.width)
        height: column.implicitHeight + 24
        anchors.horizontalCenter: parent.horizontalCenter
        color: Theme.tokens.card
        border.color: Theme.tokens.input
        radius: 10
        Column {
            id: column
            x: 12
            y: 12
            width: card.width - 24
            spacing: 0
        }
    }
}
