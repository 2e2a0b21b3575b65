pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// A modal dialog over a barrier of black at 20 % that dismisses it; fades in and out linearly.
// The content gets `dialog`; `dialog.done(value)` closes with a value, a dismissal with none.
T.Popup {
    id: host
    property Component content: null
    property string barrierLabel: "Dismiss"
    property int transitionDuration: 90
    property var finishHandler: null
    property var result: undefined

    function done(value) {
        result = value
        close()
    }

    objectName: "varoDialog"
    // The templates' popup has no size of its own: without these it is 0 x 0, and so is the
    // content it lays out.
    implicitWidth: contentWidth + leftPadding + rightPadding
    implicitHeight: contentHeight + topPadding + bottomPadding
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    focus: true
    padding: 0
    closePolicy: T.Popup.CloseOnPressOutside | T.Popup.CloseOnEscape
    T.Overlay.modal: Rectangle {
        objectName: "dialogBarrier"
        color: Qt.rgba(0, 0, 0, 0.2)
        Accessible.name: host.barrierLabel
    }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: host.transitionDuration * Theme.animationScale } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: host.transitionDuration * Theme.animationScale } }
    contentItem: Loader {
        sourceComponent: host.content
        onLoaded: if (item.hasOwnProperty("dialog")) item.dialog = host
    }
    background: null
    onClosed: {
        if (finishHandler) finishHandler.call(null, result)
        destroy()
    }
}
