import QtQuick
import QtQuick.Layouts
import Varo.Kit

// A titled checklist with its progress; entries {text, state: 0 pending, 1 active, 2 completed}.
Rectangle {
    id: root
    objectName: "checklistCard"
    property string title: ""
    property string progress: ""
    property var entries: []
    visible: entries.length > 0
    width: parent ? parent.width : 680
    implicitHeight: visible ? column.implicitHeight + 2 : 0
    height: implicitHeight
    radius: 10
    color: Theme.tokens.card
    border.color: Theme.tokens.border

    Column {
        id: column
        x: 1; y: 1
        width: root.width - 2
        RowLayout {
            width: parent.width
            height: 40
            spacing: 8
            Item { Layout.preferredWidth: 4 }
            VaroIcon { icon: 0xE1D0; size: 16; color: Theme.tokens.textSecondary }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: root.title
                font: Theme.tokens.font(VaroTextStyle.BodyMedium, 12.5, 600)
                color: Theme.tokens.text
                elide: Text.ElideRight
            }
            Text {
                objectName: "checklistProgress"
                textFormat: Text.PlainText
                text: root.progress
                font: Theme.tokens.font(VaroTextStyle.BodyMedium, 11)
                color: Theme.tokens.textSecondary
            }
            Item { Layout.preferredWidth: 4 }
        }
        Rectangle { width: parent.width; height: 1; color: Theme.tokens.border }
        Column {
            width: parent.width
            topPadding: 8
            bottomPadding: 8
            Repeater {
                model: root.entries
                delegate: RowLayout {
                    id: entry
                    required property var modelData
                    objectName: "checklistEntry"
                    readonly property int state: modelData.state
                    x: 12
                    width: parent.width - 24
                    spacing: 8
                    VaroIcon {
                        objectName: "checklistIcon"
                        Layout.alignment: Qt.AlignTop
                        Layout.topMargin: 2
                        size: 16
                        icon: parent.state === 2 ? 0xE226 : parent.state === 1 ? 0xE345 : 0xE076
                        color: parent.state === 2 ? Theme.tokens.positive
                             : parent.state === 1 ? Theme.tokens.activity
                             : Theme.tokens.at(Theme.tokens.textSecondary, 46)
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        topPadding: 2; bottomPadding: 2
                        text: entry.modelData.text
                        wrapMode: Text.Wrap
                        font.family: Theme.tokens.font(VaroTextStyle.BodyMedium, 13).family
                        font.pixelSize: 13
                        font.weight: parent.state === 1 ? Font.Medium : Font.Normal
                        font.strikeout: parent.state === 2
                        color: parent.state === 2 ? Theme.tokens.at(Theme.tokens.textSecondary, 76)
                             : parent.state === 1 ? Theme.tokens.text : Theme.tokens.textSecondary
                    }
                }
            }
        }
    }
}
