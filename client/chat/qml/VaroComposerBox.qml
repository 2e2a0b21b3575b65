import QtQuick
import Varo.Kit
import Varo.Chat

// The framed input: an optional top slot, the text field, and a bottom row of the controls slot
// (taking the rest of the width) and the trailing slot (normally the send button).
VaroComposerSurface {
    id: root
    property alias text: field.text
    property bool enabled_: true
    property string hint: ""
    property string leadingLabel: ""
    property bool monospace: false
    property var submit: null
    property Component topSlot: null
    property Component controlsSlot: null
    property Component trailingSlot: null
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
        Loader {
            width: parent.width
            sourceComponent: root.topSlot
            active: root.topSlot !== null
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
            height: Math.max(controls.height, trailing.height)
            Loader {
                id: controls
                anchors.left: parent.left
                anchors.right: trailing.left
                anchors.rightMargin: 6
                anchors.bottom: parent.bottom
                sourceComponent: root.controlsSlot
            }
            Loader {
                id: trailing
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                sourceComponent: root.trailingSlot
            }
        }
    }
}
