pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Screens

// The frame of the session screens: with a working connection, the split page with the sidebar
// and the routed screen, the window controls, the shortcuts and the reconnect pill; without one,
// the connecting placeholder.
Item {
    id: shell
    objectName: "desktopShell"
    readonly property bool working: App.store.connected && App.services.hasOpenConnectionScope
    readonly property bool sessionOpen: App.router.sessionId !== ""
    readonly property bool collapsed: App.layout ? App.layout.sidebarCollapsed : false
    readonly property bool fullScreen: App.window ? App.window.fullScreen : false

    VaroComponentHost {
        anchors.fill: parent
        sourceComponent: shell.working ? connectedShell : connecting
    }
    Component { id: connecting; ConnectingShell {} }
    Component {
        id: connectedShell
        Item {
            Shortcut { sequence: App.shortcuts.newSession; onActivated: App.router.go("/session/new") }
            Shortcut { sequence: App.shortcuts.settings; onActivated: App.router.go("/settings") }
            Shortcut { sequence: App.shortcuts.closeSession; onActivated: if (shell.sessionOpen) App.router.go("/sessions") }
            Shortcut { sequence: App.shortcuts.toggleSidebar; onActivated: App.layout.toggleSidebarCollapsed() }
            Shortcut { sequence: App.shortcuts.back; onActivated: App.root.back() }
            Shortcut { sequence: App.shortcuts.forward; onActivated: App.root.forward() }

            VaroWindowChrome {
                id: chrome
                anchors.fill: parent
                inset: App.chromeInset(controls.count, shell.collapsed)
                VaroSplitPage {
                    anchors.fill: parent
                    collapsed: shell.collapsed
                    opaqueSidebar: shell.fullScreen
                    onWidthChosen: (w) => App.layout.saveSidebarWidth(w)
                    sidebar: SessionSidebar {
                        openSessionId: App.router.sessionId
                        newSessionSelected: !shell.sessionOpen
                                            && (App.router.matchedLocation === "/sessions"
                                                || App.router.matchedLocation === "/session/new")
                        onSelectSession: (sessionId) => App.router.go("/session/" + sessionId)
                        onNewSession: App.router.go("/session/new")
                        onNewSessionInProject: (path) => App.router.go("/session/new?workspace=" + encodeURIComponent(path))
                        onOpenSettings: App.router.go("/settings")
                        onOpenConnection: App.router.go("/settings/connection")
                    }
                    detail: SessionScreen {}
                }
            }
            WindowControls {
                id: controls
                x: App.leadingChromeOffset
                y: 6
                collapsed: shell.collapsed
                sessionOpen: shell.sessionOpen
            }
            ReconnectPill { anchors.fill: parent; reconnecting: App.store.reconnecting }
        }
    }
}
