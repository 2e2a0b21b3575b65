import QtQuick
import Varo.Kit

// An image part of a message, at most as wide as the message; a line of text when it does not
// load.
Item {
    id: root
    property string source: ""
    objectName: "messageImage"
    implicitHeight: picture.visible ? picture.height : failed.implicitHeight
    Image {
        id: picture
        source: root.source
        visible: source !== "" && status !== Image.Error
        width: Math.min(implicitWidth, root.width)
        height: Math.min(implicitHeight, width * implicitHeight / Math.max(1, implicitWidth))
        fillMode: Image.PreserveAspectFit
        horizontalAlignment: Image.AlignLeft
    }
    Text {
        id: failed
        textFormat: Text.PlainText
        visible: !picture.visible
        text: "Image failed to load"
        color: Theme.tokens.textSecondary
        font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13)
    }
}
