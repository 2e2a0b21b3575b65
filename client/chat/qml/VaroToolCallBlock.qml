import QtQuick
import Varo.Kit
import Varo.Chat

// One tool call as an activity row; `block` is the QML form of the call's block data.
VaroActivityDisclosure {
    id: root
    objectName: "toolCallBlock"
    property var block: ({})
    // Where terminal outputs come from; without one (or without its opener) they are unavailable.
    property VaroChatSessionScope chatScope: null
    title: block.label || ""
    detail: block.detail || ""
    additions: block.added || 0
    deletions: block.removed || 0
    statusText: block.statusLabel || ""
    statusTone: block.statusTone || VaroDisclosureStatusTone.Muted
    initiallyExpanded: block.startsOpen || false
    body: block.outputs && block.outputs.length > 0 ? outputsComponent : null

    Component {
        id: outputsComponent
        VaroToolCallOutputs {}
    }
    // The outputs are made when the row opens, and follow the call from then on.
    onBodyItemChanged: if (bodyItem) root.showOutputs(bodyItem)
    function showOutputs(view) {
        view.chatScope = Qt.binding(() => root.chatScope)
        view.outputs = Qt.binding(() => root.block.outputs)
    }
}
