pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Chat

// One markdown text as a column of block views, built only near what the window shows. Each
// change re-parses the text, but the rows of unchanged blocks (and so their views) stay while a
// reply streams.
VaroLazyColumn {
    id: root
    // The model's own: a reply's text goes from whoever sets it to the parse without a copy in
    // JavaScript (a long reply's would start a garbage collection on most publishes).
    property alias text: blocksModel.text
    property bool muted: false
    // Whether a press and drag selects text in the blocks.
    property bool selectable: true
    // The text style around the markdown (the body style unless a caller gives its own).
    property var textStyle: Theme.tokens.bodyMedium
    signal linkActivated(string link)
    // `bounds` (window coordinates) is empty when the pointer left the link.
    signal linkHovered(string link, rect bounds, bool inside)
    readonly property int blockCount: count

    width: parent ? parent.width : 400
    spacing: 8

    model: VaroMarkdownBlocks {
        id: blocksModel
        tokens: Theme.tokens
        textStyle: root.textStyle
        muted: root.muted
        selectable: root.selectable
    }
    delegate: VaroMarkdownBlock {
        required property var model
        width: root.width
        kind: model.kind
        html: model.html
        level: model.level
        lines: model.lines
        block: model.block
        theme: blocksModel.theme
        onLinkActivated: (link) => root.linkActivated(link)
        onLinkHovered: (link, bounds, inside) => root.linkHovered(link, bounds, inside)
    }
}
