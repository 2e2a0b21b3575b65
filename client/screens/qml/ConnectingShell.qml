import QtQuick
import Varo.Kit

// The session frame while no connection is ready: after half a second, a spinner and a way to
// the connection settings.
VaroSplitPage {
    objectName: "connectingShell"
    collapsed: app.layout ? app.layout.sidebarCollapsed : false
    opaqueSidebar: app.window ? app.window.fullScreen : false
    sidebar: Item {}
    detail: Item {
        VaroDelayedReveal {
            anchors.centerIn: parent
            delay: 500
            Column {
                spacing: 12
                VaroActivityIndicator { anchors.horizontalCenter: parent.horizontalCenter; size: 22; strokeWidth: 2 }
                VaroText { objectName: "connectingText"; anchors.horizontalCenter: parent.horizontalCenter; text: "Connecting…"; tone: VaroTextTone.Muted }
                VaroButton {
                    objectName: "connectManually"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Connect manually"
                    outlined: true
                    handler: () => app.router.go("/settings/connection")
                }
            }
        }
    }
}
