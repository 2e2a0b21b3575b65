import QtQuick

// Where the keyboard was before a popup took it, handed back once the popup has closed: a closing
// popup leaves the keys on the window's root, where no view hears them. The popup calls `take`
// as it is about to show and `giveBack` once it has closed.
Item {
    id: root
    visible: false
    // Cleared by the engine when that item goes away meanwhile.
    property Item before: null
    function take() { before = root.Window.activeFocusItem }
    function giveBack() {
        const item = before
        before = null
        if (item) item.forceActiveFocus(Qt.PopupFocusReason)
    }
}
