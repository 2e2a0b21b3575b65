import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// The side panel's chrome: a close button at the top right, the body below, on the card colour
// with a hairline along the left edge. `layout` is the side-panel layout it sits in.
Rectangle {
    id: root
    property string title: ""
    property string closeLabel: ""
    property var layout: null
    default property alias body: bodyBox.data

    color: Kit.Theme.tokens.card
    Accessible.name: title
    Accessible.role: Accessible.Pane
    Rectangle { width: 1; height: parent.height; color: Kit.Theme.tokens.border }
    VaroMobileIconButton {
        id: closeButton
        objectName: "sidePanelClose"
        anchors.right: parent.right
        anchors.top: parent.top
        iconCode: 0xE1B2
        iconSize: VaroIconButtonIconSize.Compact
        tooltip: root.closeLabel
        handler: () => { if (root.layout) root.layout.close() }
    }
    Item {
        id: bodyBox
        anchors.top: closeButton.bottom
        anchors.left: parent.left
        anchors.leftMargin: 1
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
