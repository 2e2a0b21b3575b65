pragma ComponentBehavior: Bound
import QtQuick
import Varo.Kit
import Varo.Screens

// The screen of "/session/<id>": the terminal pane for a terminal session, the chat pane for an
// agent session. The page's controller decides which and owns the terminal binding.
Item {
    id: page
    objectName: "sessionPage"
    property string sessionId: App.router.sessionId
    readonly property var controller: App.newSessionPage(page)
    readonly property string paneKey: (controller.isTerminal ? "terminal-" : "chat-") + sessionId

    Binding { target: page.controller; property: "sessionId"; value: page.sessionId }
    Binding {
        target: page.controller
        property: "sessionList"
        value: (App.services && App.services.hasOpenConnectionScope && App.services.sessionList) || null
    }

    // The chat pane's header names the agent and shows its picture: the page asks for the
    // agents itself rather than count on another screen having done so.
    Component.onCompleted: if (App.services && App.services.registry) App.services.registry.requestLoadAgents()

    // One delegate per key: another session or another kind builds its pane afresh.
    Repeater {
        model: [page.paneKey]
        delegate: VaroComponentHost {
            required property string modelData
            objectName: "sessionPane"
            width: page.width
            height: page.height
            sourceComponent: page.controller.isTerminal ? terminalPane : chatPane
        }
    }
    Component {
        id: terminalPane
        TerminalSessionPane {
            pageController: page.controller
            onCloseRequested: App.router.go("/session/new")
        }
    }
    Component {
        id: chatPane
        SessionChatPane {
            pageController: page.controller
            sessionId: page.sessionId
        }
    }
}
