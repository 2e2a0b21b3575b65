import QtQuick
import Varo.Chat

// Rich text of a markdown block (a paragraph, a heading): selectable unless the markdown's theme
// says otherwise, with its links followed by the pointer. `linkPointed` tells where the hovered link is (window coordinates).
TextEdit {
    id: root
    signal linkPointed(string link, rect bounds, bool inside)
    readOnly: true
    // Text is selected within one block: Qt Quick has no selection across items.
    selectByMouse: true
    textFormat: TextEdit.RichText
    wrapMode: TextEdit.Wrap
    onLinkHovered: (link) => linkHover.update(link)
    VaroLinkHover {
        id: linkHover
        target: root
        document: root.textDocument
        onHovered: (link, bounds, inside) => root.linkPointed(link, bounds, inside)
    }
    HoverHandler {
        cursorShape: root.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
        onHoveredChanged: if (!hovered) linkHover.update("")
    }
}
