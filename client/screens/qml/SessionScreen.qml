import QtQuick
import Varo.Screens

// The routed screen inside the session shell: the creation page on "/sessions" and
// "/session/new", the session page on "/session/<id>".
Item {
    id: root
    objectName: "sessionScreen"
    Loader {
        objectName: "sessionPageLoader"
        anchors.fill: parent
        active: App.router.screen === "session" && App.router.sessionId !== ""
        // By file: the session's panes (the chat, the terminal, the inspector) compile when a
        // session is first opened, not before the first frame; the page follows the route itself.
        source: "SessionPage.qml"
    }
    Loader {
        anchors.fill: parent
        active: App.router.screen === "sessionCreate"
        sourceComponent: DesktopSessionCreatePage {
            id: createPage
            form: SessionCreatePageForm {
                appServices: App.services
                hostName: App.store.activeServerName
                Component.onCompleted: begin(App.router.workspace)
            }
            onNavigate: (location) => App.router.go(location)
            Connections {
                target: App.router
                function onRouteChanged() {
                    if (App.router.screen === "sessionCreate") createPage.form.routeProjectChanged(App.router.workspace)
                }
            }
        }
    }
}
