import QtQuick
import Varo.Chat

// The rows of a model top to bottom, built only within a screen or so of what the window shows:
// a reply of thousands of blocks, or a code block of thousands of lines, costs what is near the
// viewport. A row keeps its view while it stays near, whatever changes in other rows; rows not
// built yet count at an estimated height, so the height settles as they come into view.
Item {
    id: root
    property alias model: rows.model
    property alias delegate: built.delegate
    property alias spacing: rows.spacing
    readonly property alias count: rows.total
    implicitHeight: rows.height

    VaroViewportWindow {
        id: shown
        item: root
        margin: root.Window.height > 0 ? root.Window.height : 1000
        onLayoutDue: rows.place(shown.shownTop, shown.shownBottom)
    }
    VaroLazyRows { id: rows; onLayoutWanted: shown.schedule() }
    Repeater {
        id: built
        model: rows.model ? rows : null
        onItemAdded: (index, item) => rows.take(index, item)
    }
}
