import QtQuick
import Varo.Kit
import Varo.Screens

// The "Agents" settings section: the registry's agents as a grid of cards. Which action a card
// offers, its version text, the column count and which links open are the C++ rules behind
// `App.agentCardView`, `App.cardGridColumns` and `App.openRegistryLink`.
Item {
    id: root
    objectName: "agentsSection"
    readonly property var registry: App.services ? App.services.registry : null
    readonly property bool ready: App.store.connected && registry !== null && registry !== undefined

    VaroDetailHeader {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        title: "Agents"
        VaroIconButton {
            visible: root.ready
            icon: 0xE145
            tooltip: "Sync Registry"
            handler: () => App.services.registry.requestSyncAgents()
        }
    }
    VaroDesktopStateView {
        visible: !root.ready
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        icon: 0xE45D
        title: "Not connected"
        details: "Connect to a server to manage agents."
        tone: VaroTextTone.Muted
    }
    // A fresh pane per connection: a restored connection loads the list again.
    Loader {
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        active: root.ready
        sourceComponent: AgentListPane {
            registry: App.services.registry
            generation: App.store.reconnectGeneration
        }
    }
}
