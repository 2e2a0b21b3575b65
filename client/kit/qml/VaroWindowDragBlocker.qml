import QtQuick

// Marks its children as a region the window's host must not treat as a drag region.
Item {
    readonly property bool varoWindowDragBlocker: true
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
