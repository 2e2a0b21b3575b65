pragma Singleton
import QtQuick

// showVaroDialog: `VaroDialogs.show(item, component, onFinished, {barrierLabel,
// transitionDuration})` opens `component` as a modal dialog in `item`'s window and calls
// `onFinished` with the value it was closed with (undefined when dismissed).
QtObject {
    function show(item, component, onFinished, options) {
        const host = Qt.createComponent(Qt.resolvedUrl("VaroDialogHost.qml")).createObject(item, {
            content: component,
            finishHandler: onFinished || null,
            barrierLabel: (options && options.barrierLabel) || "Dismiss",
            transitionDuration: (options && options.transitionDuration !== undefined) ? options.transitionDuration : 90
        })
        host.open()
        return host
    }
}
