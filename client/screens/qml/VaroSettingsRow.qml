import QtQuick
import Varo.Kit

// Title and optional subtitle with a trailing view at its natural size.
Item {
    id: root
    property string title: ""
    property string subtitle: ""
    default property alias trailing: trailingSlot.data
    width: parent ? parent.width : 400
    implicitHeight: Math.max(texts.implicitHeight, trailingSlot.childrenRect.height) + 24
    height: implicitHeight
    Column {
        id: texts
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: trailingSlot.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        VaroText { objectName: "settingsRowTitle"; width: parent.width; text: root.title; font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, 500); color: Theme.tokens.text }
        VaroText { objectName: "settingsRowSubtitle"; width: parent.width; visible: root.subtitle !== ""; text: root.subtitle; variant: VaroTextVariant.BodySmall; tone: VaroTextTone.Muted }
    }
    Item {
        id: trailingSlot
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }
}
