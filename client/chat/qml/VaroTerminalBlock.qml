import QtQuick
import Varo.Kit
import Varo.Terminal
import Varo.Chat

// A tool call's terminal: its live output, read-only and as tall as the rows it uses (longer
// output scrolls inside), with the exit under it when the program ended badly.
Column {
    id: root
    property VaroChatSessionScope scope: null
    property string terminalId: ""
    width: parent ? parent.width : 0
    readonly property real maxHeight: 240
    readonly property bool dark: Theme.tokens.dark
    onDarkChanged: block.applyTheme(view, root.dark)

    TerminalBlockState {
        id: block
        scope: root.scope
        terminalId: root.terminalId
    }
    Component.onCompleted: block.start()

    Row {
        objectName: "terminalUnavailable"
        visible: block.unavailable
        leftPadding: 12; rightPadding: 12; topPadding: 8; bottomPadding: 8
        spacing: 4
        VaroIcon { icon: 0xE181; size: 14; color: Theme.tokens.textSecondary; anchors.verticalCenter: parent.verticalCenter }
        Text {
            textFormat: Text.PlainText
            text: "Terminal output unavailable"
            font: Theme.tokens.monoFont(11)
            color: Theme.tokens.textSecondary
        }
    }
    // The terminal always has the rows of the tallest block and only its used rows show: sized
    // to what is shown, it would start with one row and scroll the first lines of a burst of
    // output away before the block grew.
    Item {
        objectName: "terminalBlockOutput"
        visible: !block.unavailable
        width: root.width
        height: visible ? Math.min(root.maxHeight, block.rowCount * block.cellHeight(Screen.devicePixelRatio) + 16) : 0
        clip: true
        TerminalView {
            id: view
            objectName: "terminalBlockView"
            controller: block.controller
            showKeyboard: false
            padding: 8
            width: parent.width
            height: root.maxHeight
            Component.onCompleted: block.applyTheme(view, root.dark)
        }
    }
    Text {
        objectName: "terminalBlockFooter"
        textFormat: Text.PlainText
        visible: !block.unavailable && block.footer !== ""
        width: root.width
        leftPadding: 12; rightPadding: 12; topPadding: 4; bottomPadding: 4
        text: block.footer
        font: Theme.tokens.monoFont(11)
        color: Theme.tokens.error
        opacity: 0.76
        elide: Text.ElideRight
    }
}
