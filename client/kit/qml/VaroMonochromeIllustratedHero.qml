import QtQuick
import Varo.Kit

Column {
    id: root
    property string imageAsset: ""
    property string title: ""
    property real imageSize: 96
    spacing: 24
    MonochromeImage {
        objectName: "heroImage"
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.imageSize
        height: root.imageSize
        source: root.imageAsset
        dark: Theme.dark
    }
    Text {
        textFormat: Text.PlainText
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.title
        font: Theme.tokens.font(VaroTextStyle.TitleLarge, 26, 400)
        color: Theme.tokens.text
        horizontalAlignment: Text.AlignHCenter
    }
}
