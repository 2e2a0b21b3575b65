pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as Basic
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Chat as Chat
import Varo.Screens

// One session full screen on the phone: its title, a details button that slides in the side
// panel (the session's facts and changes), the messages, the pending permission requests above
// the composer, and the composer. A terminal session shows its terminal pane.
VaroMobilePage {
    id: page
    objectName: "phoneSessionPage"
    property string location: ""
    property string sessionId: ""
    readonly property var services: App.services
    readonly property var state: services && services.sessionStates ? services.sessionStates.getSession(sessionId) : null
    readonly property var session: state ? state.session : ({})
    // Decides between the terminal pane and the chat from the listed kind; owns the binding.
    readonly property var controller: App.newSessionPage(page)
    readonly property bool isTerminal: controller.isTerminal
    // The session's facts, changes and agent icon, as the desktop inspector has them.
    readonly property var inspector: controller.newInspector(page)

    headerStyle: VaroPageHeaderStyle.CompactSurface
    canGoBack: Basic.StackView.index > 0
    onBack: App.nav.pop()
    titleView: Component {
        VaroPageTitle {
            objectName: "sessionPageTitle"
            width: parent ? parent.width : implicitWidth
            title: page.isTerminal ? page.controller.terminalTitle
                                   : PhoneRules.sessionTitle(page.session.title || "", page.session.agentId || "")
            iconUrl: page.isTerminal ? "" : page.inspector.agentIconUrl
            fallbackIcon: page.isTerminal ? 0xE181 : 0xE1BB
            iconLabel: page.isTerminal ? "Terminal session" : (page.session.agentId || "Agent")
        }
    }
    actions: [
        VaroMobileIconButton {
            objectName: "detailsButton"
            iconCode: 0xE431
            iconSize: VaroIconButtonIconSize.Compact
            visible: !page.isTerminal
            tooltip: PhoneRules.detailsTooltip(page.state ? page.state.fileChangeCount : 0)
            handler: () => page.panelLayout.toggle()
        }
    ]
    Binding { target: page.controller; property: "sessionId"; value: page.sessionId }
    Binding { target: page.inspector; property: "state"; value: page.state }
    Binding { target: page.inspector; property: "registry"; value: (page.services && page.services.registry) || null }
    Binding {
        target: page.controller
        property: "sessionList"
        value: (page.services && page.services.hasOpenConnectionScope && page.services.sessionList) || null
    }
    Component.onCompleted: if (services && services.registry) services.registry.requestLoadAgents()

    // Closing an ended terminal: back to the page below, or the list after a deep link.
    function leaveEndedTerminal() {
        if (canGoBack) App.nav.pop()
        else App.nav.go("/sessions")
    }

    sidePanel: Component {
        VaroMobileSidePanel {
            objectName: "sessionDetailsPanel"
            title: "Session details"
            closeLabel: "Close session details"
            layout: page.panelLayout
            Flickable {
                anchors.fill: parent
                contentHeight: details.implicitHeight + 24
                boundsBehavior: Flickable.DragOverBounds
                Column {
                    id: details
                    x: 16
                    width: parent.width - 32
                    spacing: 8
                    VaroMobileStateView {
                        visible: !page.state || !page.state.hasSession
                        width: parent.width
                        height: 160
                        title: page.state && page.state.error !== "" ? "Could not load session" : "Loading session…"
                        details: page.state && page.state.error !== "" ? page.state.error : ""
                        tone: page.state && page.state.error !== "" ? VaroMobileTextTone.Error : VaroMobileTextTone.Muted
                        actionLabel: page.state && page.state.error !== "" ? "Retry" : ""
                        actionVariant: VaroButtonVariant.Tonal
                        handler: () => page.state.requestEnsureLoaded()
                    }
                    VaroMobileDetailList {
                        objectName: "sessionDetailList"
                        visible: !!page.state && page.state.hasSession
                        width: parent.width
                        sections: page.inspector.sections
                    }
                    SessionChangeList {
                        objectName: "sessionChangeList"
                        visible: !!page.state && page.state.hasSession && page.inspector.changesState === "list"
                        width: parent.width
                        height: visible ? contentHeight : 0
                        interactive: false
                        data_: page.inspector.changeList
                    }
                    VaroMobileStateView {
                        readonly property string changes: page.inspector.changesState
                        objectName: "changesState"
                        visible: !!page.state && page.state.hasSession && changes !== "list"
                        width: parent.width
                        height: 200
                        title: changes === "loading" ? "Loading changes…"
                               : changes === "error" ? "Could not load changes" : "No agent changes"
                        details: changes === "error" ? page.inspector.changesError
                                 : changes === "empty" ? "Completed file edits in this session appear here." : ""
                        tone: changes === "error" ? VaroMobileTextTone.Error : VaroMobileTextTone.Muted
                        actionLabel: changes === "error" ? "Retry" : ""
                        actionVariant: VaroButtonVariant.Tonal
                        handler: () => page.inspector.retry()
                    }
                }
            }
        }
    }

    body: Component {
        Item {
            // One delegate per key: another session or another kind builds its pane afresh.
            Repeater {
                model: [(page.isTerminal ? "terminal-" : "chat-") + page.sessionId]
                delegate: Kit.VaroComponentHost {
                    required property string modelData
                    objectName: "sessionPane"
                    width: parent ? parent.width : 0
                    height: parent ? parent.height : 0
                    sourceComponent: page.isTerminal ? terminalPane : chatBody
                }
            }
        }
    }
    Component {
        id: terminalPane
        TerminalSessionPane {
            pageController: page.controller
            showHeader: false
            onCloseRequested: page.leaveEndedTerminal()
        }
    }
    Component {
        id: chatBody
        Column {
            id: column
            Component.onCompleted: if (page.state) page.state.requestEnsureLoaded()
            // The error banner: the state's error until dismissed.
            VaroMobileErrorBanner {
                objectName: "sessionErrorBanner"
                visible: !!page.state && page.state.error !== ""
                width: parent.width
                height: visible ? implicitHeight : 0
                message: page.state ? page.state.error : ""
                // A history refused for its size may open on another try.
                actions: (page.state && page.state.loadRefused
                          ? [{ label: "Retry", onPressed: () => page.state.retryLoad() }] : [])
                         .concat([{ label: "Dismiss", onPressed: () => page.state.error = "" }])
            }
            // The draft and its images live in the scope, as on the desktop.
            Chat.SessionChatScope {
                id: chatScope
                objectName: "phoneChatScope"
                store: page.controller.chatStore((page.services && page.services.hasOpenConnectionScope
                                                  && page.services.sessionStates) || null)
                sessionList: page.controller.sessionList
                sessionId: page.sessionId
                terminalStreams: page.controller.terminalStreams
                picker: App.imagePicker
            }
            Item {
                id: transcript
                width: parent.width
                height: column.height - y - permissions.height - composer.height
                // The phone stacks the requests and the composer below the transcript instead.
                Chat.VaroSessionChatView {
                    objectName: "phoneChatView"
                    anchors.fill: parent
                    clip: true
                    scope: chatScope
                    externalApps: App.externalApps
                    composer: null
                    permissionsInOverlay: false
                    phone: true
                }
            }
            Chat.VaroPermissionModel {
                id: permissionModel
                session: page.state
                workingDirectory: page.session.cwd || ""
            }
            Column {
                id: permissions
                objectName: "permissionRequests"
                width: parent.width
                Repeater {
                    model: permissionModel
                    delegate: VaroMobileCalloutSurface {
                        id: request
                        required property string permissionId
                        required property var buttons
                        required property var toolCall
                        objectName: "permissionSheet"
                        width: permissions.width - 24
                        x: 12
                        VaroMobileCalloutHeader {
                            iconCode: 0xE158
                            title: "Permission Required"
                            trailingIcon: 0xE1B2
                            trailingTooltip: "Dismiss permission request"
                            trailingAction: () => permissionModel.cancel(request.permissionId)
                        }
                        Kit.VaroComponentHost {
                            active: request.toolCall.label !== undefined
                            visible: active
                            width: parent.width
                            sourceComponent: Chat.VaroToolCallBlock { objectName: "permissionToolCall"; phoneLayout: true; block: request.toolCall }
                        }
                        Flow {
                            width: parent.width
                            spacing: 8
                            Repeater {
                                model: request.buttons
                                delegate: VaroMobileButton {
                                    required property var modelData
                                    objectName: "permissionButton-" + modelData.label
                                    label: modelData.label
                                    variant: modelData.primary ? VaroButtonVariant.Tonal : VaroButtonVariant.Outlined
                                    handler: () => {
                                        if (modelData.deny) permissionModel.cancel(request.permissionId)
                                        else permissionModel.respond(request.permissionId, modelData.optionId)
                                    }
                                }
                            }
                        }
                    }
                }
            }
            Chat.MobileChatComposer {
                id: composer
                width: parent.width
                scope: chatScope
            }
        }
    }
}
