import QtQuick
import Varo.Kit

// "Connection lost. Reconnecting…" near the top while the store reconnects; clicks pass through.
Item {
    id: root
    property bool reconnecting: false
    Rectangle {
        objectName: "reconnectPill"
        visible: root.reconnecting
        anchors.horizontalCenter: parent.horizontalCenter
        y: 12
        width: row.implicitWidth + 28
        height: 32
        radius: height / 2
        color: Theme.tokens.card
        border.color: Theme.tokens.border
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            VaroActivityIndicator { size: 14; strokeWidth: 2; anchors.verticalCenter: parent.verticalCenter }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "Connection lost. Reconnecting…"
                font: Theme.tokens.bodySmall.font
                color: Theme.tokens.text
            }
        }
    }
}
