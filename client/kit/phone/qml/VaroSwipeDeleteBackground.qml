import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// Under a row swiped right to left: the error colour with the icon near the right edge.
Rectangle {
    property int iconCode: 0xE18E
    Component.onCompleted: PhoneStyle.ownByParentItem(this)
    color: Kit.Theme.tokens.error
    VaroMobileIcon {
        anchors.right: parent.right
        anchors.rightMargin: 24
        anchors.verticalCenter: parent.verticalCenter
        iconCode: parent.iconCode
        tone: VaroMobileIconTone.OnError
    }
}
