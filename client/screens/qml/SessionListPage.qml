pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as Basic
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// The phone's session list: Projects (sessions under their project folders, each folding open
// and shut) and Chats (sessions without a project), chosen in the floating pill; compose starts
// a session; a swipe to the left deletes one after asking; pulling down reloads. Not connected,
// a connecting view shows (after 500 ms, so a quick reconnect shows nothing).
VaroMobilePage {
    id: page
    objectName: "sessionListPage"
    property string location: ""
    readonly property var services: App.services
    readonly property bool working: App.store.connected && services.hasOpenConnectionScope
    readonly property var prefs: App.phonePrefs
    title: "Varo"
    canGoBack: Basic.StackView.index > 0
    onBack: App.nav.pop()
    actions: [
        VaroMobileIconButton {
            objectName: "openSettings"
            visible: page.working
            iconCode: 0xE154
            tooltip: "Settings"
            handler: () => App.nav.push("/settings")
        }
    ]
    Component.onCompleted: prefs.restore()

    function refresh() {
        if (!working)
            return
        services.registry.requestLoadAgents()
        services.sessionList.requestLoadSessions()
        services.workspaces.requestLoadWorkspaces()
    }
    function newSession(project) {
        // The sheet closes with the new session: its page comes next.
        VaroSheets.show(page, creationSheet, s => { if (s && s.id) App.nav.push("/session/" + encodeURIComponent(s.id)) }, true,
                        { initialProject: project })
    }

    body: Component {
        Item {
            Kit.VaroComponentHost {
                anchors.fill: parent
                sourceComponent: page.working ? pane : connecting
            }
        }
    }

    Component {
        id: connecting
        Item {
            objectName: "connectingView"
            Kit.VaroDelayedReveal {
                anchors.centerIn: parent
                width: parent.width - 48
                height: reveal.implicitHeight
                delay: 500
                Column {
                    id: reveal
                    width: parent.width
                    spacing: 16
                    VaroMobileActivityIndicator { anchors.horizontalCenter: parent.horizontalCenter }
                    VaroMobileText {
                        objectName: "connectingText"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: PhoneRules.connecting(App.store.history)
                        tone: VaroMobileTextTone.Muted
                    }
                    VaroMobileButton {
                        anchors.horizontalCenter: parent.horizontalCenter
                        label: "Connect manually"
                        variant: VaroButtonVariant.Text
                        handler: () => App.nav.go("/connect")
                    }
                }
            }
        }
    }

    Component {
        id: pane
        Item {
            id: paneRoot
            objectName: "sessionListPane"
            // The connection's holders go with it, before this pane makes way for the
            // connecting view: every read of them allows for their absence.
            readonly property var list: page.services.sessionList
            readonly property var workspaces: page.services.workspaces
            readonly property bool loading: list !== null && list.isLoading
            readonly property string listError: list !== null ? list.error : ""
            readonly property bool chatsTab: page.prefs.tab === 1
            PhoneSessionGroups {
                id: groups
                sessions: paneRoot.list !== null ? paneRoot.list.sessions : null
                workspaces: paneRoot.workspaces !== null ? paneRoot.workspaces.workspaces : null
                registry: page.services.registry
            }
            Component.onCompleted: page.refresh()

            VaroMobileActivityIndicator {
                anchors.centerIn: parent
                visible: paneRoot.loading && groups.workspaceCount === 0
            }
            VaroMobileStateView {
                objectName: "sessionsError"
                anchors.fill: parent
                visible: !paneRoot.loading && paneRoot.listError !== "" && groups.workspaceCount === 0
                title: paneRoot.listError
                tone: VaroMobileTextTone.Error
                actionLabel: "Retry"
                handler: () => page.refresh()
            }
            Item {
                anchors.fill: parent
                visible: !(groups.workspaceCount === 0 && (paneRoot.loading || paneRoot.listError !== ""))
                VaroMobileStateView {
                    objectName: "chatsEmpty"
                    anchors.fill: parent
                    visible: paneRoot.chatsTab && groups.chatSessions.length === 0
                    iconCode: 0xE116
                    title: "No chats yet"
                    details: "Tap the compose button to start a chat"
                }
                VaroMobileStateView {
                    objectName: "projectsEmpty"
                    anchors.fill: parent
                    visible: !paneRoot.chatsTab && groups.projects.length === 0
                    iconCode: 0xE0D7
                    title: "No projects yet"
                    details: "Tap the compose button to start a session"
                }
                VaroMobileListView {
                    objectName: "chatsList"
                    anchors.fill: parent
                    visible: paneRoot.chatsTab && count > 0
                    // Room above the first row (a header, as a bound component, would not be made).
                    topMargin: PhoneStyle.sectionGap(VaroMobileSectionGapSize.Small)
                    model: groups.chatSessions
                    busy: paneRoot.loading
                    refresh: page.refresh
                    delegate: SessionTile { required property var modelData; row: modelData }
                }
                VaroMobileListView {
                    objectName: "projectsList"
                    anchors.fill: parent
                    visible: !paneRoot.chatsTab && count > 0
                    model: groups.projects
                    busy: paneRoot.loading
                    refresh: page.refresh
                    delegate: Column {
                        id: group
                        required property var modelData
                        readonly property bool open: page.prefs.expanded.indexOf(modelData.key) >= 0
                        width: ListView.view.width
                        VaroMobileListSectionHeader {
                            objectName: "projectHeader-" + group.modelData.title
                            width: parent.width
                            title: group.modelData.title
                            expanded: group.open
                            tapHandler: () => page.prefs.toggleWorkspace(group.modelData.key)
                            longPressHandler: () => page.confirmRemoveWorkspace(group.modelData)
                            actionIcon: 0xE081
                            actionTooltip: "New session in " + group.modelData.title
                            actionHandler: () => page.newSession(group.modelData.key)
                        }
                        Column {
                            objectName: "projectSessions"
                            visible: group.open
                            width: parent.width
                            Repeater {
                                model: group.open ? group.modelData.sessions : []
                                delegate: SessionTile { required property var modelData; row: modelData }
                            }
                        }
                    }
                }
            }
            VaroFloatingNav {
                items: [{ iconCode: 0xE0D7, label: "Projects" }, { iconCode: 0xE116, label: "Chats" }]
                selectedIndex: page.prefs.tab
                actionIcon: 0xE1F9
                actionLabel: paneRoot.chatsTab ? "New Chat" : "New Session"
                onSelected: index => page.prefs.selectTab(index)
                onActionTriggered: page.newSession(paneRoot.chatsTab ? "" : undefined)
            }
        }
    }

    function confirmRemoveWorkspace(group) {
        VaroSheets.show(page, removeSheet, null, false, { group: group })
    }
    Component {
        id: removeSheet
        RemoveProjectSheet {}
    }
    Component {
        id: creationSheet
        NewSessionSheet {}
    }
}
