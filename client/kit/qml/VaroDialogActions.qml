import QtQuick
import Varo.Kit

// A full-width row of actions aligned to its end, after a spinner while busy.
Item {
    id: root
    property bool busy: false
    default property alias actions: row.data
    width: parent ? parent.width : row.implicitWidth
    implicitHeight: row.implicitHeight
    // What Return takes: the last filled (not outlined) button that can act.
    readonly property Item defaultButton: {
        for (let i = row.children.length - 1; i >= 0; --i) {
            const b = row.children[i]
            if (b instanceof VaroButton && b.visible && b.enabled && !b.outlined) return b
        }
        return null
    }
    Row {
        id: row
        anchors.right: parent.right
        spacing: 8
        VaroActivityIndicator { objectName: "dialogBusy"; size: 16; visible: root.busy; anchors.verticalCenter: parent.verticalCenter }
    }
}
