import QtQuick
import Varo.Kit

// One markdown text as a column of block views. Each change re-parses the text, but the rows of
// unchanged blocks (and so their views) stay while a reply streams.
Column {
    id: root
    property string text: ""
    property bool muted: false
    signal linkActivated(string link)
    signal linkHovered(string link)
    readonly property alias blockCount: blocks.count

    width: parent ? parent.width : 400
    spacing: 8

    Repeater {
        id: blocks
        model: VaroMarkdownBlocks {
            text: root.text
            linkColor: Theme.tokens.accent
            codeBackground: Theme.tokens.codeBackground
        }
        delegate: VaroMarkdownBlock {
            width: root.width
            block: model.block
            muted: root.muted
            onLinkActivated: (link) => root.linkActivated(link)
            onLinkHovered: (link) => root.linkHovered(link)
        }
    }
}
