import QtQuick

// Content at most 560 wide, centred, in a vertical scroll view.
Flickable {
    id: root
    default property alias content: column.data
    contentHeight: column.implicitHeight + 48
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    Column {
        id: column
        y: 24
        width: Math.min(root.width - 32, 560)
        x: (root.width - width) / 2
        spacing: 16
    }
}
