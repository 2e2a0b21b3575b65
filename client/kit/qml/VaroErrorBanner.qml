import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Varo.Kit

// A full-width error strip with its actions ({label, handler}).
Rectangle {
    id: root
    property string message: ""
    property var actions: []
    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.max(36, row.implicitHeight + 16)
    color: Theme.tokens.at(Theme.tokens.error, 8)
    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.tokens.at(Theme.tokens.error, 18) }
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 8
        spacing: 8
        Text {
            objectName: "bannerMessage"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: root.message
            wrapMode: Text.Wrap
            font: Theme.tokens.bodySmall.font
            color: Theme.tokens.error
        }
        Repeater {
            model: root.actions
            delegate: T.AbstractButton {
                id: action
                required property var modelData
                objectName: "bannerAction"
                implicitWidth: implicitContentWidth + 16
                implicitHeight: 24
                onClicked: if (modelData.handler) modelData.handler()
                HoverHandler { id: hover }
                background: Rectangle { radius: 4; color: hover.hovered ? Theme.tokens.at(Theme.tokens.error, 12) : "transparent" }
                contentItem: Text {
                    textFormat: Text.PlainText
                    text: action.modelData.label
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font: Theme.tokens.font(VaroTextStyle.BodySmall, 0, 600)
                    color: Theme.tokens.error
                }
            }
        }
    }
}
