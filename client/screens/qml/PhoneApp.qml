import QtQuick
import QtQuick.Controls.Basic as Basic
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// The root of the phone layout: the pages of the phone router on a stack (pushed pages keep the
// ones below), the reconnect pill, the snack bars, and the confirmation of pairing links from
// outside.
Item {
    id: root
    objectName: "phoneApp"
    readonly property var nav: App.nav
    property var shown: []

    Binding { target: Kit.Theme; property: "dark"; value: App.dark }
    Rectangle { anchors.fill: parent; color: Kit.Theme.tokens.background }

    function pageFor(location) {
        const screen = nav.screenOf(location)
        const props = screen === "session" ? { location: location, sessionId: nav.sessionIdOf(location) }
                                           : { location: location }
        const component = screen === "connect" ? connectPage
                        : screen === "sessionList" ? sessionListPage
                        : screen === "session" ? sessionPage
                        : screen === "agents" ? agentsPage
                        : screen === "terminalPresets" ? presetsPage
                        : screen === "settings" ? settingsPage
                        : screen === "settingsGeneral" ? generalPage
                        : notFound
        return { item: component, properties: props }
    }
    // Mirrors the navigator's stack: one page more is a push, one less a pop, anything else
    // starts over.
    function sync() {
        const next = nav.stack
        const same = (a, b, n) => { for (let i = 0; i < n; ++i) if (a[i] !== b[i]) return false; return true }
        if (next.length === shown.length + 1 && same(next, shown, shown.length)) {
            const p = pageFor(next[next.length - 1])
            stack.push(p.item, p.properties)
        } else if (next.length === shown.length - 1 && same(next, shown, next.length)) {
            stack.pop()
        } else if (!(next.length === shown.length && same(next, shown, next.length))) {
            stack.clear()
            for (const location of next) {
                const p = pageFor(location)
                stack.push(p.item, p.properties, Basic.StackView.Immediate)
            }
        }
        shown = next.slice()
    }
    // Back: an open side panel closes first; otherwise the page below comes back.
    function back() {
        const page = stack.currentItem as VaroMobilePage
        if (page !== null && page.panelOpen) {
            page.closePanel()
            return
        }
        nav.pop()
    }

    Basic.StackView {
        id: stack
        objectName: "phoneStack"
        anchors.fill: parent
        focus: true
        // Slides in from the right and back; instant while animations are off (tests).
        readonly property int duration: 220 * Kit.Theme.animationScale
        pushEnter: Transition { NumberAnimation { property: "x"; from: stack.width; to: 0; duration: stack.duration; easing.type: Easing.OutCubic } }
        pushExit: Transition { NumberAnimation { property: "x"; from: 0; to: -stack.width / 4; duration: stack.duration; easing.type: Easing.OutCubic } }
        popEnter: Transition { NumberAnimation { property: "x"; from: -stack.width / 4; to: 0; duration: stack.duration; easing.type: Easing.OutCubic } }
        popExit: Transition { NumberAnimation { property: "x"; from: 0; to: stack.width; duration: stack.duration; easing.type: Easing.OutCubic } }
        replaceEnter: Transition {}
        replaceExit: Transition {}
        // Pages keep the size they were pushed at unless told: the window is resized after the
        // first pages exist (the phone-sized window), so every page follows the stack.
        function fitPages() {
            for (let i = 0; i < depth; ++i) {
                const page = get(i, Basic.StackView.DontLoad)
                if (page) { page.width = width; page.height = height }
            }
        }
        onWidthChanged: fitPages()
        onHeightChanged: fitPages()
        Keys.onBackPressed: root.back()
        Keys.onEscapePressed: root.back()
    }
    Connections { target: root.nav; function onStackChanged() { root.sync() } }
    Component.onCompleted: sync()

    Component { id: connectPage; ConnectPage {} }
    Component { id: sessionListPage; SessionListPage {} }
    Component { id: sessionPage; PhoneSessionPage {} }
    Component { id: agentsPage; AgentListPage {} }
    Component { id: presetsPage; TerminalPresetListPage {} }
    Component { id: settingsPage; SettingsPage {} }
    Component { id: generalPage; GeneralSettingsPage {} }
    Component { id: notFound; NotFoundPage { location: App.router.location } }

    ReconnectPill { anchors.fill: parent; phone: true; reconnecting: App.store.reconnecting }
    VaroSnackBarHost {}
    PendingLinkPrompt { host: root }
}
