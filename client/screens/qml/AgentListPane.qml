pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Varo.Kit
import Varo.Screens

// The agent list: loading, retry, empty, or the card grid with a failed refresh's error above it.
Item {
    id: pane
    objectName: "agentListPane"
    property var registry: null
    property int generation: 0
    onGenerationChanged: registry.requestLoadAgents()
    Component.onCompleted: registry.requestLoadAgents()

    readonly property int count: cards.count
    // Card errors stay per agent id until the card's next action starts.
    property var cardErrors: ({})
    property var confirmCard: ({})
    // Started actions; an answer belongs to the one the registry no longer reports busy.
    property var pending: []

    function setCardError(id, text) {
        const next = Object.assign({}, cardErrors)
        if (text) next[id] = text; else delete next[id]
        cardErrors = next
    }
    function run(card) {
        setCardError(card.id, "")
        pending = pending.concat([card.id])
        if (card.install) registry.requestInstallAgent(card.id)
        else registry.requestUninstallAgent(card.id)
    }
    function act(card) {
        if (!card.confirm) { run(card); return }
        confirmCard = card
        VaroDialogs.show(pane, uninstallDialog, (value) => { if (value === "yes") run(card) })
    }
    Connections {
        target: pane.registry
        function onInstallAgentFinished(ok, error) { pane.agentActionEnded(ok, error) }
        function onUninstallAgentFinished(ok, error) { pane.agentActionEnded(ok, error) }
    }
    function agentActionEnded(ok, error) {
        const busy = registry.busyAgentIds
        const done = pending.find((id) => busy.indexOf(id) < 0)
        if (done === undefined) return
        pending = pending.filter((id) => id !== done)
        if (!ok) setCardError(done, error)
    }

    VaroActivityIndicator {
        anchors.centerIn: parent
        visible: pane.registry.loading && pane.count === 0
        size: 22
        strokeWidth: 2
    }
    VaroDesktopRetryState {
        anchors.fill: parent
        visible: !pane.registry.loading && pane.registry.error !== "" && pane.count === 0
        message: pane.registry.error
        retryHandler: () => pane.registry.requestLoadAgents()
    }
    VaroDesktopStateView {
        anchors.fill: parent
        visible: !pane.registry.loading && pane.registry.error === "" && pane.count === 0
        icon: 0xE45D
        title: "No agents found"
        details: pane.registry.fetchFailure
        tone: VaroTextTone.Muted
        VaroGhostButton { icon: 0xE145; label: "Sync Registry"; handler: () => pane.registry.requestSyncAgents() }
    }
    VaroText {
        id: refreshError
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 24
        visible: pane.count > 0 && pane.registry.error !== ""
        height: visible ? implicitHeight + 8 : 0
        text: pane.registry.error
        variant: VaroTextVariant.BodySmall
        tone: VaroTextTone.Error
    }
    // Cards in rows, each row as tall as its tallest card.
    Flickable {
        id: grid
        objectName: "agentGrid"
        anchors.top: refreshError.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        clip: true
        visible: pane.count > 0
        readonly property real cellWidth: App.cardGridCellWidth(width)
        readonly property var layout: App.cardGridLayout(width, naturalHeights())
        function naturalHeights() {
            const heights = []
            for (let i = 0; i < cards.count; ++i) {
                const card = cards.itemAt(i)
                heights.push(card ? card.implicitHeight : 0)
            }
            return heights
        }
        contentWidth: width
        contentHeight: layout.height
        boundsBehavior: Flickable.StopAtBounds
        Repeater {
            id: cards
            model: pane.registry.agents
            delegate: VaroAgentCard {
                required property string agentId
                required property listedAgent agent
                required property int index
                readonly property var cell: grid.layout.cells[index] || ({x: 0, y: 0, height: 0})
                objectName: "agentCard-" + agentId
                x: cell.x
                y: cell.y
                width: grid.cellWidth
                height: cell.height
                card: App.agentCardView(agent, pane.registry.busyAgentIds.indexOf(agentId) >= 0)
                error: pane.cardErrors[agentId] || ""
                onAction: pane.act(card)
            }
        }
    }
    Component {
        id: uninstallDialog
        VaroDialogSurface {
            id: dlg
            property var dialog: null
            readonly property var card: pane.confirmCard
            VaroDialogTitle { text: "Uninstall agent" }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Description) }
            VaroDialogBodyText { text: "Uninstall “" + dlg.card.title + "” from this server?" }
            Item { width: 1; height: Theme.dialogGap(VaroDialogGapSize.Action) }
            VaroDialogActions {
                VaroButton { objectName: "uninstallCancel"; text: "Cancel"; outlined: true; handler: () => dlg.dialog.done(null) }
                VaroButton { objectName: "uninstallConfirm"; text: "Uninstall"; destructive: true; handler: () => dlg.dialog.done("yes") }
            }
        }
    }
}
