import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// Shows the snack bar queue's message at the bottom of the window.
Rectangle {
    id: bar
    objectName: "snackBar"
    visible: SnackBars.message !== ""
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    anchors.margins: 12
    height: label.implicitHeight + 28
    radius: 4
    color: Kit.Theme.tokens.text
    z: 1000
    VaroMobileText {
        id: label
        objectName: "snackBarText"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        anchors.verticalCenter: parent.verticalCenter
        text: SnackBars.message
        tone: VaroMobileTextTone.Inverse
    }
    MouseArea { anchors.fill: parent; onClicked: SnackBars.dismiss() }
}
