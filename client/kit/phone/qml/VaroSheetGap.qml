import QtQuick

// Space between a sheet's sections (8 dense, 12) or before its buttons (16).
Item {
    property bool dense: false
    property bool beforeActions: false
    width: 1
    height: beforeActions ? 16 : (dense ? 8 : 12)
}
