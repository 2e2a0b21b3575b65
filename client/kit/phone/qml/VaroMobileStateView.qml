import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// A centred state: optional icon (64 pt), title, details, and an optional action button.
Item {
    id: root
    property int iconCode: 0
    property string title: ""
    property string details: ""
    property int tone: VaroMobileTextTone.Muted
    property string actionLabel: ""
    property int actionVariant: VaroButtonVariant.Filled
    property var handler: null

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 400)
        spacing: 12
        VaroMobileIcon {
            visible: root.iconCode !== 0
            anchors.horizontalCenter: parent.horizontalCenter
            iconCode: root.iconCode
            size: 64
            tone: root.tone === VaroMobileTextTone.Error ? VaroMobileIconTone.Disabled : VaroMobileIconTone.Muted
        }
        VaroMobileText {
            objectName: "stateTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.title
            variant: Kit.VaroTextVariant.BodyLarge
            tone: root.tone
        }
        VaroMobileText {
            objectName: "stateDetails"
            visible: root.details !== ""
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.details
            tone: VaroMobileTextTone.Muted
        }
        VaroMobileButton {
            objectName: "stateAction"
            visible: root.actionLabel !== ""
            anchors.horizontalCenter: parent.horizontalCenter
            label: root.actionLabel
            variant: root.actionVariant
            handler: root.handler
        }
    }
}
