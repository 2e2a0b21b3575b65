import QtQuick
import Varo.Kit

// Holds what sits right above the composer (the pending permission requests) on the page's
// background, as large as its child.
Rectangle {
    default property alias content: holder.data
    objectName: "composerBackdrop"
    color: Theme.tokens.background
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item { id: holder; anchors.fill: parent }
}
