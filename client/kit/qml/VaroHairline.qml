import QtQuick
import Varo.Kit

// A 1-pixel line along `axis` (Qt.Horizontal or Qt.Vertical).
Rectangle {
    property int axis: Qt.Horizontal
    width: axis === Qt.Horizontal ? (parent ? parent.width : 1) : 1
    height: axis === Qt.Horizontal ? 1 : (parent ? parent.height : 1)
    color: Theme.tokens.at(Theme.tokens.border, 56)
}
