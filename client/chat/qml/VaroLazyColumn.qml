import QtQuick
import Varo.Chat

// The rows of a model top to bottom, built only within a screen or so of what the window shows:
// a reply of thousands of blocks, or a code block of thousands of lines, costs what is near the
// viewport. Rows not built yet count at the height of those that were, so the height settles as
// the rows come into view.
Item {
    id: root
    property alias model: rows.model
    property alias delegate: rows.delegate
    property alias spacing: rows.spacing
    readonly property alias count: rows.count
    implicitHeight: Math.max(0, rows.contentHeight)

    VaroViewportWindow {
        id: shown
        item: root
        margin: root.Window.height > 0 ? root.Window.height : 1000
        model: rows.model
        // A list takes in its model's changes when the next frame is polished; these rows are
        // laid out as soon as the span or the model moved.
        onLayoutDue: root.place()
    }
    // The list shows the span in sight, scrolled to the same place: its rows stand where they
    // would stand in a column of them all.
    ListView {
        id: rows
        y: shown.top
        width: root.width
        height: Math.max(1, shown.bottom - shown.top)
        interactive: false
        cacheBuffer: 0
        currentIndex: -1
        highlightFollowsCurrentItem: false
        // Met inside the list's own layout: answered after it.
        onHeightChanged: shown.schedule()
        onOriginYChanged: shown.schedule()
        onCountChanged: shown.schedule()
        onContentHeightChanged: shown.schedule()
    }
    function place() {
        const target = rows.originY + shown.top
        if (rows.contentY !== target)
            rows.contentY = target
        rows.forceLayout()
    }
}
