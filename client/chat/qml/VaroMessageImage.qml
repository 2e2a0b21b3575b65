import QtQuick
import Varo.Kit
import Varo.Chat

// An image part of a message, scaled down to the message's width and the layout's height; a line
// of text when it does not load.
Item {
    id: root
    property string source: ""
    // The phone's pictures are lower.
    property bool phone: false
    objectName: "messageImage"
    implicitHeight: picture.visible ? picture.height : failed.implicitHeight
    Image {
        id: picture
        readonly property size fitted: VaroMessageSurface.imageSize(Qt.size(implicitWidth, implicitHeight),
                                                                    root.width, root.phone)
        source: root.source
        visible: source !== "" && status !== Image.Error
        width: fitted.width
        height: fitted.height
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
