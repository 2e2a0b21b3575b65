import QtQuick
import Varo.Kit

// "Connection lost. Reconnecting…" near the top while the store reconnects; clicks pass through.
// The desktop's pill is a card with a border; the phone's an inverse pill (the text colour as
// its fill, the background colour for its words) at the top edge.
Item {
    id: root
    property bool reconnecting: false
    property bool phone: false
    Rectangle {
        objectName: "reconnectPill"
        visible: root.reconnecting
        anchors.horizontalCenter: parent.horizontalCenter
        y: root.phone ? 8 : 12
        width: row.implicitWidth + 28
        height: root.phone ? 36 : 32
        radius: height / 2
        color: root.phone ? Theme.tokens.text : Theme.tokens.card
        border.width: root.phone ? 0 : 1
        border.color: Theme.tokens.border
        Row {
            id: row
            anchors.centerIn: parent
            spacing: root.phone ? 10 : 8
            VaroActivityIndicator {
                size: 14
                strokeWidth: 2
                color: root.phone ? Theme.tokens.background : Theme.tokens.accent
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "reconnectText"
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "Connection lost. Reconnecting…"
                font: root.phone ? Theme.tokens.bodyMedium.font : Theme.tokens.bodySmall.font
                color: root.phone ? Theme.tokens.background : Theme.tokens.text
            }
        }
    }
}
