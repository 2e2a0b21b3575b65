import QtQuick
import QtQuick.Templates as T
import Varo.Kit as Kit

// A modal bottom sheet with a drag handle: up to 9/16 of the window high, or the whole height
// when scroll-controlled; dismissed by a tap outside or by dragging it down. A suspended sheet
// stays open, out of sight and out of the way, while a page its content pushed is on top.
T.Popup {
    id: host
    objectName: "varoSheet"
    property Component content: null
    property var closedHandler: null
    property var contentProperties: ({})
    property bool scrollControlled: false
    property var result: undefined
    property bool suspended: false
    readonly property real maxHeight: parent ? (scrollControlled ? parent.height - 24 : parent.height * 9 / 16) : 0

    function done(value) {
        result = value
        close()
    }

    parent: T.Overlay.overlay
    modal: !suspended
    dim: !suspended
    enabled: !suspended
    opacity: suspended ? 0 : 1
    focus: !suspended
    padding: 0
    topPadding: 24
    width: parent ? parent.width : 0
    height: Math.min(maxHeight, contentItem.implicitHeight + topPadding)
    x: 0
    y: parent ? parent.height - height + drag.offset : 0
    closePolicy: suspended ? T.Popup.NoAutoClose : T.Popup.CloseOnPressOutside | T.Popup.CloseOnEscape
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 * Kit.Theme.animationScale } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 * Kit.Theme.animationScale } }
    background: Rectangle {
        color: Kit.Theme.tokens.card
        radius: 28
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 28; color: parent.color }
        Rectangle {
            objectName: "sheetHandle"
            width: 32
            height: 4
            radius: 2
            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
            color: Kit.Theme.tokens.outline
        }
        DragHandler {
            target: null
            xAxis.enabled: false
            onActiveChanged: if (!active) {
                if (drag.offset > 80 || centroid.velocity.y > 700) host.close()
                drag.offset = 0
            }
            onTranslationChanged: drag.offset = Math.max(0, translation.y)
        }
    }
    QtObject { id: drag; property real offset: 0 }
    // The content, scrolled when taller than the sheet: a VaroSheetContent made with
    // `contentProperties` and this host as its `sheet`.
    property Item body: null
    contentItem: Flickable {
        implicitHeight: host.body ? host.body.implicitHeight : 0
        contentHeight: implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
    }
    // The keys go back where they were before the sheet opened, before its result is handled.
    Kit.VaroFocusReturn { id: keys }
    onAboutToShow: keys.take()
    Component.onCompleted: {
        const scroller = host.contentItem as Flickable
        body = content.createObject(scroller.contentItem, Object.assign({ sheet: host }, contentProperties)) as Item
        if (body)
            body.width = Qt.binding(() => scroller.width)
        open()
    }
    onClosed: {
        keys.giveBack()
        if (closedHandler) closedHandler.call(null, result)
        destroy()
    }
}
