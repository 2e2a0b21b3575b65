import QtQuick
import Varo.Kit

// Holds the composer column over the transcript's bottom: a background band from 12 px below the
// composer's top down, so content scrolling under it is hidden while its rounded top floats.
Item {
    id: root
    default property alias content: column.data
    objectName: "composerShell"
    implicitHeight: column.implicitHeight + 12

    Rectangle {
        y: 12
        width: parent.width
        height: parent.height - 12
        color: Theme.tokens.background
    }
    Column {
        id: column
        width: Math.min(680, root.width - 48)
        anchors.horizontalCenter: parent.horizontalCenter
    }
}
