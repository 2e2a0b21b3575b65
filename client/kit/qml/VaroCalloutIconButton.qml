import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// A 24 x 24 rounded square with an icon, announced as a button with its label.
Item {
    id: root
    property int icon: 0
    property string label: ""
    property var handler: null
    implicitWidth: 24
    implicitHeight: 24
    HoverHandler { id: hover }
    T.AbstractButton {
        anchors.fill: parent
        Accessible.role: Accessible.Button
        Accessible.name: root.label
        onClicked: if (root.handler) root.handler.call(null)
        background: Rectangle {
            objectName: "calloutIconFill"
            radius: 6
            color: hover.hovered ? Theme.tokens.at(Theme.tokens.text, 8) : Theme.tokens.at(Theme.tokens.text, 0)
            Behavior on color { ColorAnimation { duration: 180 * Theme.animationScale } }
        }
        contentItem: VaroIcon { icon: root.icon; size: 16; tone: VaroIconTone.Muted }
    }
}
