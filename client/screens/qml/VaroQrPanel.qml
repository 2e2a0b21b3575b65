import QtQuick
import Varo.Kit
import Varo.Screens

// The pairing link as a QR code (on white in both themes) beside its title, text and caption,
// with a button that copies the link.
Row {
    id: root
    property string data_: ""
    property string caption: ""
    spacing: 16
    Rectangle {
        width: 148 + 16
        height: 148 + 16
        radius: 8
        color: "white"
        Image {
            objectName: "qrImage"
            x: 8
            y: 8
            width: 148
            height: 148
            sourceSize.width: 296
            sourceSize.height: 296
            fillMode: Image.PreserveAspectFit
            smooth: false
            cache: false
            source: root.data_ !== "" ? "image://qr/" + encodeURIComponent(root.data_) : ""
        }
    }
    Column {
        width: root.width - 164 - root.spacing
        spacing: 0
        Item {
            width: parent.width
            height: copyButton.height
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "Pairing link"
                font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13, 500)
                color: Theme.tokens.text
            }
            VaroIconButton {
                id: copyButton
                objectName: "copyLinkButton"
                anchors.right: parent.right
                readonly property var feedback: App.newCopyFeedback(copyButton)
                icon: feedback.copied ? 0xE06C : 0xE09E
                tooltip: feedback.copied ? "Copied" : "Copy pairing link"
                handler: () => feedback.copy(root.data_)
            }
        }
        Item { width: 1; height: 4 }
        Text {
            objectName: "pairingLinkText"
            textFormat: Text.PlainText
            width: parent.width
            text: root.data_
            font: Theme.tokens.monoFont(Theme.tokens.bodySmall.size)
            color: Theme.tokens.textSecondary
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 3
            elide: Text.ElideRight
        }
        Item { width: 1; height: 12 }
        VaroText { width: parent.width; text: root.caption; variant: VaroTextVariant.BodySmall; tone: VaroTextTone.Muted }
    }
}
