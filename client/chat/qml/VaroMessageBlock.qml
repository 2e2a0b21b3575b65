import QtQuick
import Varo.Kit
import Varo.Chat

// One message of a transcript in the 680 px lane: the user's on the right in a bubble at most
// 544 px wide, the agent's as a plain column using the whole lane. A streaming reply with no
// parts yet shows the pulsing "Thinking…" line. A copy action under the message copies its text.
// On the phone there is no lane and no copy action; the user's bubble, on the accent container,
// may take 82 % of the screen up to 720 px, and the text keeps the theme's body style.
Item {
    id: root
    objectName: role === "user" ? "userMessage" : "agentMessage"
    // A messageContents (a transcript row's), or the same list of parts as written in QML.
    property var parts: []
    property string role: "agent"
    property bool streaming: false
    property string copyText: ""
    property VaroChatSessionScope chatScope: null
    // The phone's forms of the parts that have one.
    property bool phone: false
    // Kept by a list for another message: hidden, so that nothing in it (the "Thinking…" pulse,
    // a spinner) keeps running and asking the window for frames while nobody sees it.
    property bool pooled: false
    signal openLink(string link)

    readonly property bool isUser: role === "user"
    // Closes what the user opened: the view now shows another message.
    function resetState() { content.resetState() }
    readonly property bool copyShown: copyText !== "" && !streaming && !phone
    visible: !pooled
    width: parent ? parent.width : 680
    implicitHeight: lane.height
    height: implicitHeight

    HoverHandler { id: hover }

    Item {
        id: lane
        objectName: "messageLane"
        width: root.phone ? root.width : Math.min(root.width, 680)
        anchors.horizontalCenter: parent.horizontalCenter
        height: surface.height + (root.copyShown && !root.isUser ? copyRow.height + 2 : 0)

        Rectangle {
            id: surface
            objectName: root.isUser ? "userBubble" : "agentSurface"
            readonly property real padX: root.isUser ? 14 : 0
            readonly property real padY: root.isUser ? 10 : 0
            readonly property real maxWidth: VaroMessageSurface.userBubbleMaxWidth(root.phone, root.Window.width)
            width: root.isUser ? Math.min(maxWidth, lane.width, Math.max(measure.naturalWidth, 1) + 2 * padX + 2) : lane.width
            height: (indicator.visible ? indicator.height : content.height) + 2 * padY
            x: root.isUser ? lane.width - width : 0
            radius: root.isUser ? 16 : 0
            color: !root.isUser ? "transparent"
                   : root.phone ? Theme.tokens.accentContainer : Theme.tokens.at(Theme.tokens.surfaceContainer, 56)

            VaroMessageContent {
                id: content
                x: surface.padX
                y: surface.padY
                width: surface.width - 2 * surface.padX
                parts: root.parts
                phone: root.phone
                textStyle: root.phone ? VaroMessageTextStyles.phoneMessage(Theme.tokens, root.isUser) : null
                chatScope: root.chatScope
                onOpenLink: (link) => root.openLink(link)
            }
            Loader {
                id: indicator
                active: root.streaming && content.partCount === 0
                visible: active
                sourceComponent: VaroStreamingMessageIndicator { }
            }
        }

        // Under an agent's reply; beside the user's bubble, level with its last line.
        Row {
            id: copyRow
            // Positions, not anchors: a reused row can change sides, and a dropped anchor would
            // leave it where the old side put it.
            x: root.isUser ? surface.x - width - 4 : 0
            y: root.isUser ? surface.height - height : surface.height + 2
            visible: root.copyShown
            opacity: hover.hovered || copy.copied ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 180 * Theme.animationScale } }
            VaroIconButton {
                objectName: "messageCopy"
                icon: copy.copied ? 0xE226 : 0xE09E
                tooltip: "Copy message"
                handler: () => copy.copy(root.copyText)
            }
        }
        VaroCodeCopy { id: copy }
        // The width of the user's text set on one line per paragraph; a picture takes the full
        // bubble.
        Text {
            id: measure
            textFormat: Text.PlainText
            visible: false
            text: root.isUser ? root.copyText : ""
            font: Theme.tokens.bodyMedium.font
            readonly property bool hasImage: content.hasImage
            readonly property real naturalWidth: hasImage ? surface.maxWidth : implicitWidth
        }
    }
}
