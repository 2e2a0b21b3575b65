import QtQuick
import Varo.Kit

// A centred column: icon, title, details and an action.
Column {
    id: root
    property int icon: 0
    property string title: ""
    property string details: ""
    property int tone: VaroTextTone.Normal
    default property alias action: actionSlot.data
    spacing: 8
    width: Math.min(480, parent ? parent.width : 480)
    VaroIcon {
        visible: root.icon !== 0
        icon: root.icon
        size: 64
        tone: root.tone === VaroTextTone.Error ? VaroIconTone.Disabled : VaroIconTone.Muted
        anchors.horizontalCenter: parent.horizontalCenter
    }
    VaroText {
        objectName: "stateTitle"
        width: parent.width
        text: root.title
        variant: VaroTextVariant.BodyLarge
        tone: root.tone
        horizontalAlignment: Text.AlignHCenter
    }
    VaroText {
        objectName: "stateDetails"
        visible: root.details !== ""
        width: parent.width
        text: root.details
        tone: VaroTextTone.Muted
        horizontalAlignment: Text.AlignHCenter
    }
    Item {
        id: actionSlot
        width: childrenRect.width
        height: childrenRect.height
        anchors.horizontalCenter: parent.horizontalCenter
    }
}
