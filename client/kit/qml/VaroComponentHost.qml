import QtQuick

// Shows its component as a Loader does, but makes it in the component's own creation context:
// a Loader refuses a bound component (pragma ComponentBehavior: Bound), whose body may read the
// ids around it. The item takes the host's size; an unsized host takes the item's implicit size.
Item {
    id: host
    property Component sourceComponent: null
    property bool active: true
    // The item made; null while inactive or without a component.
    readonly property Item item: shown
    signal loaded()

    property Item shown: null
    property bool ready: false
    implicitWidth: shown ? shown.implicitWidth : 0
    implicitHeight: shown ? shown.implicitHeight : 0
    // Set, not bound, as a Loader does: the item's own size bindings give way.
    onWidthChanged: if (shown) shown.width = width
    onHeightChanged: if (shown) shown.height = height

    function remake() {
        if (!ready)
            return
        if (shown) {
            // Gone from the view at once; destroyed once the current event is handled.
            shown.visible = false
            shown.destroy()
            shown = null
        }
        if (!active || sourceComponent === null)
            return
        shown = sourceComponent.createObject(host) as Item
        if (!shown)
            return
        shown.width = width
        shown.height = height
        loaded()
    }
    onSourceComponentChanged: remake()
    onActiveChanged: remake()
    Component.onCompleted: {
        ready = true
        remake()
    }
}
