import QtQuick
import Varo.Kit
import Varo.Screens

// The sidebar toggle, back, forward and, while the sidebar is hidden, "New Agent"; then a
// separator shown only while the sidebar is hidden on a session.
Row {
    id: root
    property bool collapsed: false
    property bool sessionOpen: false
    readonly property int count: collapsed ? 4 : 3
    spacing: 8
    Row {
        spacing: 2
        VaroWindowControlButton {
            objectName: "sidebarToggle"
            icon: 0xE12A
            tooltip: (root.collapsed ? "Show sidebar (" : "Hide sidebar (") + App.shortcuts.hint(App.shortcuts.toggleSidebar) + ")"
            handler: () => App.layout.toggleSidebarCollapsed()
        }
        VaroWindowControlButton {
            objectName: "backButton"
            icon: 0xE048
            tooltip: "Back (" + App.shortcuts.hint(App.shortcuts.back) + ")"
            handler: App.root.history.canGoBack ? () => App.root.back() : null
        }
        VaroWindowControlButton {
            objectName: "forwardButton"
            icon: 0xE049
            tooltip: "Forward (" + App.shortcuts.hint(App.shortcuts.forward) + ")"
            handler: App.root.history.canGoForward ? () => App.root.forward() : null
        }
        VaroWindowControlButton {
            objectName: "newAgentButton"
            visible: root.collapsed
            icon: 0xE172
            tooltip: "New Agent (" + App.shortcuts.hint(App.shortcuts.newSession) + ")"
            handler: () => App.router.go("/session/new")
        }
    }
    Rectangle {
        objectName: "controlsSeparator"
        anchors.verticalCenter: parent.verticalCenter
        width: 1
        height: 16
        color: Theme.tokens.at(Theme.tokens.border, 56)
        opacity: root.collapsed && root.sessionOpen ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 300 * Theme.animationScale; easing.type: Easing.InOutQuad } }
    }
}
