import QtQuick
import Varo.Kit
import Varo.Chat

// The view of one markdown block (the QML form built by VaroMarkdownBlocks); quotes and list
// items hold blocks of the same form.
Item {
    id: root
    property var block: ({})
    // The MarkdownTheme of the whole text (VaroMarkdownBlocks.theme).
    property var theme
    signal linkActivated(string link)
    signal linkHovered(string link, rect bounds, bool inside)

    readonly property color bodyColor: theme.body.color
    implicitHeight: loader.item ? loader.item.implicitHeight : 0
    height: implicitHeight

    // Quotes and list items hold blocks of the same form, in the same theme.
    function nest(item, data) {
        item.block = data
        item.theme = Qt.binding(() => root.theme)
        item.linkActivated.connect(root.linkActivated)
        item.linkHovered.connect(root.linkHovered)
    }

    Loader {
        id: loader
        width: root.width
        sourceComponent: {
            switch (root.block.kind) {
            case "paragraph": return paragraph
            case "heading": return heading
            case "code": return code
            case "quote": return quote
            case "list": return list
            case "table": return table
            case "divider": return divider
            }
            return null
        }
    }

    component InlineText: TextEdit {
        id: inlineText
        readOnly: true
        // Text is selected within one block: Qt Quick has no selection across items.
        selectByMouse: true
        textFormat: TextEdit.RichText
        wrapMode: TextEdit.Wrap
        color: root.bodyColor
        onLinkActivated: (link) => root.linkActivated(link)
        onLinkHovered: (link) => linkHover.update(link)
        VaroLinkHover {
            id: linkHover
            target: inlineText
            onHovered: (link, bounds, inside) => root.linkHovered(link, bounds, inside)
        }
        HoverHandler {
            cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
            onHoveredChanged: if (!hovered) linkHover.update("")
        }
    }

    Component {
        id: paragraph
        InlineText {
            objectName: "markdownParagraph"
            width: root.width
            font: root.theme.body.font
            text: root.block.html
        }
    }
    Component {
        id: heading
        Item {
            implicitHeight: headingText.implicitHeight + 8
            InlineText {
                id: headingText
                objectName: "markdownHeading"
                y: 8
                width: root.width
                font: root.theme.heading(root.block.level).font
                text: root.block.html
            }
        }
    }
    Component {
        id: code
        Rectangle {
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
    }
    Component {
        id: quote
        Item {
            implicitHeight: quoteColumn.implicitHeight
            Rectangle { width: 3; height: parent.height; color: root.theme.quoteBar }
            Column {
                id: quoteColumn
                x: 15
                width: root.width - 15
                spacing: 4
                Repeater {
                    model: root.block.blocks
                    delegate: Loader {
                        width: quoteColumn.width
                        source: "VaroMarkdownBlock.qml"
                        onLoaded: root.nest(item, modelData)
                    }
                }
            }
        }
    }
    Component {
        id: list
        Column {
            x: 8
            width: root.width - 8
            spacing: 4
            Repeater {
                model: root.block.items
                delegate: Row {
                    id: itemRow
                    spacing: 8
                    readonly property var entry: modelData
                    Item {
                        width: Math.max(16, markerText.implicitWidth)
                        height: Math.max(markerText.implicitHeight, 18)
                        Text {
                            id: markerText
                            visible: itemRow.entry.checked < 0
                            text: itemRow.entry.marker
                            font: root.theme.body.font
                            color: root.bodyColor
                        }
                        VaroIcon {
                            visible: itemRow.entry.checked >= 0
                            y: 2
                            icon: itemRow.entry.checked > 0 ? 0xE226 : 0xE076
                            size: 16
                            color: Theme.tokens.at(root.bodyColor, itemRow.entry.checked > 0 ? 76 : 46)
                        }
                    }
                    Column {
                        id: itemColumn
                        width: root.width - 8 - 24 - 8
                        spacing: 4
                        Repeater {
                            model: itemRow.entry.blocks
                            delegate: Loader {
                                width: itemColumn.width
                                source: "VaroMarkdownBlock.qml"
                                onLoaded: root.nest(item, modelData)
                            }
                        }
                    }
                }
            }
        }
    }
    Component {
        id: table
        Flickable {
            id: tableView
            objectName: "markdownTable"
            implicitHeight: grid.implicitHeight
            contentWidth: grid.implicitWidth
            flickableDirection: Flickable.HorizontalFlick
            clip: true
            readonly property var allRows: root.block.header.length > 0
                ? [root.block.header].concat(root.block.rows) : root.block.rows
            Column {
                id: grid
                Repeater {
                    model: tableView.allRows
                    delegate: Column {
                        readonly property bool headerRow: root.block.header.length > 0 && index === 0
                        Row {
                            Repeater {
                                model: modelData
                                delegate: Text {
                                    width: Math.max(90, root.width / Math.max(1, root.block.columns))
                                    leftPadding: 12; rightPadding: 12; topPadding: 8; bottomPadding: 8
                                    textFormat: Text.RichText
                                    text: modelData
                                    horizontalAlignment: [Text.AlignLeft, Text.AlignHCenter, Text.AlignRight][root.block.alignments[index]]
                                    font: headerRow ? root.theme.tableHeader.font : root.theme.body.font
                                    color: headerRow ? root.theme.tableHeader.color : root.bodyColor
                                }
                            }
                        }
                        Rectangle { width: grid.width; height: 1; color: root.theme.divider }
                    }
                }
            }
        }
    }
    Component {
        id: divider
        Item {
            implicitHeight: 17
            Rectangle { y: 8; width: root.width; height: 1; color: root.theme.divider }
        }
    }
}
