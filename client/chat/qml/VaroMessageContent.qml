import QtQuick
import Varo.Kit
import Varo.Chat

// A message's parts in order, with 16 px between prose and activity (tool calls, thoughts).
Column {
    id: root
    property var parts: []
    property VaroChatSessionScope chatScope: null
    signal openLink(string link)
    width: parent ? parent.width : 680

    Repeater {
        // Rows change in place while a reply grows, so the part views (and their markdown
        // blocks) stay.
        model: VaroMessagePartsModel { parts: root.parts }
        delegate: Column {
            id: partView
            objectName: "messagePart"
            readonly property var part: model.part
            readonly property string type: model.type
            width: root.width
            Item {
                objectName: "messageActivityGap"
                visible: partView.part.gapBefore
                width: 1
                height: visible ? 16 : 0
            }
            // Prose parts in a row keep the markdown's own distance between blocks.
            Item {
                visible: partView.part.proseAfterProse
                width: 1
                height: visible ? 8 : 0
            }
            Loader {
                width: partView.width
                sourceComponent: {
                    switch (partView.type) {
                    case "text": return textPart
                    case "thought": return thoughtPart
                    case "toolCall": return toolCallPart
                    case "plan": return planPart
                    case "image": return imagePart
                    }
                    return null
                }
            }
            Component {
                id: textPart
                VaroMarkdownMessageText {
                    text: partView.part.text
                    onOpenLink: (link) => root.openLink(link)
                }
            }
            Component {
                id: thoughtPart
                VaroThoughtMessageBlock {
                    text: partView.part.text
                    onOpenLink: (link) => root.openLink(link)
                }
            }
            Component {
                id: toolCallPart
                VaroToolCallBlock {
                    block: partView.part.block
                    chatScope: root.chatScope
                }
            }
            Component {
                id: planPart
                VaroChecklistCard {
                    title: "Plan"
                    progress: partView.part.progress
                    entries: partView.part.entries
                }
            }
            Component {
                id: imagePart
                Item {
                    objectName: "messageImage"
                    implicitHeight: picture.visible ? picture.height : failed.implicitHeight
                    Image {
                        id: picture
                        source: partView.part.source
                        visible: source !== "" && status !== Image.Error
                        width: Math.min(implicitWidth, parent.width)
                        height: Math.min(implicitHeight, width * implicitHeight / Math.max(1, implicitWidth))
                        fillMode: Image.PreserveAspectFit
                        horizontalAlignment: Image.AlignLeft
                    }
                    Text {
                        id: failed
                        visible: !picture.visible
                        text: "Image failed to load"
                        color: Theme.tokens.textSecondary
                        font: Theme.tokens.font(VaroTextStyle.BodyMedium, 13)
                    }
                }
            }
        }
    }
}
