import QtQuick
import Varo.Kit

// The routed screen inside the session shell: the creation hero on "/sessions" and
// "/session/new", a session's header on "/session/<id>".
Item {
    id: root
    objectName: "sessionScreen"
    readonly property var router: app.router
    VaroDetailHeader {
        id: header
        objectName: "sessionHeader"
        title: root.router.screen === "session" ? root.router.sessionId : ""
    }
    VaroText {
        objectName: "creationHero"
        visible: root.router.screen === "sessionCreate"
        anchors.centerIn: parent
        text: "What are we building today?"
        variant: VaroTextVariant.TitleLarge
    }
}
