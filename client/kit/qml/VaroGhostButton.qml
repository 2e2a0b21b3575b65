import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// A borderless text button with an icon; a pill under the pointer while enabled.
Item {
    id: root
    property int icon: 0
    property string label: ""
    property var handler: null
    property int tone: VaroGhostButtonTone.Neutral
    readonly property color contentColor: enabled ? Theme.tokens.ghostButtonTone(tone)
                                                   : Theme.tokens.at(Theme.tokens.textSecondary, 46)
    readonly property bool hovered: hover.hovered

    enabled: handler !== null && handler !== undefined
    implicitHeight: 28
    implicitWidth: row.implicitWidth + 20

    HoverHandler { id: hover; cursorShape: Qt.ArrowCursor }
    T.AbstractButton {
        anchors.fill: parent
        onClicked: if (root.handler) root.handler.call(null)
        Accessible.name: root.label
        background: Rectangle {
            objectName: "ghostPill"
            radius: height / 2
            color: hover.hovered && root.enabled ? Theme.tokens.at(Theme.tokens.text, 5)
                                                 : Theme.tokens.at(Theme.tokens.text, 0)
            Behavior on color { ColorAnimation { duration: 180 * Theme.animationScale } }
        }
        // Beside the background rather than its content item, as the width follows the row.
        Item {
            anchors.fill: parent
            Row {
                id: row
                anchors.centerIn: parent
                spacing: 6
                VaroIcon { objectName: "ghostIcon"; icon: root.icon; size: 14; color: root.contentColor; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "ghostLabel"
                    textFormat: Text.PlainText
                    text: root.label
                    font: Theme.tokens.font(VaroTextStyle.BodySmall, 13, 500)
                    color: root.contentColor
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
