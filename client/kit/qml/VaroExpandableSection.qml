import QtQuick
import Varo.Kit

// A section that grows downwards from its top edge when opened and builds nothing while closed.
Item {
    id: root
    property bool expanded: false
    property Component content: null
    property real progress: expanded ? 1 : 0
    readonly property bool built: loader.active

    Behavior on progress { NumberAnimation { duration: 180 * Theme.animationScale; easing.type: Easing.InOutQuad } }

    width: parent ? parent.width : implicitWidth
    implicitHeight: loader.implicitHeight * progress
    height: implicitHeight
    clip: true
    Loader {
        id: loader
        width: root.width
        active: root.progress > 0
        sourceComponent: root.content
        onLoaded: item.width = Qt.binding(() => root.width)
    }
}
