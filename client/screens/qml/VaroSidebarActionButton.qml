import QtQuick
import Varo.Kit

// A small icon action of a sidebar row or section label.
Item {
    id: root
    property int icon: 0
    property string label: ""
    signal pressed()
    width: 22
    height: 22
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: root.pressed()
    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    // A button's tap is its own: the exclusive grab keeps the row's tap handler from seeing it.
    TapHandler { gesturePolicy: TapHandler.ReleaseWithinBounds; onTapped: root.pressed() }
    VaroIcon {
        anchors.centerIn: parent
        icon: root.icon
        size: 14
        color: hover.hovered ? Theme.tokens.text : Theme.tokens.at(Theme.tokens.textSecondary, 76)
    }
}
