import QtQuick
import QtQuick.Layouts
import Varo.Kit

RowLayout {
    id: root
    property int icon: 0
    property string title: ""
    default property alias trailing: trailingSlot.data
    width: parent ? parent.width : implicitWidth
    spacing: 8
    VaroIcon { icon: root.icon; size: 16; color: Theme.tokens.accent }
    Text {
        textFormat: Text.PlainText
        text: root.title
        Layout.fillWidth: true
        font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, 600)
        color: Theme.tokens.textStrong
        elide: Text.ElideRight
    }
    Item { id: trailingSlot; implicitWidth: childrenRect.width; implicitHeight: childrenRect.height }
}
