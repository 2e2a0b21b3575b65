import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// A ghost icon button 28 x 28 with a tooltip; enabled exactly when it has a handler.
Item {
    id: root
    property int icon: 0
    property string tooltip: ""
    property var handler: null
    property int tone: VaroIconButtonTone.Normal
    property real iconSize: 16
    readonly property bool hovered: button.hovered

    enabled: handler !== null && handler !== undefined
    implicitWidth: 28
    implicitHeight: 28

    T.AbstractButton {
        id: button
        anchors.fill: parent
        hoverEnabled: true
        padding: 0
        onClicked: if (root.handler) root.handler.call(null)
        Accessible.name: root.tooltip
        contentItem: VaroIcon {
            icon: root.icon
            size: root.iconSize
            color: root.enabled ? Theme.tokens.iconButtonTone(root.tone)
                                : Theme.tokens.at(Theme.tokens.textSecondary, 38)
        }
        background: Rectangle {
            objectName: "iconButtonFill"
            radius: 6
            color: button.hovered && root.enabled ? Theme.tokens.hover : "transparent"
        }
    }
    VaroTooltip { objectName: "iconButtonTooltip"; message: root.tooltip }
}
