pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Chat

// A markdown code block: highlighted code that keeps its lines (a wide line scrolls sideways) and
// a copy button in its corner. The code is laid out and highlighted in pieces of a few dozen
// lines, built near the viewport only: a long block costs what is on screen, and a block that
// grows lays out its last piece again, not all of it.
Rectangle {
    id: root
    // The lines of a block of the markdown's rows (its VaroCodePieces, kept up there as the
    // block grows); a nested block gives its `code` and `language` instead.
    property var lines: null
    property string code
    property string language
    readonly property var codeLines: root.lines ? root.lines : ownLines
    property var theme
    objectName: "markdownCode"
    implicitHeight: codeRows.implicitHeight + 20
    radius: 8
    color: root.theme.codeBlockBackground
    border.color: root.theme.divider
    // Code keeps its lines: a line wider than the box scrolls sideways.
    Flickable {
        id: codeScroll
        // The widest piece built so far.
        property real widest: 0
        x: 12
        y: 10
        width: parent.width - 24 - copyButton.width - 4
        height: codeRows.implicitHeight
        contentWidth: Math.max(width, widest)
        contentHeight: codeRows.implicitHeight
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        VaroLazyColumn {
            id: codeRows
            width: codeScroll.contentWidth
            // Pieces not built yet count at their lines, so a first look builds only those in
            // sight.
            model: root.codeLines
            delegate: TextEdit {
                id: piece
                required property string piece
                required property string linesBefore
                objectName: "markdownCodePiece"
                readonly property bool highlightPending: highlight.pending
                width: codeRows.width
                readOnly: true
                selectByMouse: root.theme.selectable
                // The highlighter writes the lines into the document; nothing is read as markup.
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.NoWrap
                font: root.theme.codeBlock.font
                color: root.theme.codeBlock.color
                // The widest line from the layout as it is: reading the implicit width instead
                // would lay every line out again at each change to measure it.
                onContentWidthChanged: codeScroll.widest = Math.max(codeScroll.widest, contentWidth)
                VaroCodeHighlight {
                    id: highlight
                    document: piece.textDocument
                    lineHeight: root.theme.codeBlock.lineHeight
                    code: piece.piece
                    linesBefore: piece.linesBefore
                    language: root.codeLines ? root.codeLines.language : ""
                    dark: root.theme.dark
                }
            }
        }
    }
    VaroCodePieces {
        id: ownLines
        code: root.lines ? "" : root.code
        language: root.lines ? "" : root.language
    }
    // The lines' model outlives this view (a row scrolled away and back) and keeps what it was
    // given.
    Binding {
        target: root.codeLines
        property: "lineHeight"
        restoreMode: Binding.RestoreNone
        value: codeMetrics.height * root.theme.codeBlock.lineHeight
    }
    FontMetrics { id: codeMetrics; font: root.theme.codeBlock.font }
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
        TapHandler { onTapped: copyState.copy(root.codeLines.code) }
        HoverHandler { cursorShape: Qt.ArrowCursor }
    }
}
