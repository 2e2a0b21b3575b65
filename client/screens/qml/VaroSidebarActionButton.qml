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
    TapHandler { onTapped: root.pressed() }
    VaroIcon {
        anchors.centerIn: parent
        icon: root.icon
        size: 14
        color: hover.hovered ? Theme.tokens.text : Theme.tokens.at(Theme.tokens.textSecondary, 76)
    }
}
