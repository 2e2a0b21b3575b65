pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit

// System, Light and Dark side by side, each a miniature window above its label.
Row {
    id: root
    property int selectedIndex: 0
    signal chosen(int index)
    spacing: 12
    readonly property real optionWidth: (width - 2 * spacing) / 3
    Repeater {
        model: ["System", "Light", "Dark"]
        Column {
            id: option
            required property string modelData
            required property int index
            objectName: "themeOption-" + modelData
            readonly property bool selected: index === root.selectedIndex
            width: root.optionWidth
            spacing: 6
            HoverHandler { id: hover }
            TapHandler { onTapped: root.chosen(option.index) }
            Rectangle {
                objectName: "themeTile"
                width: parent.width
                height: width / 1.6
                radius: 8
                color: "transparent"
                border.width: option.selected ? 2 : 1
                border.color: option.selected ? Theme.tokens.accent
                            : hover.hovered ? Theme.tokens.outline
                            : Theme.tokens.at(Theme.tokens.border, 56)
                Behavior on border.color { ColorAnimation { duration: 180 * Theme.animationScale } }
                Item {
                    anchors.fill: parent
                    anchors.margins: 3
                    clip: true
                    Row {
                        anchors.fill: parent
                        MiniAppPreview {
                            width: option.index === 0 ? parent.width / 2 : parent.width
                            height: parent.height
                            dark: option.index === 2
                            withSidebar: true
                        }
                        MiniAppPreview {
                            visible: option.index === 0
                            width: parent.width / 2
                            height: parent.height
                            dark: true
                            withSidebar: false
                        }
                    }
                }
            }
            Text {
                textFormat: Text.PlainText
                text: option.modelData
                font: Theme.tokens.font(VaroTextStyle.BodySmall, 13, option.selected ? 600 : 400)
                color: option.selected ? Theme.tokens.text : Theme.tokens.textSecondary
            }
        }
    }
}
