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
    // Return takes the focused button, else the default action (as does Return in a one-line
    // field); Escape is the popup's dismissal; Tab moves between the controls.
    function activate(focused) {
        if (focused instanceof T.AbstractButton && focused.enabled) {
            focused.clicked()
            return
        }
        const actions = itemsIn(contentItem, (it) => it instanceof VaroDialogActions)[0]
        if (actions && actions.defaultButton) actions.defaultButton.clicked()
    }
    function itemsIn(item, wanted, found = []) {
        if (wanted(item)) found.push(item)
        for (let i = 0; i < item.children.length; ++i) itemsIn(item.children[i], wanted, found)
        return found
    }
    // Made in the content's own creation context: a bound content may read the ids around it.
    contentItem: VaroComponentHost {
        focus: true
        sourceComponent: host.content
        onLoaded: {
            if (item.hasOwnProperty("dialog")) item.dialog = host
            const fields = host.itemsIn(item, (it) => it instanceof VaroTextField)
            for (const field of fields)
                field.submitted.connect(() => host.activate(null))
            // The first field takes the keyboard as the dialog opens: typing and Return work
            // without a click first.
            if (fields.length > 0) fields[0].input.focus = true
        }
        Keys.onReturnPressed: host.activate(Window.activeFocusItem)
        Keys.onEnterPressed: host.activate(Window.activeFocusItem)
    }
    background: null
    // The keys go back where they were before the dialog opened, before its result is handled.
    VaroFocusReturn { id: keys }
    onAboutToShow: keys.take()
    onClosed: {
        keys.giveBack()
        if (finishHandler) finishHandler.call(null, result)
        destroy()
    }
}
