import QtQuick

// Its one child (a button) stretched to the width it is given.
Item {
    id: root
    default property Item child
    width: parent ? parent.width : implicitWidth
    implicitHeight: child ? child.implicitHeight : 0
    function place() {
        if (!child)
            return
        child.parent = root
        child.width = Qt.binding(() => root.width)
    }
    onChildChanged: place()
    Component.onCompleted: place()
}
