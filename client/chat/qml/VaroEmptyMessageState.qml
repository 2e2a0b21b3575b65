import QtQuick
import Varo.Kit

// A transcript with no messages yet.
Item {
    objectName: "emptyMessageState"
    Text {
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: "No messages yet"
        color: Theme.tokens.textSecondary
        font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13)
    }
}
