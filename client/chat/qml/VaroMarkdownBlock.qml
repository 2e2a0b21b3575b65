import QtQuick

// The view of one markdown block (the QML form built by VaroMarkdownBlocks): the view of its kind,
// made when the kind changes and otherwise kept while the block's data changes (a reply that
// streams). Quotes and list items hold blocks of the same form.
Item {
    id: root
    property var block: ({})
    // The MarkdownTheme of the whole text (VaroMarkdownBlocks.theme).
    property var theme
    signal linkActivated(string link)
    signal linkHovered(string link, rect bounds, bool inside)
    readonly property string kind: block.kind !== undefined ? block.kind : ""
    readonly property var kindViews: ({
        paragraph: "VaroMarkdownParagraph.qml",
        heading: "VaroMarkdownHeading.qml",
        code: "VaroMarkdownCode.qml",
        quote: "VaroMarkdownQuote.qml",
        list: "VaroMarkdownList.qml",
        table: "VaroMarkdownTable.qml",
        divider: "VaroMarkdownDivider.qml"
    })
    property string shownKind: ""

    implicitHeight: loader.implicitHeight
    height: implicitHeight

    // A block of a quote or a list item (`host`), shown in the host's theme.
    function nestIn(data, host) {
        theme = Qt.binding(() => host.theme)
        block = data
        linkActivated.connect(host.linkActivated)
        linkHovered.connect(host.linkPointed)
    }

    // The kind's view is made with the block, the theme and the width, and follows them after.
    // The block is handed over on each change rather than bound: a binding would hand the view a
    // copy of the block it was just made with, which a rich text takes as a new text (its text
    // reads back as HTML), so every block built would be parsed and laid out twice.
    property var madeWith: null
    function showKind() {
        if (root.kind === root.shownKind)
            return
        root.shownKind = root.kind
        const view = root.kindViews[root.kind]
        root.madeWith = root.block
        if (view === undefined)
            loader.source = ""
        else
            loader.setSource(view, { block: root.block, theme: root.theme, width: root.width })
    }
    function follow(view) {
        view.theme = Qt.binding(() => root.theme)
        view.width = Qt.binding(() => root.width)
        if (view.linkPointed !== undefined) {
            view.linkActivated.connect(root.linkActivated)
            view.linkPointed.connect(root.linkHovered)
        }
    }
    // A block of another kind gets a view of its own (showKind); one the view was just made with
    // is there already.
    onBlockChanged: {
        if (loader.item && root.kind === root.shownKind && root.block !== root.madeWith)
            loader.item.block = root.block
    }
    onKindChanged: showKind()
    Component.onCompleted: showKind()

    // No width of its own: a loader given one reads its item's implicit width, and a text item
    // asked for that lays its text out unwrapped and then wrapped again on every change of size.
    // The view follows the block's width instead (follow).
    Loader {
        id: loader
        onLoaded: root.follow(item)
    }
}
