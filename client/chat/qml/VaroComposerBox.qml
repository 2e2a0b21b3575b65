import QtQuick
import Varo.Chat

// The framed input: an optional top slot, the text field, and a bottom row of the controls slot
// (the rest of the width) and the trailing slot (normally the send button). The slots hold the
// user's own items, made where the user declares them; the top slot's item takes the box's width
// by binding `width: parent.width`.
VaroComposerSurface {
    id: root
    property alias text: field.text
    property bool enabled_: true
    property string hint: ""
    property string leadingLabel: ""
    property bool monospace: false
    property var submit: null
    property alias topSlot: topHolder.data
    property alias controlsSlot: controlsHolder.data
    property alias trailingSlot: trailingHolder.data
    readonly property alias field: field
    signal escapePressed()

    objectName: "composerBox"
    focused: field.inputFocused
    implicitHeight: column.implicitHeight + 20
    implicitWidth: 480

    Column {
        id: column
        x: 12
        y: 10
        width: parent.width - 24
        spacing: 0
        Item {
            id: topHolder
            width: parent.width
            height: childrenRect.height
        }
        VaroComposerTextField {
            id: field
            width: parent.width
            enabled_: root.enabled_
            hint: root.hint !== "" ? root.hint : "Ask Varo anything"
            leadingLabel: root.leadingLabel
            monospace: root.monospace
            submit: root.submit
            onEscapePressed: root.escapePressed()
        }
        Item { width: 1; height: 6 }
        Item {
            width: parent.width
            height: Math.max(controlsHolder.height, trailingHolder.height)
            Item {
                id: controlsHolder
                anchors.left: parent.left
                anchors.right: trailingHolder.left
                anchors.rightMargin: 6
                anchors.bottom: parent.bottom
                height: childrenRect.height
            }
            Item {
                id: trailingHolder
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                width: childrenRect.width
                height: childrenRect.height
            }
        }
    }
}
