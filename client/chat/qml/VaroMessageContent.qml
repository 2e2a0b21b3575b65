pragma ComponentBehavior: Bound
import QtQuick
import Varo.Chat

// A message's parts in order, with 16 px between prose and activity (tool calls, thoughts).
Column {
    id: root
    property var parts: []
    property VaroChatSessionScope chatScope: null
    // The phone's forms of the text, thought, plan and image parts.
    property bool phone: false
    // The text style of the surface the parts sit on, for the parts that take it.
    property var textStyle: null
    signal openLink(string link)
    readonly property int partCount: partsModel.count
    readonly property bool hasImage: partsModel.hasImage
    width: parent ? parent.width : 680

    function resetState() {
        for (let i = 0; i < partViews.count; ++i)
            partViews.itemAt(i).resetState()
    }

    Repeater {
        id: partViews
        // Rows change in place while a reply grows, so the part views (and their markdown
        // blocks) stay.
        model: VaroMessagePartsModel { id: partsModel; parts: root.parts }
        delegate: Column {
            id: partView
            required property var part
            required property string type
            required property int index
            readonly property string view: ({
                text: root.phone ? "VaroMobileMessageText.qml" : "VaroMarkdownMessageText.qml",
                thought: root.phone ? "VaroMobileThoughtBlock.qml" : "VaroThoughtMessageBlock.qml",
                toolCall: "VaroToolCallBlock.qml",
                plan: root.phone ? "VaroMobilePlanBlock.qml" : "VaroChecklistCard.qml",
                image: "VaroMessageImage.qml"
            })[type] ?? ""
            objectName: "messagePart"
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
                id: partLoader
                width: partView.width
                source: partView.view
                onLoaded: partView.show(item)
            }
            function resetState() {
                if (partView.type === "thought" || partView.type === "toolCall")
                    partView.reset(partLoader.item)
            }
            function reset(item) {
                if (item)
                    item.resetState()
            }
            // The part's view follows the row as it changes.
            function show(item) {
                switch (partView.type) {
                case "text":
                    if (root.textStyle)
                        item.textStyle = Qt.binding(() => root.textStyle)
                    partsModel.showText(partView.index, item)
                    item.openLink.connect(root.openLink)
                    break
                case "thought":
                    partsModel.showText(partView.index, item)
                    item.openLink.connect(root.openLink)
                    break
                case "toolCall":
                    item.chatScope = Qt.binding(() => root.chatScope)
                    item.block = Qt.binding(() => partView.part.block)
                    // No pointer rests on a phone row, so its chevron always says it opens.
                    item.phoneLayout = Qt.binding(() => root.phone)
                    break
                case "plan":
                    item.entries = Qt.binding(() => partView.part.entries)
                    if (!root.phone) {
                        item.title = "Plan"
                        item.progress = Qt.binding(() => partView.part.progress)
                    }
                    break
                case "image":
                    item.phone = Qt.binding(() => root.phone)
                    item.source = Qt.binding(() => partView.part.source)
                    break
                }
            }
        }
    }
}
