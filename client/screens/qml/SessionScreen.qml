import QtQuick
import Varo.Kit

// The routed screen inside the session shell: the creation hero on "/sessions" and
// "/session/new", the session page on "/session/<id>".
Item {
    id: root
    objectName: "sessionScreen"
    readonly property var router: app.router
    Loader {
        objectName: "sessionPageLoader"
        anchors.fill: parent
        active: root.router.screen === "session" && root.router.sessionId !== ""
        sourceComponent: Component { SessionPage { sessionId: root.router.sessionId } }
    }
    VaroText {
        objectName: "creationHero"
        visible: root.router.screen === "sessionCreate"
        anchors.centerIn: parent
        text: "What are we building today?"
        variant: VaroTextVariant.TitleLarge
    }
}
