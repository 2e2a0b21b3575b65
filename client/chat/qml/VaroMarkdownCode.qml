import QtQuick
import Varo.Kit
import Varo.Chat

// A markdown code block: highlighted code that keeps its lines (a wide line scrolls sideways) and
// a copy button in its corner.
Rectangle {
    id: root
    property var block: ({})
    property var theme
    objectName: "markdownCode"
    readonly property bool highlightPending: highlight.pending
    implicitHeight: codeText.implicitHeight + 20
    radius: 8
    color: root.theme.codeBlockBackground
    border.color: root.theme.divider
    VaroCodeHighlight {
        id: highlight
        code: root.block.code
        language: root.block.language
        dark: root.theme.dark
    }
    // Code keeps its lines: a line wider than the box scrolls sideways.
    Flickable {
        id: codeScroll
        x: 12
        y: 10
        width: parent.width - 24 - copyButton.width - 4
        height: codeText.implicitHeight
        contentWidth: codeText.width
        contentHeight: codeText.implicitHeight
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        TextEdit {
            id: codeText
            width: Math.max(codeScroll.width, implicitWidth)
            readOnly: true
            textFormat: TextEdit.RichText
            wrapMode: TextEdit.NoWrap
            font: root.theme.codeBlock.font
            color: root.theme.codeBlock.color
            text: "<pre style=\"margin:0; line-height:" + Math.round(root.theme.codeBlock.lineHeight * 100)
                  + "%; font-family:'" + Theme.monospaceFamily + "'\">" + highlight.html + "</pre>"
        }
    }
    VaroCodeCopy { id: copyState }
    Rectangle {
        id: copyButton
        objectName: "markdownCopy"
        readonly property bool copied: copyState.copied
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 8
        width: 18
        height: 18
        radius: 4
        color: Theme.tokens.at(root.theme.codeBlockBackground, 88)
        VaroIcon {
            anchors.centerIn: parent
            icon: copyState.copied ? 0xE06C : 0xE09E
            size: 14
            color: Theme.tokens.at(root.theme.codeBlock.color, 68)
        }
        TapHandler { onTapped: copyState.copy(root.block.code) }
        HoverHandler { cursorShape: Qt.ArrowCursor }
    }
}
