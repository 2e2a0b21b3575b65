pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic as Basic
import Varo.Kit as Kit
import Varo.Kit.Phone
import Varo.Screens

// The phone's agents: the registry's list, and a sheet per agent to install, update, reinstall
// or uninstall it.
VaroMobilePage {
    id: page
    objectName: "phoneAgentsPage"
    property string location: ""
    readonly property var registry: App.services ? App.services.registry : null
    title: "Agents"
    canGoBack: Basic.StackView.index > 0
    onBack: App.nav.pop()
    actions: [
        VaroMobileIconButton {
            objectName: "syncRegistry"
            iconCode: 0xE145
            tooltip: "Sync Registry"
            handler: () => App.services.registry.requestSyncAgents()
        }
    ]
    Component.onCompleted: if (registry) registry.requestLoadAgents()

    function showAgent(agentId) {
        VaroSheets.show(page, agentSheet, null, false, { agentId: agentId })
    }

    body: Component {
        Item {
            readonly property int count: list.count
            VaroMobileActivityIndicator {
                anchors.centerIn: parent
                visible: App.services.registry.loading && list.count === 0
            }
            VaroMobileStateView {
                objectName: "agentsError"
                anchors.fill: parent
                visible: !App.services.registry.loading && App.services.registry.error !== "" && list.count === 0
                title: App.services.registry.error
                tone: VaroMobileTextTone.Error
                actionLabel: "Retry"
                handler: () => App.services.registry.requestLoadAgents()
            }
            VaroMobileStateView {
                objectName: "agentsEmpty"
                anchors.fill: parent
                visible: !App.services.registry.loading && App.services.registry.error === "" && list.count === 0
                iconCode: 0xE45D
                title: "No agents found"
                details: App.services.registry.fetchFailure
                actionLabel: "Sync Registry"
                handler: () => App.services.registry.requestSyncAgents()
            }
            VaroMobileListView {
                id: list
                objectName: "agentList"
                anchors.fill: parent
                visible: count > 0
                model: App.services.registry.agents
                busy: App.services.registry.loading
                refresh: () => App.services.registry.requestSyncAgents()
                delegate: VaroListTile {
                    id: agentTile
                    required property string agentId
                    required property string name
                    required property string description
                    required property bool updateAvailable
                    required property listedAgent agent
                    // As a JavaScript array: the linter knows no indexOf on a string list.
                    readonly property var busyIds: App.services.registry.busyAgentIds
                    readonly property bool busy: busyIds.indexOf(agentId) >= 0
                    objectName: "agentRow-" + agentId
                    iconCode: 0xE1BB
                    iconUrl: agent.iconUrl
                    title: name || agentId
                    subtitle: description
                    subtitleLines: 2
                    trailing: Item {
                        implicitWidth: agentTile.busy ? 20 : trailingText.implicitWidth
                        implicitHeight: 20
                        VaroMobileActivityIndicator { anchors.fill: parent; visible: agentTile.busy; strokeWidth: 2 }
                        VaroMobileText {
                            id: trailingText
                            objectName: "agentTrailing"
                            visible: !agentTile.busy
                            anchors.verticalCenter: parent.verticalCenter
                            text: PhoneRules.agentTrailing(agentTile.agent, agentTile.busy)
                            variant: Kit.VaroTextVariant.BodySmall
                            tone: agentTile.updateAvailable ? VaroMobileTextTone.Accent : VaroMobileTextTone.Muted
                        }
                    }
                    handler: () => page.showAgent(agentId)
                }
            }
        }
    }

    Component {
        id: agentSheet
        VaroSheetContent {
            id: content
            objectName: "agentSheet"
            width: parent ? parent.width : 0
            property string error: ""
            // The operation this sheet started and waits for.
            property bool installing: false
            property bool uninstalling: false
            property string successMessage: ""
            property string agentId: ""
            // Bumped on every change of the list, so the sheet follows its agent (or its leaving).
            property int revision: 0
            Connections {
                target: App.services.registry.agents
                function onRowsInserted() { ++content.revision }
                function onRowsRemoved() { ++content.revision }
                function onDataChanged() { ++content.revision }
                function onModelReset() { ++content.revision }
            }
            // Empty (no id) once the agent has left the list.
            readonly property listedAgent agent: {
                void revision
                return App.services.registry.listedAgent(content.agentId)
            }
            readonly property bool listed: agent.agentId !== ""
            // As a JavaScript array: the linter knows no indexOf on a string list.
            readonly property var busyIds: App.services.registry.busyAgentIds
            readonly property bool busy: listed && busyIds.indexOf(agent.agentId) >= 0
            readonly property var view: listed ? PhoneRules.agentSheet(agent, busy) : ({})
            function install() {
                error = ""
                installing = true
                successMessage = view.installedMessage
                App.services.registry.requestInstallAgent(agent.agentId)
            }
            function uninstall() {
                error = ""
                uninstalling = true
                successMessage = view.uninstalledMessage
                App.services.registry.requestUninstallAgent(agent.agentId)
            }
            function finish(ok, error) {
                if (ok) {
                    content.sheet.done(true)
                    SnackBars.show(successMessage)
                } else {
                    content.error = error
                }
            }
            Connections {
                target: App.services.registry
                function onInstallAgentFinished(ok, error) {
                    if (!content.installing) return
                    content.installing = false
                    content.finish(ok, error)
                }
                function onUninstallAgentFinished(ok, error) {
                    if (!content.uninstalling) return
                    content.uninstalling = false
                    content.finish(ok, error)
                }
            }
            VaroMobileText {
                objectName: "agentGone"
                visible: !content.listed
                width: parent.width
                text: "Agent is no longer in the registry."
            }
            Column {
                visible: content.listed
                width: parent.width
                spacing: 8
                VaroMobileText { width: parent.width; text: content.view.title || ""; variant: Kit.VaroTextVariant.TitleLarge }
                VaroMobileText { visible: content.agent.description !== ""; width: parent.width; text: content.agent.description }
                VaroMobileText { objectName: "agentVersion"; width: parent.width; text: content.view.versionLine || ""; variant: Kit.VaroTextVariant.BodySmall }
                VaroMobileText { visible: !!content.view.licenseLine; width: parent.width; text: content.view.licenseLine || ""; variant: Kit.VaroTextVariant.BodySmall }
                VaroMobileText { objectName: "agentSheetError"; visible: content.error !== ""; width: parent.width; text: content.error; variant: Kit.VaroTextVariant.BodySmall; tone: VaroMobileTextTone.Error }
                Item { width: 1; height: 16 }
                VaroMobileFullWidth {
                    VaroMobileButton {
                        objectName: "agentMainButton"
                        label: content.view.mainLabel || ""
                        handler: content.view.mainEnabled ? () => content.install() : null
                    }
                }
                VaroMobileFullWidth {
                    visible: !!content.view.showUninstall
                    VaroMobileButton {
                        objectName: "agentUninstallButton"
                        label: "Uninstall"
                        variant: VaroButtonVariant.Tonal
                        destructive: true
                        handler: content.busy ? null : () => content.uninstall()
                    }
                }
            }
        }
    }
}
