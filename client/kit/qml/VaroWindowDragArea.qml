import QtQuick

// Marks where the window may be dragged; the window's host starts the drag, this handles no
// gestures itself.
Item {
    readonly property bool varoWindowDragArea: true
}
