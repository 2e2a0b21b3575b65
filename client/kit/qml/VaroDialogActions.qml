import QtQuick
import Varo.Kit

// A full-width row of actions aligned to its end, after a spinner while busy.
Item {
    id: root
    property bool busy: false
    default property alias actions: row.data
    width: parent ? parent.width : row.implicitWidth
    implicitHeight: row.implicitHeight
    Row {
        id: row
        anchors.right: parent.right
        spacing: 8
        VaroActivityIndicator { objectName: "dialogBusy"; size: 16; visible: root.busy; anchors.verticalCenter: parent.verticalCenter }
    }
}
