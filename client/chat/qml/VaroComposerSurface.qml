import QtQuick
import Varo.Kit

// The composer's frame: a card with a border that turns to the accent while the input has focus,
// and a faint shadow in the light theme.
Rectangle {
    id: root
    property bool focused: false
    objectName: "composerSurface"
    radius: 12
    color: Theme.tokens.card
    border.width: 1
    border.color: focused ? Theme.tokens.at(Theme.tokens.accent, 68) : Theme.tokens.input
    Behavior on border.color { ColorAnimation { duration: 180 * Theme.animationScale } }

    Rectangle {
        visible: !Theme.dark
        z: -1
        x: 0
        y: 3
        width: parent.width
        height: parent.height
        radius: parent.radius + 2
        color: Qt.rgba(0, 0, 0, 0x06 / 255)
    }
}
