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
    // Where the keyboard was before the dialog opened: it goes back there once the dialog has
    // closed, as a closing popup leaves it on the window's root, where no view hears its keys.
    property Item focusBefore: null
    onAboutToShow: focusBefore = focusProbe.Window.activeFocusItem
    // An item in the dialog's window, to read where the keyboard is.
    Item { id: focusProbe; visible: false }
    onClosed: {
        if (focusBefore) focusBefore.forceActiveFocus(Qt.PopupFocusReason)
        if (finishHandler) finishHandler.call(null, result)
        destroy()
    }
}
