import QtQuick
import Varo.Kit

// The frame of the session screens: with a working connection, the split page with the sidebar
// and the routed screen, the window controls, the shortcuts and the reconnect pill; without one,
// the connecting placeholder.
Item {
    id: shell
    objectName: "desktopShell"
    readonly property var store: app.store
    readonly property bool working: store.connected && app.services.hasOpenConnectionScope
    readonly property var router: app.router
    readonly property bool sessionOpen: router.sessionId !== ""
    readonly property bool collapsed: app.layout ? app.layout.sidebarCollapsed : false
    readonly property bool fullScreen: app.window ? app.window.fullScreen : false

    Loader {
        anchors.fill: parent
        sourceComponent: shell.working ? connectedShell : connecting
    }
    Component { id: connecting; ConnectingShell {} }
    Component {
        id: connectedShell
        Item {
            Shortcut { sequence: "Ctrl+N"; onActivated: app.router.go("/session/new") }
            Shortcut { sequence: "Ctrl+,"; onActivated: app.router.go("/settings") }
            Shortcut { sequence: "Ctrl+W"; onActivated: if (shell.sessionOpen) app.router.go("/sessions") }
            Shortcut { sequence: "Ctrl+B"; onActivated: app.layout.toggleSidebarCollapsed() }
            Shortcut { sequence: "Ctrl+["; onActivated: app.root.back() }
            Shortcut { sequence: "Ctrl+]"; onActivated: app.root.forward() }

            VaroWindowChrome {
                id: chrome
                anchors.fill: parent
                inset: app.chromeInset(controls.count, shell.collapsed)
                VaroSplitPage {
                    anchors.fill: parent
                    collapsed: shell.collapsed
                    opaqueSidebar: shell.fullScreen
                    onWidthChosen: (w) => app.layout.saveSidebarWidth(w)
                    sidebar: SessionSidebar {
                        openSessionId: shell.router.sessionId
                        newSessionSelected: !shell.sessionOpen
                                            && (shell.router.matchedLocation === "/sessions"
                                                || shell.router.matchedLocation === "/session/new")
                        onSelectSession: (session) => shell.router.go("/session/" + session.id)
                        onNewSession: shell.router.go("/session/new")
                        onNewSessionInProject: (path) => shell.router.go("/session/new?workspace=" + encodeURIComponent(path))
                        onOpenSettings: shell.router.go("/settings")
                        onOpenConnection: shell.router.go("/settings/connection")
                    }
                    detail: SessionScreen {}
                }
            }
            WindowControls {
                id: controls
                x: app.leadingChromeOffset
                y: 6
                collapsed: shell.collapsed
                sessionOpen: shell.sessionOpen
            }
            ReconnectPill { anchors.fill: parent; reconnecting: shell.store.reconnecting }
        }
    }
}
