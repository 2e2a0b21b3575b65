import QtQuick
import QtQuick.Templates as T
import Varo.Kit as Kit
import Varo.Kit.Phone

// A touch button: filled, tonal, outlined or text; error colours when destructive. Without a
// `handler` (the press action) it is disabled.
T.Button {
    id: control
    property string label: ""
    property int iconCode: 0
    property int variant: VaroButtonVariant.Filled
    property bool destructive: false
    property var handler: null
    readonly property var _colors: PhoneStyle.button(Kit.Theme.dark, variant, destructive, enabled)

    text: label
    enabled: handler !== null
    onClicked: if (handler) handler.call(null)
    implicitHeight: 40
    implicitWidth: Math.max(64, metrics.advanceWidth + 48 + (iconCode !== 0 ? 26 : 0))
    TextMetrics { id: metrics; text: control.label; font: Kit.Theme.tokens.variantFont(Kit.VaroTextVariant.Label, 500) }
    Accessible.name: label
    Accessible.role: Accessible.Button

    background: Rectangle {
        radius: height / 2
        color: control._colors.background
        border.width: control.variant === VaroButtonVariant.Outlined ? 1 : 0
        border.color: control._colors.border
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control._colors.content
            opacity: control.down ? 0.12 : 0
        }
    }
    contentItem: Item {
        Row {
            anchors.centerIn: parent
            spacing: 8
            VaroMobileIcon {
                visible: control.iconCode !== 0
                iconCode: control.iconCode
                size: 18
                color: control._colors.content
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "buttonLabel"
                textFormat: Text.PlainText
                text: control.label
                font: Kit.Theme.tokens.variantFont(Kit.VaroTextVariant.Label, 500)
                color: control._colors.content
                elide: Text.ElideRight
                maximumLineCount: 1
                width: Math.min(metrics.advanceWidth + 1, control.width - 48 - (control.iconCode !== 0 ? 26 : 0))
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
