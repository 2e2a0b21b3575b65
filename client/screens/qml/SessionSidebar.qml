pragma ComponentBehavior: Bound
import QtQuick
import Qt.labs.qmlmodels
import Varo.Kit
import Varo.Screens

// The session shell's left column: new agent and the projects section, the sessions grouped by
// project, the chats without one, and the footer with the settings and the server. The rows and
// every rule come from the sidebar model; this file places them.
Item {
    id: root
    objectName: "sessionSidebar"
    property string openSessionId: ""
    property bool newSessionSelected: false
    signal selectSession(string sessionId)
    signal newSession()
    signal newSessionInProject(string path)
    signal openSettings()
    signal openConnection()

    readonly property var sidebar: App.newSessionSidebar(root)
    readonly property var sessionList: App.services.sessionList
    readonly property var workspaces: App.services.workspaces
    Binding { target: root.sidebar; property: "openSessionId"; value: root.openSessionId }
    Binding { target: root.sidebar; property: "newSessionSelected"; value: root.newSessionSelected }
    Component.onCompleted: sidebar.start()

    // Dialog subjects: set before a dialog opens.
    property string deletingId: ""
    property string removingKey: ""

    function confirmDelete(id) {
        deletingId = id
        VaroDialogs.show(root, deleteDialog, (yes) => {
            if (yes && id === root.openSessionId) root.newSession()
        })
    }
    function confirmRemove(key) {
        removingKey = key
        const heldOpen = root.sidebar.projectHoldsSession(key, root.openSessionId)
        VaroDialogs.show(root, removeDialog, (yes) => { if (yes && heldOpen) root.newSession() })
    }

    Column {
        id: header
        width: parent.width
        VaroWindowDragArea { width: parent.width; height: 40 }
        Column {
            x: 8
            width: parent.width - 16
            spacing: 2
            SidebarItem {
                objectName: "sidebarNewAgent"
                icon: 0xE172
                label: "New Agent"
                hint: App.shortcuts.hint(App.shortcuts.newSession)
                onChosen: root.newSession()
            }
            VaroSidebarSectionLabel {
                objectName: "projectsLabel"
                title: "Projects"
                toggleable: true
                expanded: root.sidebar.projectsExpanded
                onToggled: root.sidebar.toggleProjectsSection()
                VaroSidebarActionButton {
                    objectName: "sidebarAddProject"
                    icon: 0xE0D9
                    label: "Add project"
                    onPressed: addProject.start()
                }
            }
        }
    }
    AddProject { id: addProject; host: root }
    SidebarRowActions {
        id: rowActions
        onOpenSession: (sessionId) => root.selectSession(sessionId)
        onDeleteSession: (sessionId) => root.confirmDelete(sessionId)
        onKillSession: (sessionId) => root.sessionList.requestKillTerminalSession(sessionId)
        onToggleProject: (key) => root.sidebar.toggleWorkspace(key)
        onNewSessionIn: (key) => root.newSessionInProject(key)
        onRemoveProject: (key) => root.confirmRemove(key)
    }

    Item {
        id: body
        objectName: "sidebarBody"
        anchors.top: header.bottom
        anchors.bottom: footer.top
        x: 8
        width: parent.width - 16
        clip: true

        VaroActivityIndicator {
            objectName: "sidebarLoading"
            anchors.centerIn: parent
            visible: root.sidebar.body === "loading"
            size: 22
            strokeWidth: 2
        }
        VaroDesktopRetryState {
            objectName: "sidebarRetry"
            anchors.fill: parent
            visible: root.sidebar.body === "error"
            message: root.sidebar.errorText
            retryHandler: () => root.sidebar.refresh()
        }
        Item {
            anchors.fill: parent
            visible: root.sidebar.body === "groups"
            ListView {
                id: projects
                objectName: "projectList"
                width: parent.width
                height: Math.min(contentHeight, body.height - chats.height)
                interactive: contentHeight > height
                boundsBehavior: Flickable.StopAtBounds
                model: root.sidebar.projectRows
                reuseItems: true
                delegate: DelegateChooser {
                    role: "kind"
                    DelegateChoice {
                        roleValue: "header"
                        SidebarProjectRow { width: ListView.view.width; host: rowActions }
                    }
                    DelegateChoice {
                        roleValue: "session"
                        SidebarSessionRow { width: ListView.view.width; host: rowActions }
                    }
                }
            }
            Column {
                id: chats
                objectName: "chatsSection"
                anchors.top: projects.bottom
                width: parent.width
                readonly property real maxHeight: body.height * 0.45
                VaroSidebarSectionLabel {
                    objectName: "chatsLabel"
                    title: "Chats"
                    toggleable: true
                    expanded: root.sidebar.chatsExpanded
                    onToggled: root.sidebar.toggleChatsSection()
                    VaroSidebarActionButton {
                        objectName: "sidebarNewChat"
                        icon: 0xE13D
                        label: "New chat"
                        onPressed: root.newSessionInProject("")
                    }
                }
                ListView {
                    id: chatList
                    objectName: "chatList"
                    width: parent.width
                    height: Math.min(contentHeight, Math.max(0, chats.maxHeight - 30))
                    interactive: contentHeight > height
                    boundsBehavior: Flickable.StopAtBounds
                    model: root.sidebar.chatRows
                    reuseItems: true
                    delegate: SidebarSessionRow { width: ListView.view.width; host: rowActions }
                }
            }
        }
    }

    Item {
        id: footer
        objectName: "sidebarFooter"
        anchors.bottom: parent.bottom
        width: parent.width
        height: 44
        Rectangle { width: parent.width; height: 1; color: Theme.tokens.at(Theme.tokens.textSecondary, 18) }
        VaroIconButton {
            objectName: "sidebarSettings"
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            icon: 0xE154
            tooltip: "Settings"
            handler: () => root.openSettings()
        }
        VaroIconButton {
            id: server
            objectName: "sidebarServer"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            icon: 0xE153
            tooltip: App.serverStatusLabel(App.store.activeServerName)
            handler: () => root.openConnection()
            Rectangle {
                width: 5
                height: 5
                radius: 2.5
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 5
                color: Theme.tokens.indicatorTone(VaroIndicatorTone.Positive)
            }
        }
    }

    Component {
        id: deleteDialog
        VaroDialogSurface {
            id: del
            objectName: "deleteSessionDialog"
            property var dialog: null
            property bool busy: false
            property string error: ""
            readonly property string subject: root.deletingId
            Connections {
                target: root.sessionList
                function onDeleteSessionFinished(ok, error) {
                    if (!del.busy) return
                    if (ok) { del.dialog.done(true); return }
                    del.busy = false
                    del.error = root.sessionList.error
                }
            }
            VaroDialogTitle { text: "Delete session" }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Description) }
            VaroDialogBodyText { objectName: "deleteSessionText"; text: root.sidebar.deleteSessionText(del.subject) }
            VaroText { objectName: "deleteSessionError"; visible: del.error !== ""; text: del.error; variant: VaroTextVariant.BodySmall; tone: VaroTextTone.Error }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Action) }
            VaroDialogActions {
                busy: del.busy
                VaroButton { text: "Cancel"; outlined: true; enabled: !del.busy; handler: () => del.dialog.done(null) }
                VaroButton {
                    objectName: "deleteSessionConfirm"
                    text: del.busy ? "Deleting…" : "Delete"
                    destructive: true
                    enabled: !del.busy
                    handler: () => { del.busy = true; del.error = ""; root.sessionList.requestDeleteSession(del.subject) }
                }
            }
        }
    }
    Component {
        id: removeDialog
        VaroDialogSurface {
            id: rem
            objectName: "removeProjectDialog"
            property var dialog: null
            property bool busy: false
            property string error: ""
            readonly property string subject: root.removingKey
            Connections {
                target: root.workspaces
                function onRemoveWorkspaceFinished(ok, error) {
                    if (!rem.busy) return
                    if (ok) { rem.dialog.done(true); return }
                    rem.busy = false
                    rem.error = error
                }
            }
            VaroDialogTitle { text: "Remove project" }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Description) }
            VaroDialogBodyText { objectName: "removeProjectText"; text: root.sidebar.removeProjectText(rem.subject) }
            VaroText { objectName: "removeProjectError"; visible: rem.error !== ""; text: rem.error; variant: VaroTextVariant.BodySmall; tone: VaroTextTone.Error }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Action) }
            VaroDialogActions {
                busy: rem.busy
                VaroButton { text: "Cancel"; outlined: true; enabled: !rem.busy; handler: () => rem.dialog.done(null) }
                VaroButton {
                    objectName: "removeProjectConfirm"
                    text: rem.busy ? "Removing…" : "Remove"
                    destructive: true
                    enabled: !rem.busy
                    handler: () => { rem.busy = true; rem.error = ""; root.workspaces.requestRemoveWorkspace(rem.subject) }
                }
            }
        }
    }
}
