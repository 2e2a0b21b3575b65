import QtQuick
import Varo.Kit

// The view of one markdown block (the QML form built by VaroMarkdownBlocks); quotes and list
// items hold blocks of the same form.
Item {
    id: root
    property var block: ({})
    property bool muted: false
    signal linkActivated(string link)
    signal linkHovered(string link)

    readonly property color bodyColor: Theme.tokens.textProse
    readonly property var headingSizes: [22, 18, 16, 14, 13, 12]
    implicitHeight: loader.item ? loader.item.implicitHeight : 0
    height: implicitHeight

    function inlineFont(px, weight) { return Theme.tokens.font(VaroTextStyle.BodyMedium, px, weight) }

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
        readOnly: true
        selectByMouse: false
        textFormat: TextEdit.RichText
        wrapMode: TextEdit.Wrap
        color: root.bodyColor
        onLinkActivated: (link) => root.linkActivated(link)
        onLinkHovered: (link) => root.linkHovered(link)
        HoverHandler { cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor }
    }

    Component {
        id: paragraph
        InlineText {
            objectName: "markdownParagraph"
            width: root.width
            font: root.inlineFont(14, 400)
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
                font: root.inlineFont(root.muted ? 14 : root.headingSizes[root.block.level - 1], 600)
                text: root.block.html
            }
        }
    }
    Component {
        id: code
        Rectangle {
            objectName: "markdownCode"
            implicitHeight: codeText.implicitHeight + 20
            radius: 8
            color: Theme.tokens.codeBackground
            border.color: Theme.tokens.border
            VaroCodeHighlight {
                id: highlight
                code: root.block.code
                language: root.block.language
                dark: Theme.dark
            }
            TextEdit {
                id: codeText
                x: 12
                y: 10
                width: parent.width - 24
                readOnly: true
                textFormat: TextEdit.RichText
                wrapMode: TextEdit.WrapAnywhere
                font: Theme.tokens.monoFont(12)
                color: root.bodyColor
                text: "<pre style=\"margin:0; font-family:'" + Theme.monospaceFamily + "'\">" + highlight.html + "</pre>"
            }
        }
    }
    Component {
        id: quote
        Item {
            implicitHeight: quoteColumn.implicitHeight
            Rectangle { width: 3; height: parent.height; color: Theme.tokens.border }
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
                        onLoaded: {
                            item.block = modelData
                            item.muted = Qt.binding(() => root.muted)
                            item.linkActivated.connect(root.linkActivated)
                        }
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
                            font: root.inlineFont(14, 400)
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
                                onLoaded: {
                                    item.block = modelData
                                    item.muted = Qt.binding(() => root.muted)
                                    item.linkActivated.connect(root.linkActivated)
                                }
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
                                    font: root.inlineFont(headerRow ? 12 : 14, headerRow ? 600 : 400)
                                    color: headerRow ? Theme.tokens.at(root.bodyColor, 76) : root.bodyColor
                                }
                            }
                        }
                        Rectangle { width: grid.width; height: 1; color: Theme.tokens.border }
                    }
                }
            }
        }
    }
    Component {
        id: divider
        Item {
            implicitHeight: 17
            Rectangle { y: 8; width: root.width; height: 1; color: Theme.tokens.border }
        }
    }
}
