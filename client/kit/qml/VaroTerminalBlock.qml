import QtQuick
import Varo.Kit
import Varo.Terminal

// A tool call's terminal: its live output, read-only and as tall as the rows it uses (longer
// output scrolls inside), with the exit under it when the program ended badly.
Column {
    id: root
    property VaroChatSessionScope scope: null
    property string terminalId: ""
    width: parent ? parent.width : 0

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
            text: "Terminal output unavailable"
            font: Theme.tokens.monoFont(11)
            color: Theme.tokens.textSecondary
        }
    }
    TerminalView {
        objectName: "terminalBlockView"
        visible: !block.unavailable
        controller: block.controller
        padding: 8
        fillColor: Theme.tokens.codeBackground
        width: root.width
        height: visible ? Math.max(0, Math.min(240, block.rowCount * block.cellHeight(Screen.devicePixelRatio) + 16)) : 0
    }
    Text {
        objectName: "terminalBlockFooter"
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
