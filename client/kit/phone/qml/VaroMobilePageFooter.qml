import QtQuick

// Its one child (a line of text) centred at the foot of a page, with room above and below.
Item {
    id: root
    default property Item child
    width: parent ? parent.width : implicitWidth
    implicitHeight: child ? child.implicitHeight + 48 : 48
    function place() {
        if (!child)
            return
        child.parent = root
        child.x = Qt.binding(() => (root.width - child.width) / 2)
        child.y = 24
    }
    onChildChanged: place()
    Component.onCompleted: place()
}
