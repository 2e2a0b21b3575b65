import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// A banner with the message and one text button per action ({label, onPressed}).
Rectangle {
    id: root
    property string message: ""
    property var actions: []
    implicitHeight: column.implicitHeight + 16
    color: Kit.Theme.tokens.errorContainer
    Column {
        id: column
        x: 16
        y: 8
        width: parent.width - 32
        VaroMobileText {
            objectName: "bannerMessage"
            width: parent.width
            text: root.message
            color: Kit.Theme.tokens.onErrorContainer
        }
        Row {
            anchors.right: parent.right
            Repeater {
                model: root.actions
                delegate: VaroMobileButton {
                    required property var modelData
                    objectName: "bannerAction"
                    label: modelData.label
                    variant: VaroButtonVariant.Text
                    handler: modelData.onPressed
                }
            }
        }
    }
}
