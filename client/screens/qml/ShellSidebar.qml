import QtQuick
import Varo.Kit

// The session shell's sidebar: new agent, the server it is connected to, and the settings.
Item {
    Column {
        anchors.fill: parent
        anchors.topMargin: 44
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 2
        SidebarItem {
            objectName: "sidebarNewAgent"
            icon: 0xE172
            label: "New Agent"
            selected: app.router.sessionId === ""
            onChosen: app.router.go("/session/new")
        }
        SidebarItem {
            objectName: "sidebarAddProject"
            icon: 0xE0D9
            label: "Add project…"
            onChosen: addProject.start()
        }
    }
    AddProject { id: addProject; host: parent }
    Column {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 8
        spacing: 2
        SidebarItem {
            objectName: "sidebarServer"
            icon: 0xE153
            label: app.store.activeServerName || "Server"
            onChosen: app.router.go("/settings/connection")
        }
        SidebarItem {
            objectName: "sidebarSettings"
            icon: 0xE154
            label: "Settings"
            onChosen: app.router.go("/settings")
        }
    }
}
