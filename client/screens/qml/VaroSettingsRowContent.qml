import QtQuick

// One free-form view as a row, with 16 of padding on every side.
Item {
    default property alias content: holder.data
    width: parent ? parent.width : 400
    implicitHeight: holder.childrenRect.height + 32
    height: implicitHeight
    Item {
        id: holder
        x: 16
        y: 16
        width: parent.width - 32
        height: childrenRect.height
    }
}
