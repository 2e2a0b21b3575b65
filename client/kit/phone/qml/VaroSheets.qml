pragma Singleton
import QtQuick

// showVaroSheet: `VaroSheets.show(item, component, onClosed, scrollControlled, properties)` opens
// `component` as a modal bottom sheet in `item`'s window and calls `onClosed` with the value it
// was closed with (undefined when dragged down or dismissed by a tap outside). A VaroSheetContent
// made by the component gets `properties` as its values and the sheet as `sheet`;
// `sheet.done(value)` closes it with a value.
QtObject {
    function show(item, component, onClosed, scrollControlled, properties) {
        const host = Qt.createComponent(Qt.resolvedUrl("VaroSheetHost.qml")).createObject(item, {
            content: component,
            closedHandler: onClosed || null,
            scrollControlled: scrollControlled === true,
            contentProperties: properties || {}
        })
        return host
    }
}
