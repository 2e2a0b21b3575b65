import QtQuick

// The view of one markdown block (a row of VaroMarkdownBlocks): the view of its kind, made when
// the kind changes and otherwise kept while the block's data changes (a reply that streams).
// A row hands over only what its kind's view reads: a paragraph's or a heading's `html` (and
// `level`), a code block's `lines` and `language`, a quote's, a list's or a table's whole
// `block`. Quotes and list items hold blocks in that whole form (`nestIn`).
Item {
    id: root
    // A VaroMarkdownBlocks.Kind. The strings are declared without a value: each value written
    // into one (and each read of one through the item) is another JavaScript string.
    property int kind: -1
    property string html
    property int level: 0
    // The code's lines and language (a VaroCodePieces) of a row; a nested code block has its
    // `code` and `language` instead.
    property var lines: null
    property string code
    property string language
    property var block: null
    // The MarkdownTheme of the whole text (VaroMarkdownBlocks.theme).
    property var theme
    signal linkActivated(string link)
    signal linkHovered(string link, rect bounds, bool inside)
    property int shownKind: -1
    // A view is made once the row's roles are all in (they come in no set order).
    property bool completed: false

    implicitHeight: loader.implicitHeight
    height: implicitHeight

    // A block of a quote or a list item (`host`), shown in the host's theme.
    function nestIn(data, host) {
        theme = Qt.binding(() => host.theme)
        html = data.html ?? ""
        level = data.level ?? 0
        language = data.language ?? ""
        code = data.code ?? ""
        block = data
        kind = data.kind
        linkActivated.connect(host.linkActivated)
        linkHovered.connect(host.linkPointed)
    }

    // The kind's view is made with what it reads, the theme and the width, and follows them
    // after. The data is handed over on each change rather than bound: a binding would hand the
    // view what it was just made with again, which a rich text takes as a new text (its text
    // reads back as HTML), so every block built would be parsed and laid out twice. Kinds go by
    // their numbers (VaroMarkdownBlocks.Kind): looking a type's enumeration up makes a JavaScript
    // object on each use, for every block built.
    function showKind() {
        if (!root.completed || root.kind === root.shownKind)
            return
        root.shownKind = root.kind
        switch (root.kind) {
        case 0: // paragraph, a rich text item itself: it takes the text as it is
            loader.setSource("VaroMarkdownParagraph.qml",
                             { text: root.html, theme: root.theme, width: root.width })
            break
        case 1: // heading
            loader.setSource("VaroMarkdownHeading.qml", { html: root.html, level: root.level,
                                                          theme: root.theme, width: root.width })
            break
        case 2: // code
            loader.setSource("VaroMarkdownCode.qml", { lines: root.lines, code: root.code,
                                                       language: root.language, theme: root.theme,
                                                       width: root.width })
            break
        case 3: // quote
            loader.setSource("VaroMarkdownQuote.qml",
                             { block: root.block, theme: root.theme, width: root.width })
            break
        case 4: // list
            loader.setSource("VaroMarkdownList.qml",
                             { block: root.block, theme: root.theme, width: root.width })
            break
        case 5: // table
            loader.setSource("VaroMarkdownTable.qml",
                             { block: root.block, theme: root.theme, width: root.width })
            break
        case 6: // divider
            loader.setSource("VaroMarkdownDivider.qml", { theme: root.theme, width: root.width })
            break
        default:
            loader.source = ""
        }
    }
    // What changed in a row of the kind shown reaches its view; a row of another kind gets a view
    // of its own (showKind). (A nested block is made whole again when its host changes.)
    onHtmlChanged: {
        if (loader.item && root.kind === root.shownKind) {
            if (root.kind === 0) // a paragraph
                loader.item.text = root.html
            else if (root.kind === 1) // a heading
                loader.item.html = root.html
        }
    }
    onLevelChanged: {
        if (loader.item && root.kind === 1 && root.shownKind === 1)
            loader.item.level = root.level
    }
    onLinesChanged: {
        if (loader.item && root.kind === 2 && root.shownKind === 2)
            loader.item.lines = root.lines
    }
    onBlockChanged: {
        if (loader.item && root.kind >= 3 && root.kind <= 5 && root.shownKind === root.kind)
            loader.item.block = root.block
    }
    onKindChanged: showKind()
    Component.onCompleted: {
        completed = true
        showKind()
    }

    // No width of its own: a loader given one reads its item's implicit width, and a text item
    // asked for that lays its text out unwrapped and then wrapped again on every change of size.
    // The view follows the block's width instead (onLoaded).
    Loader {
        id: loader
        onLoaded: {
            item.theme = Qt.binding(() => root.theme)
            item.width = Qt.binding(() => root.width)
            if (item.linkPointed !== undefined) {
                item.linkActivated.connect(root.linkActivated)
                item.linkPointed.connect(root.linkHovered)
            }
        }
    }
}
