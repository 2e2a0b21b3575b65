import QtQuick

// The inset that page headers below it leave free for the window controls. Headers find the
// nearest one with `VaroChrome.insetOf` semantics: walk up the parents.
Item {
    property real inset: 0
    readonly property bool varoWindowChrome: true
}
