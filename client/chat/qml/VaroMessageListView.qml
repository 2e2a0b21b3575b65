pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit
import Varo.Chat

// A session's transcript: a lazily built list of message blocks in a centred lane, opened at its
// end (hidden until it settled there), padded so the last message clears a floating composer.
// Text is selected per block; each message offers a copy action for the whole of it. The phone's
// list has no scrollbar and its messages take their phone forms.
Item {
    id: root
    property var model: null
    // What the messages' tool calls open their live terminals through.
    property VaroChatSessionScope chatScope: null
    // The height of the composer floating over the list's bottom edge.
    property real bottomInset: 0
    // The messages in their phone forms.
    property bool phone: false
    signal openLink(string link)
    readonly property alias listView: list
    // The list's scroll geometry, for what steers the list from C++.
    readonly property alias geometry: geometry
    readonly property alias revealed: settle.revealed
    readonly property real bottomPadding: Math.max(24, bottomInset + 16)

    ListView {
        id: list
        objectName: "messageList"
        anchors.fill: parent
        model: root.model
        topMargin: 24
        leftMargin: 24
        rightMargin: 24
        bottomMargin: root.bottomPadding
        spacing: 16
        // Rows that scroll out are handed to the rows that scroll in instead of being rebuilt.
        reuseItems: true
        // No message is current: a change of the current row's height makes the list lay itself
        // out at once, applying the transcript's new rows inside that change. It handed the row
        // to the streaming reply while the row's lane height was still being told about (a
        // binding loop, the lane's height left as it was until its content next changed).
        currentIndex: -1
        cacheBuffer: 400
        boundsBehavior: Flickable.StopAtBounds
        // Rows scrolled past the top would otherwise be drawn over the page's header.
        clip: true
        opacity: settle.revealed ? 1 : 0
        enabled: settle.revealed
        activeFocusOnTab: false
        T.ScrollBar.vertical: VaroScrollbar { id: scrollbar; visible: !root.phone }
        delegate: VaroMessageBlock {
            required property var model
            width: list.width - list.leftMargin - list.rightMargin
            parts: model.parts
            role: model.role
            streaming: model.streaming
            // Read once the reply is complete: its copy action shows only then.
            copyText: model.streaming ? "" : model.copyText
            chatScope: root.chatScope
            phone: root.phone
            onOpenLink: (link) => root.openLink(link)
            // A row handed to another message must not carry what was opened on the last one.
            ListView.onPooled: pooled = true
            ListView.onReused: {
                pooled = false
                resetState()
            }
        }
    }
    VaroFlickableGeometry {
        id: geometry
        item: list
        contentY: list.contentY
        originY: list.originY
        contentHeight: list.contentHeight
        topMargin: list.topMargin
        bottomMargin: list.bottomMargin
        userMoving: list.moving || scrollbar.pressed
        onScrollTo: (y) => list.contentY = y
        onEndAsked: list.positionViewAtEnd()
    }
    VaroInitialLatestScrollDriver { id: settle; flickable: list; geometry: geometry }
}
