import QtQuick
import Varo.Kit
import Varo.Screens

// The routed screen inside the session shell: the creation page on "/sessions" and
// "/session/new", the session page on "/session/<id>".
Item {
    id: root
    objectName: "sessionScreen"
    readonly property var router: App.router
    Loader {
        objectName: "sessionPageLoader"
        anchors.fill: parent
        active: root.router.screen === "session" && root.router.sessionId !== ""
        sourceComponent: Component { SessionPage { sessionId: root.router.sessionId } }
    }
    Loader {
        anchors.fill: parent
        active: root.router.screen === "sessionCreate"
        sourceComponent: DesktopSessionCreatePage {
            form: SessionCreatePageForm {
                appServices: App.services
                Component.onCompleted: begin(root.router.workspace)
            }
            onNavigate: (location) => root.router.go(location)
            Connections {
                target: root.router
                function onRouteChanged() {
                    if (root.router.screen === "sessionCreate") form.routeProjectChanged(root.router.workspace)
                }
            }
        }
    }
}
