import QtQuick
import Varo.Kit
import Varo.Screens

// The session frame while no connection is ready: after half a second, a spinner and a way to
// the connection settings.
VaroSplitPage {
    objectName: "connectingShell"
    collapsed: App.layout ? App.layout.sidebarCollapsed : false
    opaqueSidebar: App.window ? App.window.fullScreen : false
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
                    handler: () => App.router.go("/settings/connection")
                }
            }
        }
    }
}
